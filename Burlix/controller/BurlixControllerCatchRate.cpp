// Catch rates: a sound's cutoff derived from the live model's calibration for the share of real
// occurrences the user wants caught, derived again whenever the live model changes. Without a
// calibration (or with too few points) the catch rate is still stored and the cutoff stays.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/RoviroCalibration.h"

#include <fmt/format.h>

#include "Platform/Log.h"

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
    const auto calibration = RoviroCalibration::load(*roviroModel);
    if (!calibration) return;
    for (const RoviroSound& sound : ModelChoice::sounds(*roviroModel)) {
        if (sound != RoviroSound::pop && !sound.usesRecognitionSettings()) continue;
        const auto recall = catchRateOf(*this, sound);
        if (!recall) continue;
        // A rate stored by an older run that the checks of today refuse (0 lets nothing through)
        // is not applied: the sound keeps its default catch rate and cutoff.
        if (auto admitted = RoviroCalibration::admittedCatchRate(*recall, sound.rawValue(), calibration); !admitted) {
            Log::line(fmt::format("Stored catch rate {:g} for {} refused: {}; keeping the default", *recall,
                                  sound.rawValue(), admitted.error()));
            restoreDefaultCatchRate(sound);
            continue;
        }
        setCatchRate(recall, sound);
    }
}

void BurlixController::restoreDefaultCatchRate(const RoviroSound& sound) {
    if (sound == RoviroSound::pop) {
        const RoviroRecognizerSettings standard = RoviroRecognizerSettings::defaults(*roviroModel);
        RoviroRecognizerSettings changed = *nativeRoviroSettings;
        changed.popTargetRecall = standard.popTargetRecall;
        changed.popProbabilityThreshold = standard.popProbabilityThreshold;
        if (changed != *nativeRoviroSettings) nativeRoviroSettings.set(std::move(changed));
        return;
    }
    const RoviroSoundSettings standard = RoviroSoundSettings::defaults(sound);
    RoviroSoundSettings changed = settingsFor(sound);
    changed.targetRecall = standard.targetRecall;
    changed.confidence = standard.confidence;
    isApplyingCatchRate = true;
    setRoviroSoundSettings(changed, sound, false);
    isApplyingCatchRate = false;
}

}  // namespace burlix
