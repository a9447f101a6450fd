// Capture supervision: the watchdog that restarts a silent or missing capture, the reconcile
// that follows the default device and the device's rate, the failure report and the return of
// the switches after a shutdown that did not end in quitting.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

constexpr double watchdogPeriodSeconds = 2.0;
constexpr double silenceSeconds = 4.0;        // more than this without audio is silence
constexpr double restartSpacingSeconds = 10.0;
constexpr double retrySpacingSeconds = 4.0;   // without a capture
constexpr double reconcileDelaySeconds = 0.25;

}  // namespace

void BurlixController::startCaptureWatchdog() {
    if (captureWatchdog_) return;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    captureWatchdog_ = std::make_unique<Timer>(MainActor::executor(), watchdogPeriodSeconds, watchdogPeriodSeconds,
                                               [weak] {
                                                   if (auto controller = weak.lock()) controller->runWatchdogTick();
                                               });
}

void BurlixController::runWatchdogTick() {
    if (isShuttingDown || !hasStarted) return;
    const double now = uptime();
    if (audioCapture_) {
        const double silence = now - audioCallbackTelemetry_->lastCallback();
        if (silence > silenceSeconds && now - lastWatchdogRestart > restartSpacingSeconds) {
            lastWatchdogRestart = now;
            Log::line(fmt::format("Capture watchdog: no audio for {:.1f} s from {}; restarting capture", silence,
                                  *currentInputName));
            status.set("Microphone went quiet; restarting…");
            startCapture();
        }
        return;
    }
    if (now - lastWatchdogRestart >= retrySpacingSeconds &&
        collaborators_.permissions->microphone() == ControllerPermissions::Microphone::authorized) {
        lastWatchdogRestart = now;
        Log::line("Capture watchdog: capture isn't running; retrying");
        startCapture();
    }
}

void BurlixController::defaultInputDeviceChanged() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->hardware == nullptr) return;
    auto device = CoreAudioInputCapture::defaultInputDevice(*listening->hardware);
    defaultInputName.set(device ? inputDisplayName(describeInputDevice(*device, *listening->hardware).name) : "none");
    scheduleCaptureReconcile();
}

void BurlixController::soundServerConnectionChanged() {
    if (isShuttingDown || !hasStarted) return;
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->hardware == nullptr) return;
    // The notice says only that the connection changed, and notices of a quick restart may
    // arrive together: what the server answers now decides.
    if (!listening->hardware->defaultInputDevice()) {
        if (soundServerAway_) return;
        soundServerAway_ = true;
        (void)stopCapture(false);
        audioCaptureFailed("Sound server went away; listening resumes as soon as it answers");
        return;
    }
    const bool wasAway = std::exchange(soundServerAway_, false);
    if (!wasAway && audioCapture_ && audioCapture_->isRunning()) return;
    Log::line("Sound server answers again; restarting capture");
    status.set("Sound server is back; restarting…");
    startAudioCapture();
}

void BurlixController::scheduleCaptureReconcile() {
    if (microphoneChangeTask_) MainActor::executor()->cancel(*microphoneChangeTask_);
    const std::uint64_t token = ++microphoneChangeToken_;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    microphoneChangeTask_ = MainActor::asyncAfter(reconcileDelaySeconds, [weak, token] {
        auto controller = weak.lock();
        // A newer reconcile replaced this one.
        if (!controller || controller->microphoneChangeToken_ != token) return;
        controller->microphoneChangeTask_.reset();
        if (controller->isShuttingDown) return;
        controller->reconcileCapture();
    });
}

void BurlixController::reconcileCapture() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->hardware == nullptr) return;
    if (!audioCapture_) {
        Log::line("Microphone check: capture isn't running; retrying");
        startAudioCapture();
        return;
    }
    audio::AudioHardware& hardware = *listening->hardware;
    std::optional<audio::DeviceID> wanted = CoreAudioInputCapture::device(*inputDeviceUID, hardware);
    if (!wanted) {
        if (auto fallback = CoreAudioInputCapture::defaultInputDevice(hardware)) wanted = *fallback;
    }
    const audio::DeviceID captured = audioCapture_->deviceID();
    const double capturedRate = audioCapture_->sampleRate();
    auto format = CoreAudioInputCapture::inputStreamFormat(captured, hardware);

    std::optional<std::string> reason;
    std::string statusText;
    if (wanted && *wanted != captured) {
        reason = "default input device changed";
        statusText = "Switching microphone…";
    } else if (!format) {
        reason = "capture device unavailable";
        statusText = "Switching microphone…";
    } else if (!(format->sampleRate == capturedRate)) {  // a NaN rate counts as changed
        reason = fmt::format("input sample rate changed {:.0f} → {:.0f} Hz", capturedRate, format->sampleRate);
        statusText = "Microphone changed rate…";
    }
    Log::line(fmt::format("Microphone check: wanted {}, capturing {} at {:.0f} Hz (now {}) → {}",
                          wanted ? std::to_string(*wanted) : std::string("none"), captured, capturedRate,
                          format ? fmt::format("{:.0f} Hz", format->sampleRate) : std::string("unreadable"),
                          reason.value_or("no restart")));
    if (!reason) return;
    Log::line("Restarting capture: " + *reason);
    status.set(statusText);
    startCapture();
}

void BurlixController::audioCaptureFailed(const std::string& reason) {
    Log::line("Audio capture failed: " + reason);
    resetSoundSequences();
    isListening.set(false);
    status.set(reason);
}

void BurlixController::resumeAfterCancelledQuit() {
    if (!isShuttingDown || !modesBeforeShutdown) return;
    const ModesBeforeShutdown modes = *modesBeforeShutdown;
    isShuttingDown = false;
    shutdownJobs.clear();
    modesBeforeShutdown.reset();
    isEnabled.set(modes.native);
    syncSpeechFramesPower();
    isRoviroEnabled.set(modes.roviro);
    isHissEnabled.set(modes.hiss);
    isHissScrollEnabled.set(modes.scroll);
    collaborators_.popSourcePolicy->setNativeEnabled(*isEnabled);
    collaborators_.popSourcePolicy->setRoviroEnabled(*isRoviroEnabled && !isNativeRoviroUnavailable);
    configureEventSuppression();
    // The shutdown ended the catalogue and slot-recovery subscriptions.
    observeModelCatalog();
}

}  // namespace burlix
