// Operations that the controller's effects call and that later work builds: capture,
// detection handling, the shadow comparison, the model speech gate, live model settings, the
// speech light, the held-sound cue, the shadow scoreboard, live model switching, the sibling
// microphones and the stored per-sound settings' migrations. Each does nothing here until the
// work that owns it moves it out of this file.
#include "Burlix/controller/BurlixController.h"

namespace burlix {

void BurlixController::startCapture() {}
void BurlixController::audioCaptureFailed(const std::string&) {}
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
void BurlixController::powerScaleAndHarvestSync() {}
// Until the model speech gate lands, the subscription is only published.
void BurlixController::setRoviroGateSubscribed(bool subscribed) {
    if (subscribed != *roviroGateSubscribed) roviroGateSubscribed.set(subscribed);
}
void BurlixController::reloadShadowScoreboard() {}
void BurlixController::setRoviroModel(RoviroModelChoice, bool) {}
void BurlixController::updateMicSiblings() {}
// The one-shot cluck and gulp migrations of the stored per-sound settings.
void BurlixController::runStoredSettingsMigrations() {}
// Until per-sound settings land: the stored entry, else the sound's built-in settings.
RoviroSoundSettings BurlixController::settingsFor(const RoviroSound& sound) const {
    auto found = roviroSoundSettings->find(sound);
    return found != roviroSoundSettings->end() ? found->second : RoviroSoundSettings::defaults(sound);
}

}  // namespace burlix
