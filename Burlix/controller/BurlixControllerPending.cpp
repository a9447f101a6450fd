// Operations that the controller's effects call and that later work builds: capture,
// detection handling, the shadow comparison, the model speech gate, live model settings, the
// speech light, the held-sound cue and the hiss telemetry. Each does nothing here until the
// work that owns it moves it out of this file.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

// Until the shadow and gate needs join it, the live model is needed for Roviro pops alone.
bool BurlixController::needsNativeRoviroModel() const { return *isRoviroEnabled; }
void BurlixController::updateNativeRoviroModel(bool, bool) {}
void BurlixController::refreshShadow() {}
void BurlixController::refreshLiveCompounds(bool) {}
void BurlixController::applyRoviroGate(bool) {}
void BurlixController::handActiveSoundSettingsToWorker() {}
void BurlixController::resetSoundSequence(const RoviroSound&) {}
std::vector<RoviroSound> BurlixController::soundsWithSequences() const { return {}; }
void BurlixController::clearInsertSendState() {}
void BurlixController::applyActiveModelSettings(bool) {}
void BurlixController::updateSpeechLight(bool) {}
void BurlixController::updateHeldVisual() {}
void BurlixController::clearHissTelemetry() {}
void BurlixController::powerScaleAndHarvestSync() {}
// Until per-sound settings land: the stored entry, else the sound's built-in settings.
RoviroSoundSettings BurlixController::settingsFor(const RoviroSound& sound) const {
    auto found = roviroSoundSettings->find(sound);
    return found != roviroSoundSettings->end() ? found->second : RoviroSoundSettings::defaults(sound);
}

// Until the recogniser intake lands, a capture's reports reach nobody; the native worker still
// needs a detection handler to run.
TemplateAudioWorker::Callbacks templateIntakeCallbacks(const CaptureWiring&) { return {}; }
NativeRoviroProcessingWorker::Callbacks nativeIntakeCallbacks(const CaptureWiring&) {
    NativeRoviroProcessingWorker::Callbacks callbacks;
    callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
    return callbacks;
}

}  // namespace burlix
