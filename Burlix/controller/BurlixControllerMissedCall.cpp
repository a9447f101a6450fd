// Missed calls: the road from the user's word that a call just went unanswered (Super+E, the
// menu item, the control socket) to a saved and explained full clip, a notice at the pointer,
// two log lines and the file manager.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Log.h"

namespace burlix {

namespace fs = std::filesystem;

namespace {

// How long a commit waits on the missed-call queue for horse calls still being filed.
constexpr double horseCallSettleSeconds = 8;

double secondsBetween(Clock::Date from, Clock::Date to) { return std::chrono::duration<double>(to - from).count(); }

Clock::Date before(Clock::Date date, double seconds) {
    return date - std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BurlixController::MissedCallServices BurlixController::MissedCallServices::standard() {
    MissedCallServices services;
    services.lookbackSeconds = [] { return MissedCall::lookbackSeconds(); };
    services.opensFolder = [] { return MissedCall::opensFolder(); };
    services.clock = &Clock::system();
    services.tagMissed = [](const fs::path& clip) {
        (void)FinderTags::update(clip, &PersistenceJournal::shared(), [](std::vector<FinderTags::Tag>& tags) {
            const bool tagged =
                std::any_of(tags.begin(), tags.end(), [](const FinderTags::Tag& tag) { return tag.name == "Missed"; });
            if (!tagged) tags.push_back({"Missed", 0});
        });
    };
    services.writeCandidates = [](const SavedPop& saved) { return MissedCallLocator::writeCandidates(saved); };
    services.heardHorseCalls = [](Clock::Date from, Clock::Date to, double settle) {
        return MissedCall::heardHorseCalls(from, to, settle);
    };
    services.exists = [](const fs::path& path) {
        std::error_code error;
        return fs::exists(path, error);
    };
    services.explain = [](std::function<void()> work) { MissedCall::locatorQueue().async(std::move(work)); };
    return services;
}

void BurlixController::recordMissedCall(MissedCallDone done, MissedCallHeld held) {
    const double seconds = missedCalls.lookbackSeconds();
    // The press is acknowledged on screen before any audio work starts.
    showMissedCallNotice(MissedCall::pressNotice(seconds));
    const Clock::Date pressed = missedCalls.clock->now();
    collaborators_.captureWorker->prepareMissedCall(
        seconds, pressed,
        [weak = weak_from_this(), done = std::move(done), held = std::move(held)](std::optional<Uuid> token) {
            MainActor::async([weak, token, done, held] {
                const std::shared_ptr<BurlixController> self = weak.lock();
                if (token && self) {
                    self->commitMissedCall(*token, true, done, held);
                    return;
                }
                Log::line(MissedCall::notSavedLine);
                if (self) self->showMissedCallNotice(MissedCall::notSavedNotice());
                if (done) done(nullptr, nullptr);
            });
        });
}

void BurlixController::prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) {
    const Clock::Date pressed = missedCalls.clock->now();
    const double seconds = missedCalls.lookbackSeconds();
    collaborators_.captureWorker->prepareMissedCall(
        seconds, pressed, [pressed, seconds, done = std::move(done)](std::optional<Uuid> token) {
            MainActor::async([pressed, seconds, token, done] {
                if (!token) return done(std::nullopt);
                done(PreparedMissedCall{*token, pressed, seconds});
            });
        });
}

void BurlixController::commitMissedCall(const Uuid& token, bool announced, MissedCallDone done, MissedCallHeld held) {
    const Clock::Date started = missedCalls.clock->now();
    collaborators_.captureWorker->commitMissedCall(
        token,
        [weak = weak_from_this(), services = missedCalls, announced, started, done = std::move(done)](
            const SavedPop* saved, Clock::Date pressed, double seconds) {
            finishMissedCallCommit(weak, services, saved, pressed, seconds, announced, started, done);
        },
        // On the saving queue: the save waits for room, and whoever asked hears so now rather
        // than when it ends, however long that takes; the user sees it at the pointer.
        [weak = weak_from_this(), held = std::move(held)](const std::string& reason, const fs::path& clip) {
            const fs::path folder = clip.empty() ? fs::path() : clip.parent_path();
            Log::line(MissedCall::heldLine(folder, reason));
            MainActor::async([weak, held, reason, folder] {
                if (const auto self = weak.lock()) self->showMissedCallNotice(MissedCall::heldNotice(reason));
                if (held) held(reason, folder);
            });
        });
}

void BurlixController::discardMissedCall(const Uuid& token, std::function<void(bool)> done) {
    collaborators_.captureWorker->discardMissedCall(token, [done = std::move(done)](bool removed) {
        MainActor::async([done, removed] { done(removed); });
    });
}

void BurlixController::finishMissedCallCommit(const std::weak_ptr<BurlixController>& weak,
                                              const MissedCallServices& services, const SavedPop* saved,
                                              Clock::Date pressed, double seconds, bool announced,
                                              Clock::Date started, MissedCallDone done) {
    // On the thread the worker answered on: its queue when nothing was saved, else the saving queue.
    if (saved == nullptr) {
        Log::line(MissedCall::notSavedLine);
        MainActor::async([weak, done] {
            if (const auto self = weak.lock()) self->showMissedCallNotice(MissedCall::notSavedNotice());
            if (done) done(nullptr, nullptr);
        });
        return;
    }
    services.tagMissed(saved->audioURL);
    if (!announced) {
        MainActor::async([weak, seconds] {
            if (const auto self = weak.lock()) self->showMissedCallNotice(MissedCall::savedNotice(seconds));
        });
    }
    const Clock::Date savedAt = services.clock->now();

    services.explain([weak, services, clip = *saved, pressed, seconds, started, savedAt, done] {
        std::optional<MissedCallLocator::Explained> explained = services.writeCandidates(clip);
        const fs::path folder = explained ? explained->folder : clip.audioURL.parent_path();
        const Clock::Date rescored = services.clock->now();
        Log::line(MissedCall::savedLine(folder, explained));
        // What was found is said now, before the wait for horse calls still being filed.
        MainActor::async([weak, notice = MissedCall::explainedNotice(explained)] {
            if (const auto self = weak.lock()) self->showMissedCallNotice(notice);
        });

        // Missed-call folders lie in "<day>/Missed/".
        const fs::path day = folder.parent_path().parent_path();
        const std::vector<fs::path> horseCalls = services.heardHorseCalls(
            before(pressed, MissedCallLocator::clipLeadSeconds + seconds), pressed, horseCallSettleSeconds);
        std::vector<fs::path> reveal = MissedCall::revealList(horseCalls, explained, day, services.exists);
        Log::line(MissedCall::timingLine(secondsBetween(started, savedAt), secondsBetween(savedAt, rescored),
                                         secondsBetween(rescored, services.clock->now()), reveal.size()));

        MainActor::async([weak, services, clip, explained = std::move(explained), folder, reveal = std::move(reveal),
                          done] {
            if (const auto self = weak.lock(); self && services.opensFolder()) {
                if (!reveal.empty()) {
                    self->collaborators_.revealInFileManager(reveal);
                } else if (self->collaborators_.openInFileManager) {
                    self->collaborators_.openInFileManager(folder);
                }
            }
            if (done) done(&clip, explained ? &*explained : nullptr);
        });
    });
}

void BurlixController::showMissedCallNotice(const MissedCall::Notice& notice) {
    DetectionCues* cues = collaborators_.detection.cues;
    if (cues == nullptr) return;
    std::optional<ScreenPoint> at;
    if (collaborators_.pointerLocation) {
        if (const std::optional<ScreenPoint> pointer = collaborators_.pointerLocation()) {
            at = MissedCall::noticeAnchorOnScreen(*pointer);
        }
    }
    cues->showNotice(notice.title, notice.detail, notice.success, at);
}

}  // namespace burlix
