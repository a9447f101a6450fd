// The status line and the small operations that change it: capture start behind the
// microphone permission, the runaway stop and its rearm, the hiss scroll failure, the click
// permission prompt and the reset of counted sound sequences.
#include <algorithm>
#include <limits>

#include "Burlix/controller/BurlixController.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

void BurlixController::updateStatus() {
    // The line describes listening; before capture runs it keeps what start-up wrote.
    if (!*isListening) return;
    if (*isPopRunawayStopped) {
        status.set(*isEnabled ? "Roviro pops paused — Korvath pop recognition remains active"
                              : "Roviro pops paused — resume Roviro pops or enable Korvath for clicks");
    } else if (*isRoviroEnabled && isNativeRoviroListening && !collaborators_.permissions->isTrusted(false)) {
        status.set(std::string(ControllerPermissions::cannotClick));
    } else if (*isEnabled && *isRoviroEnabled) {
        status.set("Recording all pops — first recognizer clicks");
    } else if (*isEnabled) {
        status.set("Recording all pops — Korvath-only clicks");
    } else if (*isRoviroEnabled && isNativeRoviroListening) {
        status.set("Recording all pops — native Roviro clicks");
    } else {
        status.set("Native pop clicks off — external events only");
    }
}

void BurlixController::startAudioCapture() {
    if (!hasStarted) return;
    using Microphone = ControllerPermissions::Microphone;
    switch (collaborators_.permissions->microphone()) {
        case Microphone::authorized:
            startCapture();
            return;
        case Microphone::denied:
        case Microphone::restricted:
            audioCaptureFailed("Microphone permission denied");
            return;
        case Microphone::notDetermined: {
            status.set("Waiting for microphone permission…");
            std::weak_ptr<BurlixController> weak = weak_from_this();
            collaborators_.permissions->requestMicrophone([weak](bool granted) {
                // The answer comes on a thread of the system's choosing.
                MainActor::async([weak, granted] {
                    auto controller = weak.lock();
                    if (!controller) return;
                    if (granted) {
                        controller->startCapture();
                    } else {
                        controller->audioCaptureFailed("Microphone permission denied");
                    }
                });
            });
            return;
        }
        case Microphone::unavailable:
            break;
    }
    audioCaptureFailed("Microphone unavailable");
}

void BurlixController::handlePopRunawayStop(PopEventSource source) {
    if (*isPopRunawayStopped) return;  // the stop latches once: one alert
    const bool wasNeeded = needsNativeRoviroModel();
    isPopRunawayStopped.set(true);
    roviroEnabledBeforeRunaway = *isRoviroEnabled;
    // The stored switch stays as the user left it; only the live one goes off.
    isRoviroEnabled.set(false);
    nativeRoviroConfidence.set(std::nullopt);
    collaborators_.popSourcePolicy->setRoviroEnabled(false);
    updateNativeRoviroModel(wasNeeded, false);
    updateStatus();
    const std::string sourceName(burlix::rawValue(source));
    // Said on the console too, whatever the alert manages to show.
    Log::line("Roviro pops paused after too many pops (" + sourceName +
              "); they stay paused until Roviro pops are resumed");
    collaborators_.runawayAlert->show("Burlix paused Roviro pops after too many pops (" + sourceName +
                                      "). Other recognizers remain available.");
}

void BurlixController::completePopRunawayRearm() {
    collaborators_.eventBridge->resetRunawayProtection();
    isPopRunawayStopped.set(false);
    roviroEnabledBeforeRunaway.reset();
    collaborators_.popSourcePolicy->setEmergencyStopped(false);
    updateStatus();
}

void BurlixController::hissScrollFailed() {
    isHissScrollEnabled.set(false);
    (void)defaults().set("hissScrollEnabled", false);
    collaborators_.hissScrollEmitter->reset();
    status.set(std::string(ControllerPermissions::cannotScroll));
}

void BurlixController::promptForNativeRoviroClickPermissionIfNeeded() {
    if (!hasStarted || !*isRoviroEnabled || !isNativeRoviroListening) return;
    if (collaborators_.permissions->isTrusted(false)) return;
    (void)collaborators_.permissions->isTrusted(true);
    status.set(std::string(ControllerPermissions::cannotClick));
}

void BurlixController::resetSoundSequences() {
    clearInsertSendState();
    for (const RoviroSound& sound : soundsWithSequences()) resetSoundSequence(sound);
    resetHissSequenceAsOfNow();
    collaborators_.eventBridge->resetSequence();
}

void BurlixController::clearInsertSendState() {
    if (ActionPerformer* performer = collaborators_.detection.performer) performer->forgetAll();
}

void BurlixController::resetHissSequenceAsOfNow() {
    hissSequence_.calls.clear();
    hissSequence_.blockedUntil = -std::numeric_limits<double>::infinity();
    // Reports older than now no longer count.
    hissSequence_.lastStart = std::max(hissSequence_.lastStart, collaborators_.uptime());
    hissSequence_.isActive = false;
}

void BurlixController::recordModelSettings(std::string line) {
    static const Log log(std::string(Bundle::identifier), "RoviroModel");
    log.notice(line);
    modelSettingsLog_.push_back(std::move(line));
    while (modelSettingsLog_.size() > modelSettingsLogCapacity) modelSettingsLog_.pop_front();
}

}  // namespace burlix
