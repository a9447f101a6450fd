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

}  // namespace

DefaultInputDeviceMonitor::DefaultInputDeviceMonitor(audio::AudioHardware& hardware, std::shared_ptr<Executor> queue)
    : hardware_(hardware), queue_(queueFor(ownQueue_, std::move(queue), ".default-input-monitor")) {}

DefaultInputDeviceMonitor::~DefaultInputDeviceMonitor() { stop(); }

std::expected<void, CoreAudioInputCaptureError> DefaultInputDeviceMonitor::start(std::function<void()> onChange) {
    if (listener_) return {};
    auto listener = hardware_.addListener(audio::systemObject, audio::WatchedProperty::defaultInputDevice, queue_,
                                          [onChange = std::move(onChange)] { onChange(); });
    if (!listener) {
        return std::unexpected(
            CoreAudioInputCaptureError::operationFailed("Watch default input device", listener.error()));
    }
    listener_ = *listener;
    return {};
}

void DefaultInputDeviceMonitor::stop() {
    if (!listener_) return;
    (void)hardware_.removeListener(*listener_);
    listener_.reset();
}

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
