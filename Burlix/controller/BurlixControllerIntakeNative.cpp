// Native detection intake: every detection of the live native recogniser. The worker half runs
// on the live native worker's queue: it opens the detection's ticket and, for a pop, asks the
// source policy, the timing tracker, the echo guard and the event bridge (which clicks), then
// asks the template worker for the clip and takes a number from the detection barrier. The
// main-actor half registers the ticket, drops stale reports, hands other sounds to detection
// handling and does the pop's bookkeeping. Every numbered detection is marked handled exactly
// once.
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

using NativeWiring = std::shared_ptr<const Intake::NativeDetectionWiring>;

constexpr const char* listeningText = "Native Roviro listening — works while Talon is muted";

double roundedToMilliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

bool isNothingLabel(const std::string& label, RoviroModelChoice model) {
    return label == "speech" || ModelChoice::nothingLabels(model).contains(label);
}

// The one completion of every clip this detection asks for (or of none).
struct Completion {
    NativeWiring wiring;
    std::shared_ptr<IntakeTicket> ticket;
    std::optional<Uuid> mark;
    std::string label;
    double detectedAt = 0;

    void operator()(const SavedPop* clip) const {
        ticket->complete(clip);
        if (mark && wiring->marks) {
            wiring->marks->saved(*mark, clip != nullptr ? std::optional(clip->metadataURL) : std::nullopt);
        }
        // The live shadow capture waits for this clip on the main actor (once); a controller gone
        // by then has no shadow to complete.
        if (wiring->shadowCompletions) {
            BurlixController::completeLiveShadowCapture(wiring->controller, *wiring->shadowCompletions, label, detectedAt,
                                                        clip != nullptr ? std::optional(*clip) : std::nullopt);
        }
    }
};

struct Detection {
    const RoviroDetection& detection;
    double detectedAt;
    RoviroModelChoice model;
    float powerDBFS;
};

ClipRequest baseRequest(const NativeWiring& wiring, const Detection& d, const Uuid& ticketID) {
    ClipRequest request;
    request.source = PopEventSource::roviro;
    request.detectorName = "native-roviro";
    request.powerDBFS = d.powerDBFS;
    request.model = Intake::modelWord(d.model);
    request.modelName = Intake::clipModelName(wiring->liveModelName, d.model);
    request.detectionID = ticketID;
    request.triggerUptime = d.detectedAt;
    return request;
}

PopRecognitionDiagnostics recognition(const Detection& d, const RoviroRecognizerSettings& settings) {
    return PopRecognitionDiagnostics{d.detection.confidence, d.detection.power, settings.popProbabilityThreshold,
                                     settings.popPowerThreshold, d.detection.frameIndex};
}

std::optional<BlockedCaptureCategory> blockedCategory(const std::optional<PopSuppression>& suppression) {
    if (!suppression) return std::nullopt;
    if (suppression->kind == PopSuppression::Kind::speech) return BlockedCaptureCategory::speech;
    if (suppression->kind == PopSuppression::Kind::typing) return BlockedCaptureCategory::typing;
    return std::nullopt;
}

// Section A, on the live native worker's queue.
void intake(const NativeWiring& wiring, const RoviroDetection& detection, double detectedAt, RoviroModelChoice model) {
    const Clock& clock = *wiring->clock;
    if (PlaybackGuard::snapshot().isPlaying(clock.uptime())) return;
    if (PlaybackGuard::snapshot().isPlaying(detectedAt)) return;

    const std::optional<std::string> admittedName =
        wiring->liveModelName ? std::optional(CaptureNameAdmission::modelOutput(*wiring->liveModelName)) : std::nullopt;
    std::shared_ptr<IntakeTicket> ticket =
        wiring->tickets->open(CaptureNameAdmission::modelOutput(Intake::modelWord(model)), admittedName);

    const Detection d{detection, detectedAt, model, Intake::powerDBFS(detection.power)};
    const bool nothing = isNothingLabel(detection.label, model);
    std::optional<Uuid> mark;
    if (!nothing && wiring->marks) {
        mark = wiring->marks->note(detection.label, DropoutMarks::Kind::fired, detectedAt, ticket->id());
    }
    const Completion completion{wiring, ticket, mark, detection.label, detectedAt};

    std::optional<PopEventResult> result;
    std::optional<PopSuppression> suppression;
    std::optional<RecognizerTimingPair> pair;

    if (!std::isfinite(detectedAt)) {
        // A time that is not a number can be neither clicked nor cut; the main actor drops the
        // report as stale and the barrier moves on.
        completion(nullptr);
    } else if (detection.label != "pop") {
        if (nothing) {
            completion(nullptr);
        } else {
            ClipRequest request = baseRequest(wiring, d, ticket->id());
            request.sound = detection.label;
            request.confidence = detection.confidence;
            const auto sound = RoviroSound::fromRawValue(detection.label);
            request.held = sound && sound->isContinuous();
            request.holdsForSequence = wiring->sequenceClipSounds && wiring->sequenceClipSounds->contains(detection.label);
            request.onCompletion = completion;
            wiring->worker->capture(std::move(request));
        }
    } else if (!wiring->popSourcePolicy->shouldAct(PopEventSource::roviro)) {
        completion(nullptr);
    } else {
        pair = wiring->timingTracker->submit(PopEventSource::roviro, detectedAt);
        const RoviroRecognizerSettings settings =
            wiring->recognitionSettings ? wiring->recognitionSettings() : RoviroRecognizerSettings::defaults();
        const auto pairTemplateClip = [&](const std::optional<PopSuppression>& held) {
            if (!pair) return;
            PairedRoviroInfo info;
            info.confidence = detection.confidence;
            info.power = detection.power;
            info.model = wiring->liveModelName;
            if (held) info.held = held->reason();
            wiring->worker->pairCapture(PopEventSource::native, pair->korvathDetectedAt, std::move(info));
        };

        if (wiring->echo && wiring->echo("pop", detectedAt)) {
            result = PopEventResult::suppressed();
            suppression = PopSuppression::of(PopSuppression::Kind::echo);
            pairTemplateClip(suppression);
            completion(nullptr);
        } else {
            ClipRequest popRequest = baseRequest(wiring, d, ticket->id());
            popRequest.recognition = recognition(d, settings);
            // A pop that clicks has its capture's first record (the audio heard so far) in the
            // spool before the click is posted, so that a kill right after the click still
            // leaves its clip. A plain write on this thread: it waits for no queue.
            auto outcome = wiring->eventBridge->submitAcceptedPop(
                PopEventSource::roviro, detectedAt, PopRecognizerIdentity::nativeRoviro, detection.confidence, d.powerDBFS,
                detection.power, settings.popPowerThreshold, [&] { (void)wiring->worker->recordAtOnce(popRequest); });
            if (outcome.runawayHandler) outcome.runawayHandler(PopEventSource::roviro, detectedAt);
            result = outcome.submission.result;
            suppression = outcome.submission.suppression;
            pairTemplateClip(suppression);

            if (result->kind != PopEventResult::Kind::suppressed) {
                popRequest.onCompletion = completion;
                wiring->worker->capture(std::move(popRequest));
            } else {
                const auto category = blockedCategory(suppression);
                const bool wanted = category && wiring->popBlockedCaptures && wiring->popBlockedCaptures->contains(*category) &&
                                    wiring->blockedThrottle->limit.allow({RoviroSound::pop, *category}, detectedAt);
                if (!wanted) {
                    completion(nullptr);
                } else {
                    ClipRequest request = baseRequest(wiring, d, ticket->id());
                    request.detectorName = "native-roviro-blocked: " + std::string(rawValue(*category)) + " (" +
                                           suppression->reason() + ")";
                    request.recognition = recognition(d, settings);
                    request.sound = "pop-blocked";
                    request.confidence = detection.confidence;
                    request.blocked = BlockedCaptureInfo::guardBlocked(*category, suppression->reason(),
                                                                       detection.confidence, detection.power);
                    request.onCompletion = completion;
                    wiring->worker->capture(std::move(request));
                }
            }
        }
    }

    // The detection's first state reaches the journal only now, after its capture's first record
    // reached the spool (or once it is known to have none): a kill before the click then leaves
    // either nothing of the detection, or a state whose clip the next start makes from the spool.
    // Journaled before the record, a kill in between left a state whose clip could never come,
    // set aside at the next start.
    ticket->disposition(false, "detection processing");

    NativeDetectionHop hop{wiring->barrier, wiring->barrier->take(), ticket, detection, detectedAt,
                           Intake::wallDate(detectedAt, clock), wiring->generation, model, result, suppression, pair};
    MainActor::async([controller = wiring->controller, hop = std::move(hop)]() mutable {
        auto strong = controller.lock();
        if (!strong) {
            hop.ticket->disposition(false, "controller stopped");
            hop.barrier->noteHandled(hop.number);
            return;
        }
        strong->takeNativeDetection(std::move(hop));
    });
}

struct Outcome {
    std::string word;
    std::optional<std::string> detail;
};

Outcome outcomeOf(const std::optional<PopEventResult>& result, const std::optional<PopSuppression>& suppression) {
    if (!result) return {"ignored", "not submitted"};
    switch (result->kind) {
    case PopEventResult::Kind::sequenceProgress:
        return {"accepted", fmt::format("sequence {} of {}", result->count, result->required)};
    case PopEventResult::Kind::clicked:
        return {"accepted", std::nullopt};
    case PopEventResult::Kind::suppressed:
        return {"blocked", suppression ? suppression->reason() : std::string("suppressed")};
    case PopEventResult::Kind::clickFailed:
        return {"failed", "click failed (Accessibility permission)"};
    }
    return {"ignored", "not submitted"};
}

}  // namespace

NativeDetectionCallback Intake::makeNativeDetectionIntake(NativeDetectionWiring wiring) {
    auto shared = std::make_shared<const NativeDetectionWiring>(std::move(wiring));
    return [shared](const RoviroDetection& detection, double detectedAt, RoviroModelChoice model) {
        intake(shared, detection, detectedAt, model);
    };
}

// Sections E and F, on the main actor.
void BurlixController::takeNativeDetection(NativeDetectionHop hop) {
    const auto handled = [barrier = hop.barrier, number = hop.number] { barrier->noteHandled(number); };
    const RoviroDetection& detection = hop.detection;
    const double at = hop.detectedAt;
    const RoviroSound labelled(detection.label);
    registerCapture(hop.ticket, labelled, at);

    if (PlaybackGuard::snapshot().isPlaying(at)) {
        hop.ticket->disposition(false, "ignored playback");
        handled();
        return;
    }
    const auto sound = RoviroSound::fromRawValue(detection.label);
    // A time that is not a number is older than any model change: it can never be placed.
    if (hop.generation != audioCaptureGeneration || *roviroModel != hop.model || !(at >= roviroModelChangedAt)) {
        hop.ticket->disposition(false, "model or capture changed");
        if (sound) releaseSequenceClips(*sound, {at});
        handled();
        return;
    }
    if (sound && sound->usesRecognitionSettings()) {
        handleRoviroSound(*sound, detection.confidence, detection.power, at, hop.model,
                          Intake::blockerAgeSeconds(detection), std::nullopt, false, handled);
        return;
    }
    if (detection.label != "pop" || !isRecognizing(RoviroSound::pop)) {
        hop.ticket->disposition(false, "diagnostic sound");
        handled();
        return;
    }

    // The pop's bookkeeping.
    nativeRoviroConfidence.set(detection.confidence);
    if (!*isRoviroEnabled || *isPopRunawayStopped) {
        hop.ticket->disposition(false, "pop disabled or stopped");
        handled();
        return;
    }
    const Outcome outcome = outcomeOf(hop.result, hop.suppression);
    RoviroSoundMap<double> ages = Intake::blockerAgeSeconds(detection);
    for (auto& [blocker, age] : ages) age = roundedToMilliseconds(age);
    recordDetection("pop", detection.confidence, detection.power, at, hop.model, outcome.word, outcome.detail, true, ages);

    nativeRoviroStatus.set(listeningText);
    if (hop.result && hop.result->kind != PopEventResult::Kind::suppressed) detectionCount.set(*detectionCount + 1);
    if (hop.pair) recognizerTimingSummary.set(recognizerTimingSummary->adding(*hop.pair));

    if (!hop.result || hop.result->kind == PopEventResult::Kind::suppressed) {
        hop.ticket->disposition(false, "pop suppressed or not submitted");
    } else if (hop.result->kind == PopEventResult::Kind::sequenceProgress) {
        hop.ticket->disposition(false, "pop sequence progress");
    } else if (hop.result->kind == PopEventResult::Kind::clickFailed) {
        hop.ticket->disposition(false, "click failed");
        status.set(std::string(ControllerPermissions::cannotClick));
    } else {
        CluckHistory& history = roviroSoundHistory(RoviroSound::pop);
        history.acceptedCount.set(*history.acceptedCount + 1);
        const auto cleared = roviroSoundPlotsClearedAt.find(RoviroSound::pop);
        if (cleared == roviroSoundPlotsClearedAt.end() || at >= cleared->second) {
            // Accepted pops carry their running number, as every accepted sample does.
            history.append(detection.confidence, detection.power, at, CluckRejectionReasons{}, *history.acceptedCount,
                           false);
        }
        if (intakeServices) intakeServices->showPopVisualization(PopEventSource::roviro, std::nullopt);
        offerFalsePositive("pop", at, detection.confidence, std::nullopt, "true_positive", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, {});
    }
    handled();
}

}  // namespace burlix
