// Operations that the controller's effects and its detection handling call and that later work
// builds: capture, the native sound intake, the per-sound
// settings, the shadow comparison, the model speech gate, live model settings, the held-sound
// cue, the shadow scoreboard and live model switching. Each does
// nothing here until the work that owns it moves it out of this file.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

void BurlixController::refreshShadow() {}
void BurlixController::refreshLiveCompounds(bool) {}
void BurlixController::clearInsertSendState() {}
void BurlixController::applyActiveModelSettings(bool) {}
void BurlixController::updateHeldVisual() {}
void BurlixController::powerScaleAndHarvestSync() {}
void BurlixController::reloadShadowScoreboard() {}
void BurlixController::setRoviroModel(RoviroModelChoice, bool) {}
// Until per-sound settings land: the stored entry, else the sound's built-in settings.
RoviroSoundSettings BurlixController::settingsFor(const RoviroSound& sound) const {
    auto found = roviroSoundSettings->find(sound);
    return found != roviroSoundSettings->end() ? found->second : RoviroSoundSettings::defaults(sound);
}
// Until per-sound settings land: the stored entry alone.
void BurlixController::setRoviroSoundSettings(const RoviroSoundSettings& soundSettings, const RoviroSound& sound, bool) {
    RoviroSoundMap<RoviroSoundSettings> all = *roviroSoundSettings;
    all.insert_or_assign(sound, soundSettings);
    roviroSoundSettings.set(std::move(all));
}

}  // namespace burlix
