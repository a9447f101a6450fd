// The recogniser switches and the audio settings beside them. Each operation compares with the
// current value first and, when nothing would change, stores nothing, says nothing and tells no
// worker.
#include <fmt/printf.h>

#include <cmath>
#include <system_error>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

void BurlixController::setRoviroEnabled(bool on) {
    if (on == *isRoviroEnabled) return;
    collaborators_.eventBridge->resetSequence();
    const bool wasNeeded = needsNativeRoviroModel();
    isRoviroEnabled.set(on);
    nativeRoviroConfidence.set(std::nullopt);
    (void)defaults().set("roviroEnabled", on);
    if (!on) {
        collaborators_.popSourcePolicy->setRoviroEnabled(false);
        updateNativeRoviroModel(wasNeeded, false);
    } else {
        // A model that cannot be made ready keeps its pops from acting.
        collaborators_.popSourcePolicy->setRoviroEnabled(!isNativeRoviroUnavailable);
        if (*isPopRunawayStopped) completePopRunawayRearm();
        updateNativeRoviroModel(wasNeeded, true);
        promptForNativeRoviroClickPermissionIfNeeded();
    }
    updateStatus();
}

std::string BurlixController::roviroPopStatus() const {
    if (*isPopRunawayStopped) return "Roviro pops paused by pop safety";
    const bool popIsTuned = *roviroSoundPausedForTuning == RoviroSound::pop;
    if (!*isRoviroEnabled && popIsTuned && !isNativeRoviroUnavailable) return "Testing Roviro pops · clicks off";
    if (*isRoviroEnabled && isNativeRoviroListening && !collaborators_.permissions->isTrusted(false)) {
        return std::string(ControllerPermissions::cannotRoviroClick);
    }
    if (!*isRoviroEnabled && !isNativeRoviroUnavailable) return "Roviro pops disabled";
    return *nativeRoviroStatus;
}

void BurlixController::setEnabled(bool on) {
    if (on == *isEnabled) return;
    if (on && !collaborators_.permissions->isTrusted(false)) {
        // Clicks could not be posted: ask, say so, and leave the switch off and unstored.
        (void)collaborators_.permissions->isTrusted(true);
        status.set(std::string(ControllerPermissions::cannotClick));
        return;
    }
    isEnabled.set(on);
    (void)defaults().set("korvathRecognizerEnabled", on);
    collaborators_.popSourcePolicy->setNativeEnabled(on);
    collaborators_.captureWorker->setNativeDetectionEnabled(on);
    updateStatus();
    if (!isCapturing) startAudioCapture();
}

void BurlixController::setHissEnabled(bool on) {
    if (on == *isHissEnabled) return;
    resetHissSequenceAsOfNow();
    isHissEnabled.set(on);
    (void)defaults().set("korvathHissRecognizerEnabled", on);
    const bool lightEnabled = *isHissEnabled && *isHissExtendEnabled;
    collaborators_.hissLight->setEnabled(lightEnabled);
    if (!lightEnabled) collaborators_.hissLight->hide();
    collaborators_.captureWorker->setHissDetectionEnabled(on);
    if (!on) {
        setHissScrollEnabled(false);
        clearHissTelemetry();
    }
    if (!isCapturing) startAudioCapture();
}

void BurlixController::setHissScrollEnabled(bool on) {
    if (on == *isHissScrollEnabled) return;
    if (on) {
        if (!collaborators_.permissions->isTrusted(false)) {
            (void)collaborators_.permissions->isTrusted(true);
            status.set(std::string(ControllerPermissions::cannotScroll));
            return;
        }
        if (!*isHissEnabled) setHissEnabled(true);
    }
    isHissScrollEnabled.set(on);
    (void)defaults().set("hissScrollEnabled", on);
    collaborators_.hissScrollEmitter->reset();
}

void BurlixController::setHissExtendEnabled(bool on) {
    if (on == *isHissExtendEnabled) return;
    if (on && !*isHissEnabled) setHissEnabled(true);
    isHissExtendEnabled.set(on);
    hissExtendBanked = 0;
    (void)defaults().set("hissExtendsQuennivar", on);
    const bool lightEnabled = *isHissEnabled && *isHissExtendEnabled;
    collaborators_.hissLight->setEnabled(lightEnabled);
    if (!lightEnabled) collaborators_.hissLight->hide();
}

void BurlixController::clearHissTelemetry() { hissTelemetry.reset(); }

void BurlixController::setHissVisualizationEnabled(bool on) {
    (void)defaults().set("hissVisualizationEnabled", on);
    hissTelemetry.setVisualizationEnabled(on);
}

void BurlixController::setHissViewVisible(bool visible) {
    if (visible == hissTelemetry.isViewVisible()) return;
    hissTelemetry.setViewVisible(visible);
    // A view that opens shows the history it missed while hidden.
    if (visible && *hissTelemetry.isVisualizationEnabled && hissTelemetry.hasLatestFrame()) hissTelemetry.publish(true);
}

void BurlixController::setAudioBufferSize(AudioBufferSize size) {
    if (size == *audioBufferSize) return;
    audioBufferSize.set(size);
    (void)defaults().set("audioBufferFrames", frameCount(size));
    timingTracker_.reset();
    // The tracker the running recognisers pair their pops in starts afresh as well.
    if (ListeningServices* listening = collaborators_.listening;
        listening != nullptr && listening->intake != nullptr && listening->intake->timingTracker)
        listening->intake->timingTracker->reset();
    recognizerTimingSummary.set(RecognizerTimingSummary{});
    // A stopped capture takes the new size when it next starts.
    if (!isCapturing) return;
    status.set("Restarting microphone…");
    startCapture();
}

std::string BurlixController::actualAudioCallbackText() const {
    const auto& frames = *actualAudioCallbackFrames;
    const auto& rate = *audioInputSampleRate;
    if (!frames || !rate || !(*rate > 0) || !std::isfinite(*rate)) return "Actual —";
    return fmt::sprintf("%d / %.1f ms", *frames, static_cast<double>(*frames) / *rate * 1000.0);
}

void BurlixController::revealRecordings() {
    std::error_code ignored;
    // A folder that cannot be made is still asked for: the file manager says what it finds.
    std::filesystem::create_directories(recordingsURL_, ignored);
    collaborators_.revealInFileManager({recordingsURL_});
}

}  // namespace burlix
