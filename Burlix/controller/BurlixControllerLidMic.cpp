// The lid-microphone check: every 5 s, whether the microphone being captured can hear the user
// (not the built-in one behind a closed lid, not one the user listed as wrong), shown as a badge
// that offers a better input; a click on it switches the system's default input.
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

constexpr double checkPeriodSeconds = 5.0;
constexpr double recheckAfterFixSeconds = 1.0;
constexpr std::string_view warnedMicrophonesKey = "warnedMicrophones";

std::set<std::string> warnedMicrophones(const UserDefaults& defaults) {
    std::set<std::string> names;
    if (auto stored = defaults.array(warnedMicrophonesKey)) {
        for (const auto& value : *stored) {
            if (const std::string* name = value.string()) names.insert(*name);
        }
    }
    return names;
}

}  // namespace

void BurlixController::startLidMicCheck() {
    ListeningServices* listening = collaborators_.listening;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    if (listening != nullptr && listening->lidMicBadge != nullptr) {
        listening->lidMicBadge->setFixAction([weak] {
            if (auto controller = weak.lock()) controller->fixLidMic();
        });
    }
    lidMicTimer.reset();
    checkLidMic();
    lidMicTimer = std::make_unique<Timer>(MainActor::executor(), checkPeriodSeconds, checkPeriodSeconds, [weak] {
        if (auto controller = weak.lock()) controller->checkLidMic();
    });
}

void BurlixController::checkLidMic() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->hardware == nullptr) return;
    audio::AudioHardware& hardware = *listening->hardware;
    const bool lidClosed = listening->isLidClosed ? listening->isLidClosed() : LidMicWarning::isLidClosed();

    std::optional<InputDevice> device;
    if (audioCapture_) {
        const audio::DeviceID id = audioCapture_->deviceID();
        if (!lidMicDescribedDevice || lidMicDescribedDevice->first != id)
            lidMicDescribedDevice.emplace(id, describeInputDevice(id, hardware));
        device = lidMicDescribedDevice->second;
    }
    const std::set<std::string> warned = warnedMicrophones(defaults());

    // The device lists are read only when the captured device draws a warning at all.
    std::optional<LidMicWarning::Warning> warning;
    if (LidMicWarning::warning(lidClosed, device, warned, std::nullopt, true, {})) {
        std::optional<InputDevice> systemDefault;
        if (auto id = CoreAudioInputCapture::defaultInputDevice(hardware)) systemDefault = describeInputDevice(*id, hardware);
        std::vector<InputDevice> others;
        for (const auto& listing : CoreAudioInputCapture::inputDevices(hardware))
            others.push_back(describeInputDevice(listing.id, hardware));
        warning = LidMicWarning::warning(lidClosed, device, warned, systemDefault, inputDeviceUID->has_value(), others);
    }
    if (warning == *lidMicWarning) return;
    lidMicWarning.set(warning);
    Log::line("Mic warning: " + (warning ? warning->text : std::string("cleared")));
    if (listening->lidMicBadge != nullptr) listening->lidMicBadge->show(warning);
}

void BurlixController::fixLidMic() {
    ListeningServices* listening = collaborators_.listening;
    const std::optional<LidMicWarning::Warning> warning = *lidMicWarning;
    std::optional<audio::DeviceID> device;
    if (warning && warning->fixUID && listening != nullptr && listening->hardware != nullptr)
        device = CoreAudioInputCapture::device(warning->fixUID, *listening->hardware);
    if (device) {
        const bool done = listening->hardware->setDefaultInputDevice(*device) == 0;
        Log::line(fmt::format("Mic warning clicked: system default input \u2192 {} ({})", warning->fix.value_or("Microphone"),
                              done ? "done" : "refused"));
    } else {
        Log::line("Mic warning clicked: following the system default mic");
    }
    // Follow the system default from now on, whether or not the switch was accepted.
    inputDeviceUID.set(std::nullopt);
    MainActor::asyncAfter(recheckAfterFixSeconds, [weak = weak_from_this()] {
        if (auto controller = weak.lock()) controller->checkLidMic();
    });
}

}  // namespace burlix
