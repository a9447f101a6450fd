#include "Burlix/controller/CatchRatePort.h"

#include <utility>

#include "Burlix/controller/BurlixController.h"

namespace burlix {

std::optional<float> CatchRatePort::catchRate(const RoviroSound& sound) const {
    if (sound == RoviroSound::pop) return nativeRoviroSettings().popTargetRecall;
    return settings(sound).targetRecall;
}

float CatchRatePort::cutoff(const RoviroSound& sound) const {
    if (sound == RoviroSound::pop) return nativeRoviroSettings().popProbabilityThreshold;
    return settings(sound).confidence;
}

ControllerCatchRatePort::ControllerCatchRatePort(std::weak_ptr<BurlixController> controller)
    : controller_(std::move(controller)) {}

std::optional<RoviroCalibration> ControllerCatchRatePort::calibration() const {
    const auto controller = controller_.lock();
    if (!controller) return std::nullopt;
    return RoviroCalibration::load(*controller->roviroModel);
}

RoviroSoundSettings ControllerCatchRatePort::settings(const RoviroSound& sound) const {
    const auto controller = controller_.lock();
    return controller ? controller->settingsFor(sound) : RoviroSoundSettings::defaults(sound);
}

RoviroRecognizerSettings ControllerCatchRatePort::nativeRoviroSettings() const {
    const auto controller = controller_.lock();
    return controller ? *controller->nativeRoviroSettings : RoviroRecognizerSettings{};
}

bool ControllerCatchRatePort::followsCatchRate(const RoviroSound& sound) const {
    const auto controller = controller_.lock();
    return controller && controller->followsCatchRate(sound);
}

void ControllerCatchRatePort::setCatchRate(std::optional<float> recall, const RoviroSound& sound) {
    if (const auto controller = controller_.lock()) controller->setCatchRate(recall, sound);
}

void ControllerCatchRatePort::setNativeRoviroSettings(const RoviroRecognizerSettings& settings) {
    if (const auto controller = controller_.lock()) controller->nativeRoviroSettings.set(settings);
}

ControllerSubscription ControllerCatchRatePort::observe(std::function<void()> changed) {
    const auto controller = controller_.lock();
    if (!controller) return {};
    auto shared = std::make_shared<std::function<void()>>(std::move(changed));
    const auto model = controller->roviroModel.subscribe([shared](const auto&) { (*shared)(); });
    const auto sounds = controller->roviroSoundSettings.subscribe([shared](const auto&) { (*shared)(); });
    const auto recognizer = controller->nativeRoviroSettings.subscribe([shared](const auto&) { (*shared)(); });
    return ControllerSubscription([weak = controller_, model, sounds, recognizer] {
        const auto owner = weak.lock();
        if (!owner) return;
        owner->roviroModel.unsubscribe(model);
        owner->roviroSoundSettings.unsubscribe(sounds);
        owner->nativeRoviroSettings.unsubscribe(recognizer);
    });
}

}  // namespace burlix
