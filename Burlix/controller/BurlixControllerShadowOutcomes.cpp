// What the controller makes of each comparison the shadow comparator delivers: the pair's
// scoreboard counts it, the shadow day log records it, and a disagreement is noted in the journal
// and finished once its clip exists (the live detection's own clip, or one cut around the shadow's
// detection); a sound only the shadow knows gets a clip of its own, linked from the day log. The
// end of a lasting shadow sound ends the held clip captured for it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/models/ShadowDisagreementJournal.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/controller/ShadowSoundSettings.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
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
// as that pair is still the current one. Admitted off the main actor, the board is read once the
// journal has checkpointed it.
std::function<void(bool)> admissionRefresh(std::weak_ptr<BurlixController> weak, std::string pair) {
    return [weak, pair](bool admitted) {
        if (!admitted) return;
        if (MainActor::isCurrent()) {
            if (auto controller = weak.lock()) controller->showAdmittedShadowBoard(pair);
            return;
        }
        MainActor::async([weak, pair] {
            if (auto controller = weak.lock()) controller->showAdmittedShadowBoardAfterCheckpoint(pair);
        });
    };
}

// The tag, the "shadow" note and the comment of a disagreement clip the journal cannot address.
// A tag that cannot be added is left out; a sidecar that is not an object afterwards gets no
// comment. On the shadow-metadata queue.
void writeDisagreementMetadata(const std::filesystem::path& audio, const std::filesystem::path& sidecar,
                               const json::Value& note, PersistenceJournal* journal) {
    (void)FinderTags::add(std::string(ShadowDisagreementJournal::tagName), ShadowDisagreementJournal::tagColor, audio,
                          journal);
    (void)SidecarStore::update(sidecar, true, [&note](json::Value& object) { object["shadow"] = note; });
    const auto body = readFileContents(sidecar, CaptureLayout::maximumSidecarBytes, FinalLink::refuse);
    if (!body) return;
    const auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return;
    const std::optional<std::string> comment = ClipComments::commentText(*parsed);
    if (!comment) return;
    const auto said = parsed->find("finderComment");
    if (said != parsed->end() && said->is_string() && said->get<std::string>() == *comment) return;
    ClipComments::write(*comment, audio, sidecar);
}
}  // namespace

void BurlixController::handleShadowOutcome(const ShadowPairing::Result& result) {
    if (result.generation != shadowGeneration) return;
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    const std::optional<std::string> pair = shadowPairKey();
    if (!ref || !pair) return;
    const std::string& sound = result.event.sound;
    const Clock::Date when = dateOf(result.event.at);
    const std::string day = text::dayString(when, text::Zone::local);
    if (result.outcome == Outcome::shadowSound) {
        if (!shadowSounds(*this).contains(sound)) return;
        if (isLiveSoundsVisible) {
            liveSounds.recordShadowDetection(RoviroSound(sound), result.completedAt.value_or(result.event.at), uptime());
        }
    }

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
        scoreboards.save(board, *pair, defaults(), admissionRefresh(weak_from_this(), *pair));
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
        if (ticket != detectionTickets.end() && ticket->second.ticket) detectionID = ticket->second.ticket->id();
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
    request.onCompletion = [weak, completions = shadowCompletions, disagreement, sound, at](const SavedPop* saved) {
        std::optional<SavedPop> clip = saved != nullptr ? std::optional(*saved) : std::nullopt;
        completions->enqueue([weak, disagreement, sound, at, clip] {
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
    request.onCompletion = [weak, completions = shadowCompletions, title, sound, at, day](const SavedPop* saved) {
        std::optional<std::filesystem::path> clip =
            saved != nullptr ? std::optional(saved->audioURL) : std::nullopt;
        completions->enqueue([weak, title, sound, at, day, clip] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->shadowHolds.discard(sound, at);
            if (clip) dayLogOf(*controller).attach(title, sound, at, Outcome::shadowSound, day, *clip);
        });
    };
    listening->intake->clipRequests->capture(std::move(request));
}

void BurlixController::completeLiveShadowCapture(const std::string& sound, double at, std::optional<SavedPop> clip) {
    completeLiveShadowCapture(weak_from_this(), *shadowCompletions, sound, at, std::move(clip));
}

void BurlixController::completeLiveShadowCapture(const std::weak_ptr<BurlixController>& controller,
                                                 ShadowCompletionQueue& completions, const std::string& sound,
                                                 double at, std::optional<SavedPop> clip) {
    completions.enqueue([controller, sound, at, clip = std::move(clip)] {
        if (auto strong = controller.lock()) strong->liveShadowCaptures.complete(sound, at, clip);
    });
}

void BurlixController::showAdmittedShadowBoard(const std::string& pair) {
    if (shadowPairKey() != pair) return;
    if (auto board = scoreboardsOf(*this).loadAdmitted(pair, defaults())) shadowScoreboard.set(std::move(*board));
}

void BurlixController::showAdmittedShadowBoardAfterCheckpoint(const std::string& pair) {
    shadowBoardsAwaitingCheckpoint.insert(pair);
    // One wait serves every admitted board: a stuck disk must not gather a poller per result.
    if (std::exchange(shadowCheckpointWaiting, true)) return;
    awaitShadowCheckpoint();
}

void BurlixController::awaitShadowCheckpoint() {
    auto checked = [weak = weak_from_this()](std::int64_t left) {
        MainActor::async([weak, left] {
            auto controller = weak.lock();
            if (!controller) return;
            if (left != 0) {
                MainActor::asyncAfter(shadowCheckpointRetrySeconds, [weak] {
                    if (auto again = weak.lock()) again->awaitShadowCheckpoint();
                });
                return;
            }
            controller->shadowCheckpointWaiting = false;
            for (const std::string& pair : std::exchange(controller->shadowBoardsAwaitingCheckpoint, {})) {
                controller->showAdmittedShadowBoard(pair);
            }
        });
    };
    if (shadowJournalCheckpoint) {
        shadowJournalCheckpoint(std::move(checked));
    } else {
        PersistenceJournal::shared().checkpoint(std::move(checked));
    }
}

SerialQueue& BurlixController::shadowMetadataQueue() {
    static SerialQueue queue(std::string(Bundle::identifier) + ".shadow-metadata");
    return queue;
}

void BurlixController::finishShadowDisagreement(const ShadowDisagreement& disagreement, const SavedPop& clip) {
    WatchSection section(collaborators_.detection.watch, [] { return std::string("finishShadowDisagreement"); });
    const ShadowPairing::Result& result = disagreement.result;
    const std::string& sound = result.event.sound;
    const double at = result.event.at;

    // A clip the journal can address got its note through the journal's disagreement record; any
    // other gets tag, note and comment written here, off the main actor.
    if (!JournalClipReference::make(clip.audioURL)) {
        ShadowDisagreementJournal::Event event;
        event.liveModel = disagreement.liveModel;
        event.shadowModel = disagreement.shadowModel;
        event.sound = sound;
        event.outcome = result.outcome;
        event.when = disagreement.when;
        event.uptime = at;
        event.confidence = result.event.confidence;
        PersistenceJournal* journal = shadowJournal != nullptr ? shadowJournal : &PersistenceJournal::shared();
        shadowMetadataQueue().async([audio = clip.audioURL, sidecar = clip.metadataURL,
                                     note = ShadowDisagreementJournal::shadowRecord(event), journal] {
            writeDisagreementMetadata(audio, sidecar, note, journal);
        });
    }

    dayLogOf(*this).attach(disagreement.shadowModel, sound, at, result.outcome, disagreement.day, clip.audioURL);

    // Until the saved boards are loaded at launch, the clip is noted by the journal's own note.
    const bool waiting = isStandard(defaults()) && !HistoryPersistence::ScoreboardStore::shared().scoreboardsReady();
    if (!waiting) {
        ShadowScoreboardStore& scoreboards = scoreboardsOf(*this);
        ShadowScoreboard board = scoreboards.load(disagreement.pair, defaults());
        board.noteClip(sound, result.outcome, clip.audioURL);
        scoreboards.save(board, disagreement.pair, defaults(),
                         admissionRefresh(weak_from_this(), disagreement.pair));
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
    if (VerdictCardStack* cards = collaborators_.detection.cards;
        cards != nullptr && cards->annotate(sound, disagreement.when, liveOnlyNote)) {
        return;
    }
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
