// Operations that the controller's effects and its detection handling call and that later work
// builds: capture, the native sound intake, the partner path of horse-call doubles, the per-sound
// settings, the shadow comparison, the model speech gate, live model settings, the held-sound
// cue and the hiss telemetry. Each does nothing here until the work that owns it moves it out of
// this file.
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
void BurlixController::clearInsertSendState() {}
void BurlixController::applyActiveModelSettings(bool) {}
void BurlixController::updateHeldVisual() {}
void BurlixController::clearHissTelemetry() {}
void BurlixController::powerScaleAndHarvestSync() {}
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
void BurlixController::synchronizePartnerPlayback() {}
void BurlixController::schedulePartnerAdvance(double, double) {}
void BurlixController::advancePartner(double) {}
void BurlixController::notePartnerSequenceCall(double) {}
void BurlixController::resetPartnerSequence(double) {}
void BurlixController::routeLiveFrame(const RoviroLiveFrame&, double) {}
void BurlixController::handlePartnerReport(const PartnerLookback::Report&, double, std::uint64_t, RoviroModelChoice) {}

}  // namespace burlix
