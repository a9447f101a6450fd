// What the user does on the front card becomes durable records and decides what the stack shows
// next: a verdict is one "verdict" operation per detection in the journal, a skip one verdict-log
// record without a verdict per detection. The card is tossed only once all of them are durable;
// a card whose detections did not all make it stays, to be acted on again.
//
// The durable steps wait for the journal off the main actor and come back to it holding the stack
// weakly; `persistenceAction_` keeps a second action from starting meanwhile.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/ClipFileError.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

using Item = CatchUpStack::Item;
using Operation = PendingVerdictsStore::Operation;

// One detection's step after another, on the main actor; `done` hears whether every one passed.
// `step` gets the index and a completion to call (on the main actor) with its result.
class DetectionSteps : public std::enable_shared_from_this<DetectionSteps> {
public:
    using Step = std::function<void(std::size_t index, std::function<void(bool)> finished)>;
    DetectionSteps(std::size_t count, Step step, std::function<void(bool)> done)
        : count_(count), step_(std::move(step)), done_(std::move(done)) {}

    void run(std::size_t index) {
        if (index >= count_) return done_(allPassed_);
        auto self = shared_from_this();
        step_(index, [self, index](bool passed) {
            if (!passed) self->allPassed_ = false;
            self->run(index + 1);
        });
    }

private:
    const std::size_t count_;
    Step step_;
    std::function<void(bool)> done_;
    bool allPassed_ = true;
};

}  // namespace

// --- presses ---------------------------------------------------------------------------------

void CatchUpStack::handle(Action action) {
    using Kind = Action::Kind;
    if (items_.empty()) return;
    const Item front = items_.front();
    lastActivity_ = places_.clockOrSystem().now();
    switch (action.kind) {
        case Kind::play:
            return togglePlay(front);
        case Kind::collapse:
            setCollapsed(true, false);
            return;
        case Kind::skipAll:
            return skipAll();
        case Kind::rejectAll:
            return rejectAll();
        case Kind::verdict:
        case Kind::skip:
            break;
    }
    if (persistenceAction_) return;
    persistenceAction_ = true;
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    const std::optional<DetectionVerdict> chosen =
        action.kind == Kind::verdict ? std::optional(action.verdict) : std::nullopt;
    auto finished = [weak, front, chosen](bool recorded) {
        if (auto stack = weak.lock()) stack->finishCardAction(front, recorded, chosen);
    };
    if (chosen) {
        flag(front, *chosen, finished);
    } else {
        logSkip(front, finished);
    }
}

void CatchUpStack::finishCardAction(const Item& acted, bool recorded, std::optional<DetectionVerdict> chosen) {
    // A card put in front meanwhile is not the one acted on: the records stand, nothing is tossed.
    if (recorded && !items_.empty() && CatchUpStackItem::sameDetection(items_.front(), acted)) {
        if (panel_ != nullptr && panel_->hasCard()) {
            std::weak_ptr<CatchUpStack> weak = weak_from_this();
            panel_->toss(chosen, [weak] {
                if (auto stack = weak.lock()) stack->advance();
            });
        } else {
            advance();
        }
    }
    persistenceAction_ = false;
}

// --- durable records ---------------------------------------------------------------------------

void CatchUpStack::flag(const Item& item, DetectionVerdict verdict, std::function<void(bool)> done) {
    const std::vector<Clock::Date> times = CatchUpStackItem::detections(item);
    PersistenceJournal& journal = places_.journalOrShared();
    const Clock::Date requestedAt = places_.clockOrSystem().now();
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    auto step = [weak, item, verdict, times, requestedAt, &journal](std::size_t index, std::function<void(bool)> finished) {
        const Clock::Date time = times[index];
        const CatchUpStackItem::MemberIdentity member = CatchUpStackItem::identity(item, time);
        const std::string model = member.model.value_or(item.model);
        const double seconds = member.detectedAtSeconds.value_or(unixSeconds(time));
        // Nothing private leaves memory: a refused name records nothing for this detection.
        if (!ClipMetadataPrivacy::isSound(item.sound) || !FalsePositiveLog::allowedModel(model) ||
            (member.modelName && !FalsePositiveLog::allowedModel(*member.modelName))) {
            return finished(false);
        }
        Operation fresh;
        fresh.id = Uuid::random();
        fresh.sound = item.sound;
        fresh.detectedAt = time;
        fresh.model = CaptureNameAdmission::modelOutput(model);
        fresh.confidence = item.confidence;
        fresh.verdict = verdict;
        fresh.requestedAt = requestedAt;
        if (member.modelName) fresh.modelName = CaptureNameAdmission::modelOutput(*member.modelName);
        fresh.detectionID = member.detectionID;
        fresh.detectedAtSeconds = seconds;
        const std::string key = FalsePositiveLog::admissionKey(item.sound, fresh.model, member.detectionID, seconds);
        FalsePositiveLog::submitVerdict(key, std::move(fresh), journal,
                                        [weak, item, time, finished](FalsePositiveLog::Submission outcome, const Operation&) {
                                            if (outcome != FalsePositiveLog::Submission::durable) return finished(false);
                                            if (auto stack = weak.lock()) stack->rememberReviewed(item, time);
                                            finished(true);
                                        });
    };
    std::make_shared<DetectionSteps>(times.size(), std::move(step), std::move(done))->run(0);
}

void CatchUpStack::logSkip(const Item& item, std::function<void(bool)> done) {
    const std::vector<Clock::Date> times = CatchUpStackItem::detections(item);
    PersistenceJournal& journal = places_.journalOrShared();
    const Clock::Date now = places_.clockOrSystem().now();
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    auto step = [weak, item, times, now, &journal](std::size_t index, std::function<void(bool)> finished) {
        const Clock::Date time = times[index];
        const CatchUpStackItem::MemberIdentity member = CatchUpStackItem::identity(item, time);
        VerdictRecord record;
        record.sound = item.sound;
        record.detectedAt = time;
        record.model = member.model.value_or(item.model);
        record.confidence = item.confidence;
        record.at = now;
        if (FalsePositiveLog::indexLookup) {
            if (auto clip = FalsePositiveLog::indexLookup(item.sound, time, FalsePositiveLog::journalClips(), std::nullopt)) {
                record.clipPath = clip->string();
            }
        }
        record.modelName = member.modelName;
        record.detectionID = member.detectionID;
        record.detectedAtSeconds = member.detectedAtSeconds.value_or(unixSeconds(time));
        VerdictLog::appendDurably(
            record,
            [weak, item, time, finished](bool durable) {
                MainActor::async([weak, item, time, finished, durable] {
                    if (durable) {
                        if (auto stack = weak.lock()) stack->rememberReviewed(item, time);
                    }
                    finished(durable);
                });
            },
            &journal);
    };
    std::make_shared<DetectionSteps>(times.size(), std::move(step), std::move(done))->run(0);
}

// --- bulk --------------------------------------------------------------------------------------

void CatchUpStack::rejectAll() { runBulk(true, items_); }
void CatchUpStack::skipAll() { runBulk(false, items_); }
void CatchUpStack::rejectAll(const std::vector<Item>& cards) { runBulk(true, cards); }
void CatchUpStack::skipAll(const std::vector<Item>& cards) { runBulk(false, cards); }

void CatchUpStack::runBulk(bool reject, const std::vector<Item>& cards) {
    if (persistenceAction_) return;
    persistenceAction_ = true;
    // A verdict is a training label: a card the user was not asked about (one that arrived while
    // the question was open) gets none, and a card that left meanwhile gets none either.
    auto snapshot = std::make_shared<std::vector<Item>>();
    for (const Item& live : items_) {
        if (std::ranges::any_of(cards, [&](const Item& asked) { return CatchUpStackItem::sameDetection(asked, live); })) {
            snapshot->push_back(live);
        }
    }
    bulkStep(reject, std::move(snapshot), 0);
}

void CatchUpStack::bulkStep(bool reject, std::shared_ptr<std::vector<Item>> snapshot, std::size_t index) {
    if (index >= snapshot->size()) {
        // One snapshot for the whole run: each card that left is durable as its verdict or skip,
        // and the restore leaves reviewed cards out, so the snapshots between add nothing.
        save();
        hidePanel();
        presentIfNeeded();
        persistenceAction_ = false;
        return;
    }
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    const Item& card = (*snapshot)[index];
    auto next = [weak, reject, snapshot, index](bool recorded) {
        auto stack = weak.lock();
        if (!stack) return;
        if (recorded) {
            const Item& done = (*snapshot)[index];
            std::erase_if(stack->items_, [&](const Item& live) { return CatchUpStackItem::sameDetection(live, done); });
        }
        stack->bulkStep(reject, snapshot, index + 1);
    };
    if (reject) {
        flag(card, DetectionVerdict::falsePositive, next);
    } else {
        logSkip(card, next);
    }
}

// --- the next card -----------------------------------------------------------------------------

void CatchUpStack::advance() {
    if (items_.empty()) return;
    rememberReviewed(items_.front());
    items_.erase(items_.begin());
    save();
    if (items_.empty() || panel_ == nullptr || !panel_->hasCard()) return close();
    show(items_.front());
    panel_->rise();
    if (autoplay_) autoplayAfterRise();
}

void CatchUpStack::close() {
    autoplay_ = false;
    stopPlaying();
    idleTimer_.reset();
    dragStart_.reset();
    if (panel_ == nullptr || !panel_->hasPanel()) return;
    panel_->setAutoplay(false);
    panelFrame_.reset();
    panel_->close();
}

}  // namespace burlix
