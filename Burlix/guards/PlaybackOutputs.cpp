#include "Burlix/guards/PlaybackOutputs.h"

#include <cmath>

#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Platform/Text.h"

namespace burlix::PlaybackOutputs {

namespace {

bool contains(std::string_view lowerName, std::string_view word) { return lowerName.find(word) != std::string_view::npos; }

}  // namespace

bool Device::defaultChoice() const {
    if (transport == "bltn") return dataSource != "hdpn";
    const std::string lowerName = text::lowercased(name);
    if (contains(lowerName, "speaker")) return true;
    if (transport == "blue" || transport == "blea") return false;
    if (contains(lowerName, "headphone") || contains(lowerName, "airpods")) return false;
    return true;
}

std::string fourCC(std::uint32_t code) {
    std::string characters;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = std::uint8_t(code >> shift);
        if (byte >= 128) return std::to_string(code);
        characters.push_back(char(byte));
    }
    return characters;
}

std::vector<Device> devices(audio::OutputHardware& hardware) {
    auto listed = hardware.outputDevices();
    if (!listed) return {};
    std::vector<Device> result;
    for (const audio::OutputDevice& output : *listed) {
        if (output.id.empty()) continue;  // a device without identity cannot carry a choice
        Device device;
        device.id = output.id;
        device.objectID = output.objectID;
        device.name = output.name.empty() ? "Output" : output.name;
        device.transport = fourCC(output.transport);
        if (output.dataSource) device.dataSource = fourCC(*output.dataSource);
        device.isDefault = output.isDefault;
        device.outputLatencySeconds =
            std::isfinite(output.latencySeconds) && output.latencySeconds > 0 ? output.latencySeconds : 0;
        result.push_back(std::move(device));
    }
    return result;
}

std::map<std::string, bool> choices(const UserDefaults& defaults) {
    auto stored = defaults.dictionary(choicesKey);
    if (!stored) return {};
    std::map<std::string, bool> result;
    for (const auto& [id, value] : *stored) {
        const auto guarded = value.kind() == UserDefaults::Value::Kind::boolean ? value.boolValue() : std::nullopt;
        if (!guarded) return {};
        result.emplace(id, *guarded);
    }
    return result;
}

void setChoice(bool guarded, const Device& device, UserDefaults& defaults, QuickLookPlaybackGuard* guard) {
    auto current = choices(defaults);
    current[device.id] = guarded;
    UserDefaults::Dictionary dictionary;
    for (const auto& [id, value] : current) dictionary.emplace(id, value);
    (void)defaults.set(choicesKey, std::move(dictionary));
    (guard ? *guard : QuickLookPlaybackGuard::shared()).settingsChanged();
}

bool isGuarded(const Device& device, const std::map<std::string, bool>& choices) {
    const auto found = choices.find(device.id);
    return found != choices.end() ? found->second : device.defaultChoice();
}

}  // namespace burlix::PlaybackOutputs
