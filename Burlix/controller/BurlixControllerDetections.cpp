// Detection handling: the ordered checks every recognised sound but the pop passes before it
// counts. The first check that refuses a detection decides its card disposition, record, status
// line and clip release; a detection that passes them all is finished, or left to the partner
// path for horse-call doubles under the live partner rule.
#include <cmath>

#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// Horse calls are kept this long (seconds) behind the newest one.
constexpr double partnerKeepSeconds = 30;

// Runs `completion` when the scope ends, after the watch section it was declared before.
struct CompletionAtExit {
    std::function<void()> completion;
    ~CompletionAtExit() {
        if (completion) completion();
    }
};

bool validConfidence(float value) { return std::isfinite(value) && value >= 0 && value <= 1; }

}  // namespace

void BurlixController::handleRoviroSound(const RoviroSound& sound, float confidence, float power, double detectedAt,
                                         RoviroModelChoice model, const RoviroSoundMap<double>& blockerAges,
                                         std::optional<double> compoundCompletionAt, bool echoChecked,
                                         std::function<void()> completion) {
    const double t = detectedAt;
    const DetectionServices& services = collaborators_.detection;

    // 1. The computer's own output may have made the sound: ask the echo guard first.
    if (!echoChecked && services.outputEcho != nullptr && services.outputEcho->isActive(t)) {
        std::weak_ptr<BurlixController> weak = weak_from_this();
        services.outputEcho->check(
            sound.rawValue(), t,
            [weak, sound, confidence, power, t, model, blockerAges, compoundCompletionAt,
             completion = std::move(completion)](bool ignore) mutable {
                MainActor::async([weak, sound, confidence, power, t, model, blockerAges = std::move(blockerAges),
                                  compoundCompletionAt, ignore, completion = std::move(completion)]() mutable {
                    if (!ignore) {
                        if (auto controller = weak.lock()) {
                            controller->handleRoviroSound(sound, confidence, power, t, model, blockerAges,
                                                          compoundCompletionAt, true, {});
                        }
                    }
                    if (completion) completion();
                });
            });
        return;
    }

    // 2. The rest runs inside a watch section; the completion runs after it has ended.
    CompletionAtExit completeAfterwards{std::move(completion)};
    WatchSection section(services.watch, [&sound] { return "handleRoviroSound " + sound.rawValue(); });

    const RoviroSoundSettings settings = settingsFor(sound);
    const bool continuous = sound.isContinuous();
    const auto release = [&] {
        if (!continuous) releaseSequenceClips(sound, {t});
    };
    const bool history = settings.enabled && sound.usesRecognitionSettings() && !sound.isBlockerOnly();
    const std::string& name = sound.rawValue();

    // 3. Model.
    if (model != *roviroModel || !sound.usesRecognitionSettings()) {
        cardDisposition(name, t, false, "diagnostic sound or model changed");
        release();
        return;
    }

    // 4. Validity. −0 passes both lower bounds.
    const bool valid = isRecognizing(sound) && std::isfinite(t) && !isNativeRoviroUnavailable &&
                       t >= roviroModelChangedAt && validConfidence(confidence) && std::isfinite(power) && power >= 0;
    if (!valid) {
        cardDisposition(name, t, false, "sound inactive");
        recordDetection(name, confidence, power, t, model, "inactive",
                        "sound off, model unavailable or switching, or invalid values", false, blockerAges);
        release();
        return;
    }

    // 5. Speech heard by the dictation application.
    if (usesSilero(speechGateFor(sound)) && effectiveBlockers(sound).contains(RoviroSound::speech) &&
        services.speechActivity != nullptr &&
        services.speechActivity->shouldGateSpeech(t, settings.blockDuration(RoviroSound::speech))) {
        handleRoviroSoundCandidate({sound, {confidence, power, 0, CluckRejectionReasons::speech, false}}, t);
        liveSounds.recordDetection(sound, t, RoviroLiveDetection::Outcome::blocked);
        setSoundStatus(sound, sound.title() + " · blocked by Quennivar speech", statusNow());
        cardDisposition(name, t, false, "speech (Silero)");
        recordDetection(name, confidence, power, t, model, "blocked", "speech (Silero)", history, blockerAges);
        release();
        return;
    }

    // 6. Cutoffs; a compound completion is never refused here. Out-of-range thresholds refuse.
    if (!compoundCompletionAt) {
        const bool confidenceFlag = !validConfidence(settings.confidence) || confidence < settings.confidence;
        const bool powerFlag = !std::isfinite(settings.power) || settings.power < 0 || power < settings.power;
        if (confidenceFlag || powerFlag) {
            CluckRejectionReasons reasons;
            if (confidenceFlag) reasons = reasons | CluckRejectionReasons::confidence;
            if (powerFlag) reasons = reasons | CluckRejectionReasons::power;
            handleRoviroSoundCandidate({sound, {confidence, power, 0, reasons, false}}, t);
            cardDisposition(name, t, false, "below cutoff");
            std::string reason = "below ";
            if (confidenceFlag) reason += "confidence";
            if (confidenceFlag && powerFlag) reason += " and ";
            if (powerFlag) reason += "power";
            reason += " cutoff";
            recordDetection(name, confidence, power, t, model, "rejected", reason, false, blockerAges);
            release();
            return;
        }
    }

    // 7. The Roviro recorder.
    RecorderActivity& recorder = recorderActivity();
    bool recording = false;
    {
        std::lock_guard guard(recorder.lock);
        recording = recorder.state.active;
    }
    if (recording) {
        setSoundStatus(sound, sound.title() + " · paused while the Roviro recorder records", statusNow());
        recordDetection(name, confidence, power, t, model, "paused", "Roviro recorder recording", history, blockerAges);
        cardDisposition(name, t, false, "Roviro recorder recording");
        release();
        return;
    }

    // 8. Horse-call doubles look at playback first.
    const bool horseDouble = sound == RoviroSound::horseCall && settings.requiredCalls == 2;
    if (horseDouble) synchronizePartnerPlayback();

    // 9. A single call counts at once.
    if (settings.requiredCalls < 2) {
        finishCountedRoviroSound(sound, confidence, power, t, model, blockerAges, SoundSequence::Result::complete(), true,
                                 std::nullopt, std::nullopt, compoundCompletionAt, std::nullopt);
        release();
        return;
    }

    // 10. Count the call.
    const double cooldown = continuous ? settings.restartCooldownSeconds : settings.repeatCooldownSeconds;
    SoundSequence& sequence = soundSequences[sound];
    const SoundSequence::Result result = sequence.accept(t, settings, cooldown);

    // 11. Horse-call doubles: the partner path's lists and the baseline rule's bookkeeping.
    if (horseDouble) {
        const PlaybackGuard::State state = partnerPlaybackState ? partnerPlaybackState() : PlaybackGuard::snapshot();
        const bool handOver = t >= partnerPlaybackFloor && !state.isPlaying(t) && !recorder.isActive(t) &&
                              !state.isPlaying(currentUptime()) && !partnerCalls.contains(t);
        if (handOver) {
            countedCallTimes.push_back(t);
            partnerCalls[t] = PartnerCall{confidence, power, model, blockerAges};
            notePartnerSequenceCall(t);
            schedulePartnerAdvance(t, t + 2 * partnerLookbackSettings->maxSeparationMs / 1000 + 0.005);
        }
        switch (result.kind) {
            case SoundSequence::Result::Kind::complete:
                completedCallTimes.insert(completedCallTimes.end(), baselinePendingCalls.begin(), baselinePendingCalls.end());
                completedCallTimes.push_back(t);
                baselinePendingCalls.clear();
                break;
            case SoundSequence::Result::Kind::progress:
                if (result.count == 1) {
                    baselinePendingCalls = {t};
                } else {
                    baselinePendingCalls.push_back(t);
                }
                break;
            case SoundSequence::Result::Kind::ignored:
                break;
        }
        // A call exactly 30 s old stays.
        const double horizon = t - partnerKeepSeconds;
        std::erase_if(countedCallTimes, [horizon](double time) { return time < horizon; });
        std::erase_if(completedCallTimes, [horizon](double time) { return time < horizon; });
        partnerCalls.erase(partnerCalls.begin(), partnerCalls.lower_bound(horizon));
        handledPartnerCalls.erase(handledPartnerCalls.begin(), handledPartnerCalls.lower_bound(horizon));
        pendingPartnerNotes.erase(pendingPartnerNotes.begin(), pendingPartnerNotes.lower_bound(horizon));
        if (*partnerLookbackLive) {
            if (!partnerCalls.contains(t)) release();
            return;
        }
    }

    // 12. The repeat cooldown.
    if (result.kind == SoundSequence::Result::Kind::ignored) {
        recordDetection(name, confidence, power, t, model, "ignored", "repeat cooldown", history, blockerAges);
        cardDisposition(name, t, false, "repeat cooldown");
        release();
        return;
    }

    // 13. Counted: the clip stays held until the sequence completes or is given up.
    showCallTimer(sound, sequence.lastSpan, sequence.lastMiss, settings);
    finishCountedRoviroSound(sound, confidence, power, t, model, blockerAges, result, true, std::nullopt, std::nullopt,
                             compoundCompletionAt, std::nullopt);
}

}  // namespace burlix
