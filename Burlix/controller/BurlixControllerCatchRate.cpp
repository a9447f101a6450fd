// Catch rates: a sound's cutoff derived from the live model's calibration for the share of real
// occurrences the user wants caught, derived again whenever the live model changes. Without a
// calibration (or with too few points) the catch rate is still stored and the cutoff stays.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/RoviroCalibration.h"

namespace burlix {

namespace {

std::optional<float> catchRateOf(const BurlixController& controller, const RoviroSound& sound) {
    if (sound == RoviroSound::pop) return controller.nativeRoviroSettings->popTargetRecall;
    auto found = controller.roviroSoundSettings->find(sound);
    return found != controller.roviroSoundSettings->end() ? found->second.targetRecall
                                                          : RoviroSoundSettings::defaults(sound).targetRecall;
}

}  // namespace

bool BurlixController::followsCatchRate(const RoviroSound& sound) const {
    const std::optional<float> recall =
        sound == RoviroSound::pop ? nativeRoviroSettings->popTargetRecall : settingsFor(sound).targetRecall;
    if (!recall) return false;
    const auto calibration = RoviroCalibration::load(*roviroModel);
    return calibration && calibration->points(sound.rawValue()).size() > 1;
}

void BurlixController::setCatchRate(std::optional<float> recall, const RoviroSound& sound) {
    std::optional<float> cutoff;
    if (recall) {
        if (const auto calibration = RoviroCalibration::load(*roviroModel)) {
            if (const auto point = calibration->point(sound.rawValue(), *recall)) cutoff = point->cutoff;
        }
    }
    if (sound == RoviroSound::pop) {
        RoviroRecognizerSettings changed = *nativeRoviroSettings;
        changed.popTargetRecall = recall;
        if (cutoff) changed.popProbabilityThreshold = *cutoff;
        if (changed != *nativeRoviroSettings) nativeRoviroSettings.set(std::move(changed));
        return;
    }
    RoviroSoundSettings changed = settingsFor(sound);
    changed.targetRecall = recall;
    if (cutoff) changed.confidence = *cutoff;
    isApplyingCatchRate = true;
    setRoviroSoundSettings(changed, sound, false);
    isApplyingCatchRate = false;
}

void BurlixController::applyCatchRates() {
    if (!RoviroCalibration::load(*roviroModel)) return;
    for (const RoviroSound& sound : ModelChoice::sounds(*roviroModel)) {
        if (sound != RoviroSound::pop && !sound.usesRecognitionSettings()) continue;
        if (const auto recall = catchRateOf(*this, sound)) setCatchRate(recall, sound);
    }
}

}  // namespace burlix
