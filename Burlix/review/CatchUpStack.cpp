#include "Burlix/review/CatchUpStack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipIndex.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix {

using CatchUpStackItem::MemberIdentity;
using CatchUpStackItem::sameOffer;

namespace {

constexpr std::string_view newestOnTopKey = "catchUpNewestOnTop";
constexpr std::string_view collapsedKey = "catchUpCollapsed";
constexpr std::string_view autoCollapsedKey = "catchUpAutoCollapsed";

}  // namespace

std::shared_ptr<CatchUpStack> CatchUpStack::make(UserDefaults& defaults, ReviewStackPlaces places, CatchUpStackPanel* panel,
                                                 MainThreadSections* watch, PlaybackHooks hooks) {
    std::shared_ptr<CatchUpStack> stack(new CatchUpStack(defaults, std::move(places), panel, watch));
    stack->hooks_ = std::move(hooks);
    std::weak_ptr<CatchUpStack> weak = stack;
    stack->clipObserverToken_ = ClipIndex::recorded().add([weak] {
        if (auto alive = weak.lock()) alive->clipRecorded();
    });
    if (panel != nullptr) panel->attach(weak);
    stack->observerToken_ = RecoveredReviewOffers::observe([weak](const Item& item) {
        auto alive = weak.lock();
        if (!alive) return;
        // Offers the journal replays at launch are older than what the restore brings back: they
        // wait for it, so that the restored cards keep their order and the replayed ones merge.
        if (alive->isRestoring_) {
            // A restore that keeps failing must not hold every offer made meanwhile.
            if (alive->heldDuringRestore_.size() >= alive->places_.maximumCards) alive->heldDuringRestore_.erase(alive->heldDuringRestore_.begin());
            alive->heldDuringRestore_.push_back(item);
        } else {
            alive->acceptAdmittedOffer(item, false);
        }
    });
    return stack;
}

CatchUpStack::CatchUpStack(UserDefaults& defaults, ReviewStackPlaces places, CatchUpStackPanel* panel, MainThreadSections* watch)
    : defaults_(defaults), places_(std::move(places)), panel_(panel), watch_(watch) {
    collapsed_ = defaults_.boolean(collapsedKey).value_or(false);
    autoCollapsed_ = defaults_.boolean(autoCollapsedKey).value_or(false);
    lastActivity_ = places_.clockOrSystem().now();
}

CatchUpStack::~CatchUpStack() {
    RecoveredReviewOffers::removeObserver(observerToken_);
    ClipIndex::recorded().remove(clipObserverToken_);
    // The end of the stack ends its playback: the hold is released once, here or before.
    if (playTimer_) playTimer_->cancel();
    idleTimer_.reset();
    if (player_) player_->stop();
    if (playbackHold_ && hooks_.releasePlayback) hooks_.releasePlayback(*playbackHold_);
}

// --- admission ------------------------------------------------------------------------------

void CatchUpStack::pushDurably(Item item, std::function<void(bool)> didAdmit) {
    const Uuid admissionID = Uuid::random();
    pendingOffers_.insert_or_assign(admissionID, std::move(item));
    pendingOfferOrder_.push_back(admissionID);
    admissions_.push_back(Admission{admissionID, std::move(didAdmit)});
    if (!admissionRunning_) startNextAdmission();
}

void CatchUpStack::startNextAdmission() {
    if (admissions_.empty()) {
        admissionRunning_ = false;
        return;
    }
    admissionRunning_ = true;
    Admission admission = std::move(admissions_.front());
    admissions_.pop_front();
    const Uuid admissionID = admission.id;
    auto stored = pendingOffers_.find(admissionID);
    if (stored == pendingOffers_.end()) {
        finishAdmission(admissionID, std::nullopt, std::move(admission.didAdmit));
        return;
    }
    Item read = stored->second;
    const std::optional<Item> filtered = CatchUpStackItem::safe(read);
    const std::optional<std::string> payload = filtered ? filtered->encoded() : std::nullopt;
    if (!payload) {
        finishAdmission(admissionID, std::nullopt, std::move(admission.didAdmit));
        return;
    }
    const Uuid eventID = Uuid::random();
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    const ReviewStackPlaces places = places_;
    places_.journalOrShared().submitDurably(
        RecoveredReviewOffers::journalKind, *payload, eventID,
        [places](const Uuid& id, std::string_view data) { return RecoveredReviewOffers::applyJournalOffer(id, data, places); },
        [weak, admissionID, read = std::move(read),
         didAdmit = std::move(admission.didAdmit)](std::expected<Uuid, PersistenceJournal::Failure> result) mutable {
            MainActor::async([weak, admissionID, read = std::move(read), didAdmit = std::move(didAdmit),
                              durable = result.has_value()]() mutable {
                auto stack = weak.lock();
                if (!stack) return;
                std::optional<Item> admitted;
                if (durable) {
                    // A note may have arrived while the journal wrote.
                    auto now = stack->pendingOffers_.find(admissionID);
                    admitted = now != stack->pendingOffers_.end() ? now->second : read;
                }
                stack->finishAdmission(admissionID, std::move(admitted), std::move(didAdmit));
            });
        });
}

void CatchUpStack::finishAdmission(const Uuid& admissionID, std::optional<Item> admitted,
                                   std::function<void(bool)> didAdmit) {
    if (admitted) acceptAdmittedOffer(std::move(*admitted), true);
    if (didAdmit) didAdmit(admitted.has_value());
    pendingOffers_.erase(admissionID);
    std::erase(pendingOfferOrder_, admissionID);
    std::vector<Item> deferred = std::exchange(deferredRecoveredOffers_, {});
    for (Item& item : deferred) acceptAdmittedOffer(std::move(item), false);
    startNextAdmission();
}

void CatchUpStack::acceptAdmittedOffer(Item item, bool fromAdmission) {
    if (!fromAdmission) {
        std::optional<Item> filtered = CatchUpStackItem::safe(item);
        if (!filtered || wasReviewed(*filtered)) return;
        const bool pending = std::any_of(pendingOffers_.begin(), pendingOffers_.end(),
                                         [&](const auto& entry) { return sameOffer(entry.second, *filtered); });
        if (pending) {
            auto deferred = std::find_if(deferredRecoveredOffers_.begin(), deferredRecoveredOffers_.end(),
                                         [&](const Item& waiting) { return sameOffer(waiting, *filtered); });
            if (deferred != deferredRecoveredOffers_.end()) {
                *deferred = CatchUpStackItem::mergeOffer(*deferred, *filtered);
            } else {
                deferredRecoveredOffers_.push_back(std::move(*filtered));
            }
            return;
        }
        item = std::move(*filtered);
    } else if (wasReviewed(item)) {
        return;
    }

    auto card = std::find_if(items_.begin(), items_.end(), [&](const Item& existing) { return sameOffer(existing, item); });
    if (card != items_.end()) {
        const Item merged = CatchUpStackItem::mergeOffer(*card, item);
        // The journal announces every offer it keeps, also the one just shown: a merge that adds
        // nothing must not restart the front card (its playback, its chosen verdict).
        if (merged == *card) return;
        *card = merged;
        const bool front = card == items_.begin();
        // Not journalled as a snapshot: the merged offer is durable in the recovered offers.
        auto recent = std::find_if(recentOffers_.begin(), recentOffers_.end(),
                                   [&](const Item& offered) { return sameOffer(offered, merged); });
        if (recent != recentOffers_.end()) *recent = merged;
        if (front && panel_ != nullptr && panel_->hasCard()) show(merged);
        return;
    }
    const bool seen = std::any_of(recentOffers_.begin(), recentOffers_.end(),
                                  [&](const Item& offered) { return sameOffer(offered, item); });
    if (seen) return;  // its card was on the stack and is gone
    push(std::move(item));
}

void CatchUpStack::push(Item item) {
    WatchSection section(watch_, [] { return std::string("catchUp push"); });
    recentOffers_.push_back(item);
    while (recentOffers_.size() > recentOfferLimit) recentOffers_.pop_front();
    const bool hasCard = panel_ != nullptr && panel_->hasCard();
    // A new card is not journalled as a snapshot: its offer is durable already (kept in the
    // recovered offers until reviewed), and the restore puts it where it entered. So a card
    // costs the journal the same on a full stack as on an empty one.
    if (newestOnTop() && !items_.empty()) {
        if (hasCard && (isPlaying() || pointerOverCard())) {
            items_.insert(items_.begin() + 1, std::move(item));
        } else {
            items_.insert(items_.begin(), std::move(item));
            if (hasCard) {
                show(items_.front());
                panel_->arrive();
            }
        }
    } else {
        items_.push_back(std::move(item));
    }
    if (items_.size() > places_.maximumCards) dropOldestCard();
    if (collapsed_ && autoCollapsed_ && newestOnTop()) {
        setCollapsed(false, false);
        return;
    }
    lastActivity_ = places_.clockOrSystem().now();
    if (panel_ != nullptr && panel_->hasPanel()) {
        if (panel_->hasPill()) {
            panel_->setPillCount(items_.size());
            panel_->bump();
        } else {
            panel_->updateEdges(items_.size(), true);
            panel_->hop();
        }
    } else {
        presentIfNeeded();
    }
}

void CatchUpStack::dropOldestCard() {
    // The card on show stays while it is shown; among the others the earliest detection goes
    // (the first of equal ones in display order).
    const bool keepFront = panel_ != nullptr && panel_->hasCard();
    auto first = items_.begin() + (keepFront ? 1 : 0);
    auto oldest = std::min_element(first, items_.end(),
                                   [](const Item& a, const Item& b) { return a.detectedAt < b.detectedAt; });
    if (oldest == items_.end()) return;
    const bool front = oldest == items_.begin();
    items_.erase(oldest);
    if (!loggedTrim_) {
        loggedTrim_ = true;
        Log::line("review-stack-full", {{"cards", std::int64_t(places_.maximumCards)}});
    }
    if (front && panel_ != nullptr && panel_->hasCard() && !items_.empty()) show(items_.front());
}

void CatchUpStack::show(const Item& item) {
    WatchSection section(watch_, [] { return std::string("catchUp show"); });
    if (panel_ == nullptr || !panel_->hasCard()) return;
    stopPlaying();
    waveformClip_.reset();
    panel_->show(item, items_.empty() ? 0 : items_.size() - 1);
    panel_->updateEdges(items_.size(), false);
    loadWaveform(item, 0);
}

// --- review memory --------------------------------------------------------------------------

void CatchUpStack::rememberReviewed(const Item& item, Clock::Date time) {
    const MemberIdentity member = CatchUpStackItem::identity(item, time);
    if (member.detectionID) reviewedIDs_.insert(*member.detectionID);
    const std::optional<std::int64_t> stamp = CatchUpStackItem::reviewStamp(time);
    if (!stamp) return;
    reviewedTimes_[item.sound].insert(*stamp);
    if (!member.detectionID) reviewedLegacyTimes_[item.sound].insert(*stamp);
}

void CatchUpStack::rememberReviewed(const Item& item) {
    for (Clock::Date time : CatchUpStackItem::detections(item)) rememberReviewed(item, time);
}

bool CatchUpStack::wasReviewed(const Item& item) const {
    for (Clock::Date time : CatchUpStackItem::detections(item)) {
        const MemberIdentity member = CatchUpStackItem::identity(item, time);
        if (member.detectionID && reviewedIDs_.contains(*member.detectionID)) continue;
        const auto& table = member.detectionID ? reviewedLegacyTimes_ : reviewedTimes_;
        const std::optional<std::int64_t> stamp = CatchUpStackItem::reviewStamp(time);
        if (!stamp) return false;
        auto stamps = table.find(item.sound);
        if (stamps == table.end()) return false;
        bool near = false;
        for (std::int64_t offset = -3; offset <= 3 && !near; ++offset) {
            // A stamp at the edge of the range has no neighbour beyond it.
            if ((offset > 0 && *stamp > INT64_MAX - offset) || (offset < 0 && *stamp < INT64_MIN - offset)) continue;
            near = stamps->second.contains(*stamp + offset);
        }
        if (!near) return false;
    }
    return true;
}

// --- persistence ----------------------------------------------------------------------------

void CatchUpStack::save() {
    if (isRestoring_) return;
    auto snapshot = std::make_shared<CatchUpStackItem::Snapshot>();
    snapshot->at = places_.clockOrSystem().now();
    CatchUpStackItem::NameChecks checks;
    for (const Item& item : items_) {
        if (auto made = CatchUpStackItem::safe(item, checks)) snapshot->items.push_back(std::move(*made));
    }
    // A number that JSON cannot hold makes the snapshot unwritable: nothing is saved then.
    auto finite = [](const std::optional<double>& value) { return !value || std::isfinite(*value); };
    const bool writable = std::all_of(snapshot->items.begin(), snapshot->items.end(), [&finite](const Item& item) {
        const bool members = !item.sequenceIdentities ||
                             std::all_of(item.sequenceIdentities->begin(), item.sequenceIdentities->end(),
                                         [&finite](const auto& member) { return finite(member.detectedAtSeconds); });
        return (!item.confidence || std::isfinite(*item.confidence)) && finite(item.detectedAtSeconds) &&
               finite(item.idleSeconds) && members;
    });
    if (!writable) return;
    const ReviewStackPlaces places = places_;
    // Encoding a full stack would hold the main actor too long: the journal's preparation queue
    // encodes the snapshot, in the order of the saves, before the intent is written.
    places_.journalOrShared().submitPrepared(
        CatchUpStackPersistence::journalKind, std::string(),
        [places](const Uuid& id, std::string_view data) { return CatchUpStackPersistence::applyJournalStack(id, data, places); },
        [snapshot](std::string_view) -> std::optional<std::string> {
            auto text = json::compact(snapshot->toJSON());
            // Names passed the allow-list and numbers are finite, so this cannot fail; an empty
            // payload would be set aside by the handler rather than retried for ever.
            return text ? std::move(*text) : std::string();
        });
}

bool CatchUpStack::restore() {
    const ReviewStackPlaces places = places_;
    return restore([places, newestOnTop = newestOnTop()] { return CatchUpStackPersistence::readRestoredItems(places, newestOnTop); },
                   restoreRetrySeconds, {});
}

bool CatchUpStack::restore(RestoreReader read, double retryDelay, std::function<void()> didRestore) {
    if (restorationStarted_) return false;
    restorationStarted_ = true;
    isRestoring_ = true;
    readForRestore(std::move(read), retryDelay, std::move(didRestore));
    return true;
}

void CatchUpStack::readForRestore(RestoreReader read, double retryDelay, std::function<void()> didRestore) {
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    PersistenceFlush::background<std::expected<std::vector<Item>, std::string>>(
        [read] { return read(); },
        [weak, read, retryDelay, didRestore = std::move(didRestore)](std::expected<std::vector<Item>, std::string> result) mutable {
            auto stack = weak.lock();
            if (!stack) return;
            if (result) {
                stack->mergeRestoredItems(*result);
                for (Item& held : std::exchange(stack->heldDuringRestore_, {})) stack->acceptAdmittedOffer(std::move(held), false);
                stack->isRestoring_ = false;
                stack->save();
                if (didRestore) didRestore();
                return;
            }
            Log::line("review-stack-unavailable", {{"count", 1}});
            MainActor::asyncAfter(retryDelay, [weak, read = std::move(read), retryDelay, didRestore = std::move(didRestore)]() mutable {
                if (auto alive = weak.lock()) alive->readForRestore(std::move(read), retryDelay, std::move(didRestore));
            });
        });
}

void CatchUpStack::mergeRestoredItems(const std::vector<Item>& items) {
    if (newestOnTop()) {
        for (auto item = items.rbegin(); item != items.rend(); ++item) acceptAdmittedOffer(*item, false);
    } else {
        for (const Item& item : items) acceptAdmittedOffer(item, false);
    }
}

// --- order, collapse, notes -----------------------------------------------------------------

CatchUpCorner CatchUpStack::corner(const UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.string("catchUpCorner");
    return stored ? fromRawValue<CatchUpCorner>(*stored).value_or(CatchUpCorner::bottomRight) : CatchUpCorner::bottomRight;
}

void CatchUpStack::setCorner(UserDefaults& defaults, CatchUpCorner corner) {
    (void)defaults.set("catchUpCorner", rawValue(corner));
}

double CatchUpStack::autoCollapseSeconds(const UserDefaults& defaults) {
    return defaults.number("catchUpAutoCollapseSeconds").value_or(60);
}

double CatchUpStack::snapDistance(const UserDefaults& defaults) { return defaults.number("catchUpSnapDistance").value_or(160); }

bool CatchUpStack::newestOnTop() const { return defaults_.boolean(newestOnTopKey).value_or(true); }

void CatchUpStack::setNewestOnTop(bool value) {
    if (value == newestOnTop()) return;
    (void)defaults_.set(newestOnTopKey, value);
    std::stable_sort(items_.begin(), items_.end(), [value](const Item& a, const Item& b) {
        return value ? a.detectedAt > b.detectedAt : a.detectedAt < b.detectedAt;
    });
    save();
    if (!items_.empty() && panel_ != nullptr && panel_->hasCard()) show(items_.front());
}

void CatchUpStack::setCollapsed(bool value, bool automatic) {
    if (value == collapsed_) return;
    collapsed_ = value;
    (void)defaults_.set(collapsedKey, value);
    autoCollapsed_ = automatic && value;
    (void)defaults_.set(autoCollapsedKey, autoCollapsed_);
    hidePanel();
    presentIfNeeded();
}

bool CatchUpStack::annotate(const std::string& sound, Clock::Date near, const std::string& note) {
    if (auto index = CatchUpStackItem::matchingItemIndex(items_, sound, near)) {
        items_[*index].note = note;
        save();
        if (*index == 0 && panel_ != nullptr && panel_->hasCard()) panel_->show(items_.front(), items_.size() - 1);
        return true;
    }
    std::vector<Item> pending;
    std::vector<Uuid> ids;
    for (const Uuid& id : pendingOfferOrder_) {
        if (auto found = pendingOffers_.find(id); found != pendingOffers_.end()) {
            pending.push_back(found->second);
            ids.push_back(id);
        }
    }
    if (auto index = CatchUpStackItem::matchingItemIndex(pending, sound, near)) {
        pendingOffers_.at(ids[*index]).note = note;
        return true;
    }
    const std::vector<Item> recent(recentOffers_.begin(), recentOffers_.end());
    return CatchUpStackItem::matchingItemIndex(recent, sound, near).has_value();
}

}  // namespace burlix
