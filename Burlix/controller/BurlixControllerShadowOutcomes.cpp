// What the controller makes of each comparison the shadow comparator delivers: the pair's
// scoreboard counts it, the shadow day log records it, and a disagreement is noted in the journal
// and finished once its clip exists (the live detection's own clip, or one cut around the shadow's
// detection); a sound only the shadow knows gets a clip of its own, linked from the day log. The
// end of a lasting shadow sound ends the held clip captured for it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "Burlix/controller/WatchSection.h"
#include "Burlix/models/ShadowDisagreementJournal.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/models/ShadowSoundSettings.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/ScoreboardStore.h"
#include "Burlix/review/DetectionVerdict.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Text.h"

namespace burlix {

using namespace shadow_support;
using Outcome = ShadowPairing::Outcome;

namespace {

// A shadow-sound clip runs on this long after the sound completed.
constexpr double kShadowSoundTailSeconds = 0.45;

// A clip around a detection of the shadow titled `title`, held while a lasting sound is held;
// the caller names the model and the detection.
ClipRequest shadowClipRequest(const ShadowPairing::Result& result, const std::string& title,
                              const std::optional<ShadowHoldTracker::Hold>& hold) {
    ClipRequest request;
    request.source = PopEventSource::roviro;
    request.detectorName = "shadow:" + title;
    request.sound = result.event.sound;
    request.model = title;
    request.confidence = result.event.confidence;
    request.held = hold.has_value();
    request.triggerUptime = result.event.at;
    if (hold) {
        request.holdID = hold->id;
        if (hold->releasedAt) request.heldDuration = *hold->releasedAt - hold->at;
    }
    return request;
}

bool isStandard(const UserDefaults& defaults) { return &defaults == &UserDefaults::standard(); }

ShadowScoreboardStore& scoreboardsOf(const BurlixController& controller) {
    return controller.shadowScoreboards != nullptr ? *controller.shadowScoreboards : ShadowScoreboardStore::shared();
}

ShadowDayLog& dayLogOf(const BurlixController& controller) {
    return controller.shadowDayLog != nullptr ? *controller.shadowDayLog : ShadowDayLog::shared();
}

// Once a saved board is admitted, the controller shows the admitted board of its pair, as long
// as that pair is still the current one.
std::function<void(bool)> admissionRefresh(std::weak_ptr<BurlixController> weak, UserDefaults& defaults,
                                           std::string pair) {
    auto refresh = [weak, &defaults, pair] {
        auto controller = weak.lock();
        if (!controller || controller->shadowPairKey() != pair) return;
        if (auto board = scoreboardsOf(*controller).loadAdmitted(pair, defaults)) {
            controller->shadowScoreboard.set(std::move(*board));
        }
    };
    return [refresh](bool admitted) {
        if (!admitted) return;
        if (MainActor::isCurrent()) {
            refresh();
        } else {
            MainActor::async(refresh);
        }
    };
}

// The note the journal carries to the clip of a disagreement once the clip is saved.
}  // namespace

void BurlixController::handleShadowOutcome(const ShadowPairing::Result& result) {
    if (result.generation != shadowGeneration) return;
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    const std::optional<std::string> pair = shadowPairKey();
    if (!ref || !pair) return;
    const std::string& sound = result.event.sound;
    const Clock::Date when = dateOf(result.event.at);
    const std::string day = text::dayString(when, text::Zone::local);
    if (result.outcome == Outcome::shadowSound && !shadowSounds(*this).contains(sound)) return;

    // The scoreboard. Before the saved boards are loaded at launch, the history store takes the
    // result itself.
    ShadowScoreboardStore& scoreboards = scoreboardsOf(*this);
    const bool recovering =
        isStandard(defaults()) &&
        HistoryPersistence::ScoreboardStore::shared().recordScoreboardWhileRecovering(
            *pair, scoreboards.load(*pair, defaults()), sound, result.outcome, when, result.component);
    if (!recovering) {
        ShadowScoreboard board = scoreboards.load(*pair, defaults());
        board.record(sound, result.outcome, when, result.component);
        scoreboards.save(board, *pair, defaults(), admissionRefresh(weak_from_this(), defaults(), *pair));
    }

    const std::string title = outputTitle(*ref);
    dayLogOf(*this).record(title, true, liveModelName(), result, when);

    switch (result.outcome) {
    case Outcome::both:
        return;
    case Outcome::shadowSound:
        captureShadowSound(result, *ref, day);
        return;
    case Outcome::liveOnly:
    case Outcome::shadowOnly:
        break;
    }

    std::optional<Uuid> detectionID;
    if (result.outcome == Outcome::liveOnly) {
        auto ticket = detectionTickets.find(DetectionKey{sound, result.event.at});
        if (ticket != detectionTickets.end() && ticket->second) detectionID = ticket->second->id();
    } else {
        detectionID = Uuid::random();
    }

    // The note reaches the clip through the journal, unless a name or the sound may not be kept.
    const std::string live = liveModelName();
    if (ClipMetadataPrivacy::allows(live, ClipMetadataPrivacy::Rule::model) &&
        ClipMetadataPrivacy::allows(title, ClipMetadataPrivacy::Rule::model) &&
        ClipMetadataPrivacy::allows(sound, ClipMetadataPrivacy::Rule::sound)) {
        const ShadowDisagreementJournal::Event note{JournalClipReference::hash(*pair), live, title, sound, result.outcome,
                                                    when, result.event.at, result.event.confidence, detectionID};
        if (auto payload = note.encoded()) {
            PersistenceJournal& journal = shadowJournal != nullptr ? *shadowJournal : PersistenceJournal::shared();
            journal.submit(ShadowDisagreementJournal::journalKind, std::move(*payload));
        }
    }

    const ShadowDisagreement disagreement{*pair, live, title, result, when, day};
    const std::weak_ptr<BurlixController> weak = weak_from_this();
    if (result.outcome == Outcome::liveOnly) {
        liveShadowCaptures.whenComplete(sound, result.event.at, [weak, disagreement](const std::optional<SavedPop>& clip) {
            auto controller = weak.lock();
            if (controller && clip) controller->finishShadowDisagreement(disagreement, *clip);
        });
        return;
    }

    // The shadow fired alone: a clip is cut around its detection, held while the sound lasts.
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->intake == nullptr || !listening->intake->clipRequests) return;
    const double at = result.event.at;
    ClipRequest request = shadowClipRequest(result, title, shadowHolds.capture(sound, at));
    request.modelName = TrainedRoviroModel::specificName(title);
    request.detectionID = detectionID;
    request.onCompletion = [weak, disagreement, sound, at](const SavedPop* saved) {
        std::optional<SavedPop> clip = saved != nullptr ? std::optional(*saved) : std::nullopt;
        MainActor::async([weak, disagreement, sound, at, clip] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->shadowHolds.discard(sound, at);
            if (clip) controller->finishShadowDisagreement(disagreement, *clip);
        });
    };
    listening->intake->clipRequests->capture(std::move(request));
}

void BurlixController::captureShadowSound(const ShadowPairing::Result& result, const ShadowModelRef& model,
                                          const std::string& day) {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->intake == nullptr || !listening->intake->clipRequests) return;
    const std::string title = outputTitle(model);
    const std::string& sound = result.event.sound;
    const double at = result.event.at;
    ClipRequest request = shadowClipRequest(result, title, shadowHolds.capture(sound, at));
    request.modelName = title;
    request.detectionID = Uuid::random();
    // A composite completes after it began: the clip runs on past its completion.
    if (result.completedAt) {
        request.postSeconds = std::max(*result.completedAt - at, 0.0) + kShadowSoundTailSeconds;
    }
    request.shadowSound = ShadowSoundCapture{CaptureNameAdmission::modelOutput(title),
                                             shadowTrialDigest.value_or(ShadowSoundSettings::digest(std::nullopt)),
                                             result.component};
    const std::weak_ptr<BurlixController> weak = weak_from_this();
    request.onCompletion = [weak, title, sound, at, day](const SavedPop* saved) {
        std::optional<std::filesystem::path> clip =
            saved != nullptr ? std::optional(saved->audioURL) : std::nullopt;
        MainActor::async([weak, title, sound, at, day, clip] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->shadowHolds.discard(sound, at);
            if (clip) dayLogOf(*controller).attach(title, sound, at, Outcome::shadowSound, day, *clip);
        });
    };
    listening->intake->clipRequests->capture(std::move(request));
}

void BurlixController::completeLiveShadowCapture(const std::string& sound, double at, std::optional<SavedPop> clip) {
    MainActor::async([weak = weak_from_this(), sound, at, clip = std::move(clip)] {
        if (auto controller = weak.lock()) controller->liveShadowCaptures.complete(sound, at, clip);
    });
}

void BurlixController::finishShadowDisagreement(const ShadowDisagreement& disagreement, const SavedPop& clip) {
    WatchSection section(collaborators_.detection.watch, [] { return std::string("finishShadowDisagreement"); });
    const ShadowPairing::Result& result = disagreement.result;
    const std::string& sound = result.event.sound;
    const double at = result.event.at;

    dayLogOf(*this).attach(disagreement.shadowModel, sound, at, result.outcome, disagreement.day, clip.audioURL);

    // Until the saved boards are loaded at launch, the clip is noted by the journal's own note.
    const bool waiting = isStandard(defaults()) && !HistoryPersistence::ScoreboardStore::shared().scoreboardsReady();
    if (!waiting) {
        ShadowScoreboardStore& scoreboards = scoreboardsOf(*this);
        ShadowScoreboard board = scoreboards.load(disagreement.pair, defaults());
        board.noteClip(sound, result.outcome, clip.audioURL);
        scoreboards.save(board, disagreement.pair, defaults(),
                         admissionRefresh(weak_from_this(), defaults(), disagreement.pair));
    }

    const auto offerCard = [&](const std::string& model, const std::string& note) {
        offerFalsePositive(sound, at, result.event.confidence, model, std::string(burlix::rawValue(DetectionVerdict::truePositive)),
                           note, std::nullopt, std::nullopt, std::nullopt, {});
    };
    if (result.outcome == Outcome::shadowOnly) {
        offerCard(disagreement.shadowModel, "shadow only");
        return;
    }
    // A live-only disagreement notes a card that is already waiting rather than offering another.
    static const std::string liveOnlyNote = "live only";
    if (const std::optional<RoviroSound> known = RoviroSound::fromRawValue(sound)) {
        if (auto held = pendingHeldCards.find(*known); held != pendingHeldCards.end() && held->second.at == at) {
            held->second.note = liveOnlyNote;
            return;
        }
        if (auto pending = pendingSequences.find(*known); pending != pendingSequences.end() &&
                                                         std::ranges::find(pending->second.calls, at) !=
                                                             pending->second.calls.end()) {
            pending->second.note = liveOnlyNote;
            return;
        }
        if (*known == RoviroSound::horseCall && *partnerLookbackLive && partnerCalls.contains(at) &&
            !handledPartnerCalls.contains(at)) {
            pendingPartnerNotes[at] = liveOnlyNote;
            return;
        }
    }
    offerCard(disagreement.liveModel, liveOnlyNote);
}

void BurlixController::handleShadowActivity(const RoviroSoundActivity& activity, double at, const Uuid& generation) {
    // Only the end of a sound of the current generation ends anything; `!(at >= start)` also
    // turns away times that are not numbers.
    if (generation != shadowGeneration || !(at >= shadowGenerationStartedAt) || activity.isActive) return;
    const std::vector<Uuid> capturing = shadowHolds.release(activity.sound.rawValue(), at);
    ListeningServices* listening = collaborators_.listening;
    if (capturing.empty() || listening == nullptr || listening->intake == nullptr || !listening->intake->clipRequests) {
        return;
    }
    for (const Uuid& id : capturing) listening->intake->clipRequests->endHeld(id, at);
}

}  // namespace burlix
