// The native worker's reports other than detections: live frames and sound candidates for the
// live views and plots, rejected, sample, quiet, blocked and dropout captures, activity, blocker
// spans and partner reports; and the template worker's saved clips. Captures are decided on the
// worker's queue; every change of controller state happens in a main-actor task that first
// checks that the report is still fresh.
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Burlix/review/RejectionCaptureThrottle.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

using ReportsWiring = std::shared_ptr<const Intake::NativeReportsWiring>;

constexpr double harvestLead = 0.35;   // seconds of a sample's span before its time
constexpr double harvestTail = 0.45;   // seconds after its end
constexpr double frameSeconds = 0.015;
constexpr double defaultDropoutSpacing = 30;

const Log& roviroLog() {
    static const Log log(std::string(Bundle::identifier), "RoviroModel");
    return log;
}

bool playingNow(const Clock& clock) { return PlaybackGuard::snapshot().isPlaying(clock.uptime()); }

// Runs `work` on the main actor with the controller, when it still exists.
template <typename Work>
void onMain(const std::weak_ptr<BurlixController>& controller, Work work) {
    MainActor::async([controller, work = std::move(work)]() mutable {
        if (auto strong = controller.lock()) work(*strong);
    });
}

ClipRequest sampleRequest(const ReportsWiring& wiring, RoviroModelChoice model, double at) {
    ClipRequest request;
    request.source = PopEventSource::roviro;
    request.model = Intake::modelWord(model);
    request.modelName = Intake::clipModelName(wiring->liveModelName, model);
    request.triggerUptime = at;
    return request;
}

double harvestCap(const ReportsWiring& wiring) {
    return wiring->harvestCapSeconds ? wiring->harvestCapSeconds() : Harvest::capSeconds();
}

std::function<void(const SavedPop*)> namingSounds(const ReportsWiring& wiring, bool speechSample) {
    if (!wiring->nameSounds) return {};
    return [name = wiring->nameSounds, speechSample](const SavedPop* clip) {
        if (clip != nullptr) name(*clip, speechSample);
    };
}

}  // namespace

bool BurlixController::isFreshNativeReport(std::int64_t generation, RoviroModelChoice model, double at) const {
    return generation == audioCaptureGeneration && *roviroModel == model && at >= roviroModelChangedAt;
}

// --- live frames and candidates ---

std::function<void(const RoviroLiveFrame&, double, RoviroModelChoice)> Intake::makeLiveFrameIntake(
    const NativeReportsWiring& wiring) {
    return [controller = wiring.controller, generation = wiring.generation](const RoviroLiveFrame& frame, double at,
                                                                             RoviroModelChoice model) {
        onMain(controller, [frame, at, model, generation](BurlixController& c) {
            if (c.liveFramesWanted && c.isFreshNativeReport(generation, model, at)) c.routeLiveFrame(frame, at);
        });
    };
}

std::function<void(const CluckCandidate&, double, RoviroModelChoice)> Intake::makeRejectedCluckIntake(
    const NativeReportsWiring& wiring) {
    return [controller = wiring.controller, generation = wiring.generation](const CluckCandidate& candidate, double at,
                                                                             RoviroModelChoice model) {
        onMain(controller, [candidate, at, model, generation](BurlixController& c) {
            if (!c.isFreshNativeReport(generation, model, at)) return;
            c.handleRoviroSoundCandidate(RoviroSoundCandidate{RoviroSound::cluck, candidate}, at);
        });
    };
}

std::function<void(const RoviroSoundCandidate&, double, RoviroModelChoice)> Intake::makeSoundCandidateIntake(
    const NativeReportsWiring& wiring) {
    auto shared = std::make_shared<const NativeReportsWiring>(wiring);
    return [shared](const RoviroSoundCandidate& report, double at, RoviroModelChoice model) {
        if (playingNow(*shared->clock)) return;
        const CluckCandidate& candidate = report.candidate;
        if (!candidate.rejectionReasons.isEmpty() && !candidate.isOngoing && shared->rejectionThrottle &&
            shared->rejectionThrottle->allow(report.sound, at)) {
            ClipRequest request = sampleRequest(shared, model, at);
            // Placed at the moment of the request: the candidate's own time is not a trigger.
            request.triggerUptime.reset();
            request.detectorName = "native-roviro-rejected: " + candidate.rejectionReasons.summary(report.sound);
            request.powerDBFS = Intake::powerDBFS(candidate.power);
            request.sound = report.sound.rawValue() + "-rejected";
            request.confidence = candidate.confidence;
            shared->worker->capture(std::move(request));
        }
        onMain(shared->controller, [report, at, model, generation = shared->generation](BurlixController& c) {
            if (c.isFreshNativeReport(generation, model, at)) c.handleRoviroSoundCandidate(report, at);
        });
    };
}

void BurlixController::handleRoviroSoundCandidate(const RoviroSoundCandidate& report, double detectedAt) {
    const RoviroSound& sound = report.sound;
    const CluckCandidate& candidate = report.candidate;
    WatchSection section(collaborators_.detection.watch, [&sound] { return "soundCandidate " + sound.rawValue(); });
    if (!sound.usesRecognitionSettings() && sound != RoviroSound::pop) return;
    if (!roviroSoundVisibleForPlot || *roviroSoundVisibleForPlot != sound) return;
    const std::vector<RoviroSound> modelSounds = ModelChoice::sounds(*roviroModel);
    if (std::find(modelSounds.begin(), modelSounds.end(), sound) == modelSounds.end()) return;
    if (!isRecognizing(sound)) return;
    if (isNativeRoviroUnavailable) return;
    const bool continuous = sound.isContinuous();
    if (candidate.rejectionReasons.isEmpty() && !(candidate.isOngoing && continuous)) return;
    const float confidence = candidate.confidence;
    if (!std::isfinite(confidence) || confidence > 1 || confidence < (continuous ? 0.0f : 0.5f)) return;
    const float power = candidate.power;
    if (!std::isfinite(power) || (continuous ? power < 0 : !(power > 15))) return;
    if (!std::isfinite(detectedAt) || detectedAt < roviroModelChangedAt) return;
    const auto cleared = roviroSoundPlotsClearedAt.find(sound);
    if (cleared != roviroSoundPlotsClearedAt.end() && detectedAt < cleared->second) return;

    roviroSoundHistory(sound).append(confidence, power, detectedAt, candidate.rejectionReasons, std::nullopt,
                                     candidate.isOngoing);
}

// --- samples, quiet hits, blocked near misses and speech dropouts ---

std::function<void(const std::string&, const HarvestInfo&, double, RoviroModelChoice)> Intake::makeBackgroundIntake(
    const NativeReportsWiring& wiring) {
    auto shared = std::make_shared<const NativeReportsWiring>(wiring);
    return [shared](const std::string& label, const HarvestInfo& harvest, double at, RoviroModelChoice model) {
        if (playingNow(*shared->clock)) return;
        const double duration = harvest.durationSeconds.value_or(0);
        if (PlaybackGuard::snapshot().overlaps(at - harvestLead, at + duration + harvestTail)) return;
        ClipRequest request = sampleRequest(shared, model, at);
        request.detectorName = "native-roviro-" + label;
        request.powerDBFS = Intake::powerDBFS(harvest.power);
        request.sound = label;
        request.confidence = harvest.confidence;
        request.heldDuration = std::min(harvestCap(shared), duration) + harvestTail;
        request.harvest = harvest;
        request.onCompletion = namingSounds(shared, label == "speech-sample");
        shared->worker->capture(std::move(request));
    };
}

std::function<void(const QuietHit&, double, RoviroModelChoice)> Intake::makeQuietHitIntake(const NativeReportsWiring& wiring) {
    auto shared = std::make_shared<const NativeReportsWiring>(wiring);
    return [shared](const QuietHit& hit, double at, RoviroModelChoice model) {
        if (playingNow(*shared->clock)) return;
        if (PlaybackGuard::snapshot().overlaps(at - harvestLead, at + hit.durationSeconds + harvestTail)) return;
        ClipRequest request = sampleRequest(shared, model, at);
        request.detectorName = "native-roviro-quiet";
        request.powerDBFS = Intake::powerDBFS(hit.power);
        request.sound = std::string(QuietBoost::sound);
        request.confidence = hit.score;
        request.heldDuration = std::min(hit.durationSeconds, harvestCap(shared)) + harvestTail;
        request.harvest = hit.harvestInfo();
        request.onCompletion = namingSounds(shared, false);
        shared->worker->capture(std::move(request));
    };
}

std::function<void(const RoviroBlockedNearMiss&, double, RoviroModelChoice)> Intake::makeBlockedNearMissIntake(
    const NativeReportsWiring& wiring) {
    auto shared = std::make_shared<const NativeReportsWiring>(wiring);
    return [shared](const RoviroBlockedNearMiss& nearMiss, double at, RoviroModelChoice model) {
        if (playingNow(*shared->clock)) return;
        const Uuid detectionID = Uuid::random();
        std::optional<Uuid> mark;
        if (shared->marks) mark = shared->marks->note(nearMiss.sound.rawValue(), DropoutMarks::Kind::blocked, at, detectionID);
        const auto reportMark = [marks = shared->marks, mark](std::optional<std::filesystem::path> sidecar) {
            if (marks && mark) marks->saved(*mark, std::move(sidecar));
        };
        const BlockedCaptureCategory category = nearMiss.category();
        if (!shared->blockedThrottle->limit.allow({nearMiss.sound, category}, at)) {
            reportMark(std::nullopt);
            return;
        }
        ClipRequest request = sampleRequest(shared, model, at);
        request.detectorName = "native-roviro-blocked: " + std::string(rawValue(category)) + " (" +
                               nearMiss.blocker.rawValue() + ")";
        request.powerDBFS = Intake::powerDBFS(nearMiss.power);
        request.sound = nearMiss.sound.rawValue() + "-blocked";
        request.detectionID = detectionID;
        request.confidence = nearMiss.confidence;
        request.blocked = BlockedCaptureInfo::fromNearMiss(nearMiss);
        request.onCompletion = [reportMark](const SavedPop* clip) {
            reportMark(clip != nullptr ? std::optional(clip->metadataURL) : std::nullopt);
        };
        shared->worker->capture(std::move(request));
    };
}

std::function<void(const RoviroSpeechDropout&, double, RoviroModelChoice)> Intake::makeSpeechDropoutIntake(
    const NativeReportsWiring& wiring) {
    auto shared = std::make_shared<const NativeReportsWiring>(wiring);
    return [shared](const RoviroSpeechDropout& dropout, double at, RoviroModelChoice model) {
        const Clock& clock = *shared->clock;
        if (playingNow(clock)) return;
        bool wanted = false;
        if (shared->captureSpeechDropout && shared->captureSpeechDropout() && shared->speechDropoutLimit) {
            const double stored = shared->speechDropoutSpacing ? shared->speechDropoutSpacing() : 0;
            wanted = shared->speechDropoutLimit->allow(0, at, stored > 0 ? stored : defaultDropoutSpacing);
        }
        const std::int64_t middle = (dropout.gapStartFrame + dropout.gapEndFrame) / 2;
        const double gapStart = at - static_cast<double>(middle - dropout.gapStartFrame) * frameSeconds;
        const double gapEnd = at + static_cast<double>(dropout.gapEndFrame - middle) * frameSeconds;
        if (shared->marks) shared->marks->dropout(dropout, gapStart, gapEnd, Intake::wallDate(at, clock), wanted);
        if (!wanted) return;
        ClipRequest request = sampleRequest(shared, model, at);
        request.detectorName = "native-roviro-speech-dropout";
        request.powerDBFS = Intake::powerDBFS(dropout.meanPower);
        request.sound = "speech-dropout";
        request.confidence = dropout.speechProbability;
        request.dropout = SpeechDropoutInfo(dropout);
        shared->worker->capture(std::move(request));
    };
}

// --- activity, blocker spans and partner reports ---

std::function<void(const RoviroSoundActivity&, double, RoviroModelChoice)> Intake::makeSoundActivityIntake(
    const NativeReportsWiring& wiring) {
    return [controller = wiring.controller, generation = wiring.generation](const RoviroSoundActivity& activity,
                                                                             double at, RoviroModelChoice model) {
        onMain(controller, [activity, at, model, generation](BurlixController& c) {
            // The model is the handler's to judge: an end reported for the previous model still counts.
            if (c.audioCaptureGeneration == generation) c.handleRoviroSoundActivity(activity, at, model);
        });
    };
}

std::function<void(const RoviroBlockerSpan&, double, double, RoviroModelChoice)> Intake::makeBlockerSpanIntake(
    const NativeReportsWiring& wiring) {
    return [controller = wiring.controller, generation = wiring.generation](const RoviroBlockerSpan& span, double start,
                                                                             double end, RoviroModelChoice model) {
        onMain(controller, [span, start, end, model, generation](BurlixController& c) {
            if (c.audioCaptureGeneration == generation && *c.roviroModel == model) c.recordBlockerSpan(span, start, end);
        });
    };
}

void BurlixController::recordBlockerSpan(const RoviroBlockerSpan& span, double startAt, double endAt) {
    const double spanSeconds = endAt - startAt;
    // One frame at least; a span whose end lies before its start (or is not a number) is one frame.
    const double duration = (spanSeconds > 0 ? spanSeconds : 0.0) + frameSeconds;
    BlockerSpanLog::Entry entry;
    entry.sound = span.sound;
    entry.startedAt = dateOf(startAt);
    entry.duration = duration;
    entry.evidenceFrames = span.evidenceFrames;
    entry.peakConfidence = span.peakConfidence;
    entry.peakPower = span.peakPower;
    blockerLog.append(std::move(entry));
    roviroLog().notice(fmt::format("Blocker sound={} duration={:.3f}s evidence={} peak={:.2f} power={:.0f}",
                                   span.sound.rawValue(), duration, span.evidenceFrames, span.peakConfidence,
                                   span.peakPower));
}

std::function<void(const PartnerLookback::Report&, double, RoviroModelChoice)> Intake::makePartnerReportIntake(
    const NativeReportsWiring& wiring) {
    return [controller = wiring.controller, generation = wiring.generation, barrier = wiring.barrier](
               const PartnerLookback::Report& report, double at, RoviroModelChoice model) {
        const std::int64_t number = barrier->take();
        MainActor::async([controller, generation, barrier, number, report, at, model] {
            if (auto c = controller.lock()) {
                if (c->audioCaptureGeneration == generation && *c->roviroModel == model) {
                    c->handlePartnerReport(report, at, generation, model);
                }
            }
            // Handed back on every path, so the barrier never stalls on a dropped report.
            barrier->noteHandled(number);
        });
    };
}

// --- saved clips ---

std::function<void(const SavedPop&)> Intake::makeSavedClipIntake(std::weak_ptr<BurlixController> controller,
                                                                 std::function<void(const SavedPop&)> transcribe) {
    return [controller = std::move(controller), transcribe = std::move(transcribe)](const SavedPop& clip) {
        if (transcribe) transcribe(clip);
        onMain(controller, [](BurlixController& c) { c.savedCount.set(*c.savedCount + 1); });
    };
}

}  // namespace burlix
