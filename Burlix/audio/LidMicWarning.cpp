#include "Burlix/audio/LidMicWarning.h"

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Lid.h"

namespace burlix {

namespace {

std::string displayName(const InputDevice& device) {
    if (device.name && CaptureNameAdmission::displayName(*device.name)) return *device.name;
    return "Microphone";
}

// The warning `device` draws by itself, without a suggestion.
std::optional<LidMicWarning::Warning> plainWarning(bool lidClosed, const InputDevice& device,
                                                   const std::set<std::string>& warned) {
    if (lidClosed && device.transport == "built-in")
        return LidMicWarning::Warning{"Lid closed \u00B7 built-in mic muted", LidMicWarning::Warning::Level::silent,
                                      std::nullopt, std::nullopt};
    if (device.name && warned.contains(*device.name))
        return LidMicWarning::Warning{"On " + displayName(device), LidMicWarning::Warning::Level::wrongMic, std::nullopt,
                                      std::nullopt};
    return std::nullopt;
}

// Better inputs first: USB, then built-in, then anything else, Bluetooth last.
int rank(const InputDevice& device) {
    const std::string transport = device.transport.value_or("");
    if (transport == "usb") return 3;
    if (transport == "built-in") return 2;
    if (transport.starts_with("bluetooth")) return 0;
    return 1;
}

}  // namespace

bool LidMicWarning::isLidClosed() { return Lid::isClosed(); }

std::optional<LidMicWarning::Warning> LidMicWarning::warning(bool lidClosed, const std::optional<InputDevice>& device,
                                                             const std::set<std::string>& warned,
                                                             const std::optional<InputDevice>& systemDefault,
                                                             bool pinned, const std::vector<InputDevice>& others) {
    if (!device) return std::nullopt;
    std::optional<Warning> result = plainWarning(lidClosed, *device, warned);
    if (!result) return std::nullopt;

    const auto usable = [&](const InputDevice& candidate) {
        const std::string transport = candidate.transport.value_or("");
        return candidate.uid != device->uid && !plainWarning(lidClosed, candidate, warned) && transport != "virtual" &&
               transport != "aggregate";
    };
    if (pinned && systemDefault && usable(*systemDefault)) {
        // Stop pinning and follow the system default.
        result->fix = displayName(*systemDefault);
        return result;
    }
    const InputDevice* best = nullptr;
    for (const InputDevice& candidate : others) {
        if (!usable(candidate)) continue;
        if (best == nullptr || rank(candidate) > rank(*best)) best = &candidate;
    }
    if (best == nullptr) return result;
    const std::optional<std::string> defaultUID = systemDefault ? systemDefault->uid : std::nullopt;
    if (best->uid == defaultUID) return result;
    result->fix = displayName(*best);
    result->fixUID = best->uid;
    return result;
}

}  // namespace burlix
