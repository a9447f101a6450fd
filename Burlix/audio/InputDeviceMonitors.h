#pragma once
// Small watchers around the capture: `DefaultInputDeviceMonitor` tells its owner when the
// system's default input device changes, `InputFormatMonitor` when the watched device's sample
// rate or input format changes, `SoundServerMonitor` when the sound server goes away and when it
// answers again. Each only reports the fact of a change, on a serial queue of its own; the owner
// re-reads what it needs on its own thread. Each is driven by one owner thread and keeps no lock.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Platform/Audio.h"
#include "Platform/Dispatch.h"

namespace burlix {

class DefaultInputDeviceMonitor {
public:
    // Not listening. `queue` is where `onChange` runs (its own queue when absent).
    explicit DefaultInputDeviceMonitor(audio::AudioHardware& hardware = audio::AudioHardware::system(),
                                       std::shared_ptr<Executor> queue = nullptr);
    // Stops.
    ~DefaultInputDeviceMonitor();
    DefaultInputDeviceMonitor(const DefaultInputDeviceMonitor&) = delete;
    DefaultInputDeviceMonitor& operator=(const DefaultInputDeviceMonitor&) = delete;

    // Starts listening; fails with "Watch default input device" and the status. While listening
    // it does nothing, whatever closure is given.
    std::expected<void, CoreAudioInputCaptureError> start(std::function<void()> onChange);
    void stop();
    bool isListening() const { return listener_.has_value(); }

private:
    audio::AudioHardware& hardware_;
    std::unique_ptr<SerialQueue> ownQueue_;
    std::shared_ptr<Executor> queue_;
    std::optional<audio::ListenerID> listener_;
};

class SoundServerMonitor {
public:
    explicit SoundServerMonitor(audio::AudioHardware& hardware = audio::AudioHardware::system(),
                                std::shared_ptr<Executor> queue = nullptr);
    ~SoundServerMonitor();
    SoundServerMonitor(const SoundServerMonitor&) = delete;
    SoundServerMonitor& operator=(const SoundServerMonitor&) = delete;

    // Starts listening; fails with "Watch sound server" and the status. While listening it does
    // nothing, whatever closure is given.
    std::expected<void, CoreAudioInputCaptureError> start(std::function<void()> onChange);
    void stop();

private:
    audio::AudioHardware& hardware_;
    std::unique_ptr<SerialQueue> ownQueue_;
    std::shared_ptr<Executor> queue_;
    std::optional<audio::ListenerID> listener_;
};

class InputFormatMonitor {
public:
    explicit InputFormatMonitor(audio::AudioHardware& hardware = audio::AudioHardware::system(),
                                std::shared_ptr<Executor> queue = nullptr);
    ~InputFormatMonitor();
    InputFormatMonitor(const InputFormatMonitor&) = delete;
    InputFormatMonitor& operator=(const InputFormatMonitor&) = delete;

    // Watches `device`'s nominal rate and input format, replacing any earlier watch. A refused
    // listener leaves that property unwatched; never fails.
    void start(audio::DeviceID device, std::function<void()> onChange);
    void stop();
    std::optional<audio::DeviceID> watchedDevice() const {
        return watched_ ? std::optional(watched_->device) : std::nullopt;
    }

private:
    struct Watch {
        audio::DeviceID device;
        std::optional<audio::ListenerID> rate;
        std::optional<audio::ListenerID> format;
    };

    audio::AudioHardware& hardware_;
    std::unique_ptr<SerialQueue> ownQueue_;
    std::shared_ptr<Executor> queue_;
    std::optional<Watch> watched_;
};

}  // namespace burlix
