#pragma once
// CatchRatePort: what the catch-rate views read and change of the controller: the live model's
// calibration, a sound's catch rate and cutoff, the pop's recogniser settings, and a notice
// after every change of any of them. The views see nothing else of the controller, so that
// they can be built and tested apart from it.
//
// Main actor only, like the controller.
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/controller/ControllerPorts.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

class BurlixController;

class CatchRatePort {
public:
    virtual ~CatchRatePort() = default;

    // The calibration of the live model; none without one.
    virtual std::optional<RoviroCalibration> calibration() const = 0;
    // A sound's effective settings (its stored ones, else its defaults).
    virtual RoviroSoundSettings settings(const RoviroSound& sound) const = 0;
    virtual RoviroRecognizerSettings nativeRoviroSettings() const = 0;
    // Whether the sound's cutoff follows a catch rate of the live model's calibration.
    virtual bool followsCatchRate(const RoviroSound& sound) const = 0;
    // Sets (or clears, with none) a sound's catch rate and takes the calibrated cutoff.
    virtual void setCatchRate(std::optional<float> recall, const RoviroSound& sound) = 0;
    // Replaces the recogniser settings, with every effect of that assignment.
    virtual void setNativeRoviroSettings(const RoviroRecognizerSettings& settings) = 0;
    // Calls `changed` after every change of the live model, the per-sound settings or the
    // recogniser settings, until the subscription ends.
    virtual ControllerSubscription observe(std::function<void()> changed) = 0;

    // The sound's catch rate (the pop's lives in the recogniser settings); none for a fixed cutoff.
    std::optional<float> catchRate(const RoviroSound& sound) const;
    // The sound's cutoff, its lowest model confidence that counts.
    float cutoff(const RoviroSound& sound) const;
};

// The port over the application's controller. Holds it weakly: once the controller is gone,
// reads give defaults, changes do nothing and the notices stop.
class ControllerCatchRatePort final : public CatchRatePort {
public:
    explicit ControllerCatchRatePort(std::weak_ptr<BurlixController> controller);

    std::optional<RoviroCalibration> calibration() const override;
    RoviroSoundSettings settings(const RoviroSound& sound) const override;
    RoviroRecognizerSettings nativeRoviroSettings() const override;
    bool followsCatchRate(const RoviroSound& sound) const override;
    void setCatchRate(std::optional<float> recall, const RoviroSound& sound) override;
    void setNativeRoviroSettings(const RoviroRecognizerSettings& settings) override;
    ControllerSubscription observe(std::function<void()> changed) override;

private:
    std::weak_ptr<BurlixController> controller_;
};

}  // namespace burlix
