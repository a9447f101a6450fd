#include "Burlix/audio/InputDeviceMonitors.h"

#include "Platform/Bundle.h"

namespace burlix {

namespace {

std::shared_ptr<Executor> queueFor(std::unique_ptr<SerialQueue>& own, std::shared_ptr<Executor> given,
                                   std::string_view suffix) {
    if (given) return given;
    own = std::make_unique<SerialQueue>(std::string(Bundle::identifier) + std::string(suffix));
    return own->executor();
}

// One listener on a property of the system object.
std::expected<void, CoreAudioInputCaptureError> watchSystem(audio::AudioHardware& hardware, audio::WatchedProperty property,
                                                            const char* operation, const std::shared_ptr<Executor>& queue,
                                                            std::optional<audio::ListenerID>& listener,
                                                            std::function<void()> onChange) {
    if (listener) return {};
    auto added = hardware.addListener(audio::systemObject, property, queue, [onChange = std::move(onChange)] { onChange(); });
    if (!added) return std::unexpected(CoreAudioInputCaptureError::operationFailed(operation, added.error()));
    listener = *added;
    return {};
}

void unwatch(audio::AudioHardware& hardware, std::optional<audio::ListenerID>& listener) {
    if (!listener) return;
    (void)hardware.removeListener(*listener);
    listener.reset();
}

}  // namespace

DefaultInputDeviceMonitor::DefaultInputDeviceMonitor(audio::AudioHardware& hardware, std::shared_ptr<Executor> queue)
    : hardware_(hardware), queue_(queueFor(ownQueue_, std::move(queue), ".default-input-monitor")) {}

DefaultInputDeviceMonitor::~DefaultInputDeviceMonitor() { stop(); }

std::expected<void, CoreAudioInputCaptureError> DefaultInputDeviceMonitor::start(std::function<void()> onChange) {
    return watchSystem(hardware_, audio::WatchedProperty::defaultInputDevice, "Watch default input device", queue_,
                       listener_, std::move(onChange));
}

void DefaultInputDeviceMonitor::stop() { unwatch(hardware_, listener_); }

SoundServerMonitor::SoundServerMonitor(audio::AudioHardware& hardware, std::shared_ptr<Executor> queue)
    : hardware_(hardware), queue_(queueFor(ownQueue_, std::move(queue), ".sound-server-monitor")) {}

SoundServerMonitor::~SoundServerMonitor() { stop(); }

std::expected<void, CoreAudioInputCaptureError> SoundServerMonitor::start(std::function<void()> onChange) {
    return watchSystem(hardware_, audio::WatchedProperty::serverConnection, "Watch sound server", queue_, listener_,
                       std::move(onChange));
}

void SoundServerMonitor::stop() { unwatch(hardware_, listener_); }

InputFormatMonitor::InputFormatMonitor(audio::AudioHardware& hardware, std::shared_ptr<Executor> queue)
    : hardware_(hardware), queue_(queueFor(ownQueue_, std::move(queue), ".input-format-monitor")) {}

InputFormatMonitor::~InputFormatMonitor() { stop(); }

void InputFormatMonitor::start(audio::DeviceID device, std::function<void()> onChange) {
    stop();
    // One listener for both properties.
    auto listener = std::make_shared<std::function<void()>>(std::move(onChange));
    const auto add = [&](audio::WatchedProperty property) -> std::optional<audio::ListenerID> {
        auto id = hardware_.addListener(device, property, queue_, [listener] { (*listener)(); });
        return id ? std::optional(*id) : std::nullopt;
    };
    Watch watch{device, add(audio::WatchedProperty::nominalSampleRate), add(audio::WatchedProperty::inputStreamFormat)};
    watched_ = watch;
}

void InputFormatMonitor::stop() {
    if (!watched_) return;
    if (watched_->rate) (void)hardware_.removeListener(*watched_->rate);
    if (watched_->format) (void)hardware_.removeListener(*watched_->format);
    watched_.reset();
}

}  // namespace burlix
