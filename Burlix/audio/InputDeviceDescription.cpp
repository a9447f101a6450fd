#include "Burlix/audio/InputDeviceDescription.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace burlix {

namespace {

constexpr std::uint32_t appleVendor = 0x4C;

struct AppleModel {
    std::int64_t product;
    std::string_view name;
};

constexpr std::array<AppleModel, 12> apple{{
    {0x2002, "AirPods"},
    {0x200F, "AirPods (2nd generation)"},
    {0x2013, "AirPods (3rd generation)"},
    {0x2019, "AirPods 4"},
    {0x201B, "AirPods 4 (ANC)"},
    {0x200E, "AirPods Pro"},
    {0x2014, "AirPods Pro (2nd generation)"},
    {0x2024, "AirPods Pro (2nd generation, USB-C)"},
    {0x2027, "AirPods Pro 3"},
    {0x200A, "AirPods Max"},
    {0x201F, "AirPods Max (USB-C)"},
    {0x202D, "AirPods Max (USB-C)"},
}};

// A hexadecimal integer with an optional leading sign, as the whole text.
std::optional<std::int64_t> parseHex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::string> readString(audio::AudioHardware& hardware, audio::DeviceID device,
                                      audio::StringProperty property) {
    auto value = hardware.stringProperty(device, property);
    if (!value || value->empty()) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::string inputTransportName(std::uint32_t transportType) {
    using namespace audio::transport;
    switch (transportType) {
        case builtIn: return "built-in";
        case usb: return "usb";
        case bluetooth: return "bluetooth";
        case bluetoothLE: return "bluetooth-le";
        case aggregate: return "aggregate";
        case isVirtual: return "virtual";
        case thunderbolt: return "thunderbolt";
        case hdmi: return "hdmi";
        case airPlay: return "airplay";
        case continuityWired:
        case continuityWireless: return "continuity";
        default: return fmt::format("0x{:08x}", transportType);
    }
}

std::optional<std::string> BluetoothModels::name(std::string_view modelUID) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= modelUID.size()) {
        const std::size_t space = modelUID.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? modelUID.size() : space;
        if (end > start) pieces.push_back(modelUID.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    const auto product = parseHex(pieces[0]);
    const auto vendor = parseHex(pieces[1]);
    if (!product || !vendor) return std::nullopt;
    if (*vendor == appleVendor) {
        for (const auto& model : apple) {
            if (model.product == *product) return std::string(model.name);
        }
    }
    return fmt::format("vendor 0x{:04X} product 0x{:04X}", *vendor, *product);
}

InputDevice describeInputDevice(audio::DeviceID device, audio::AudioHardware& hardware) {
    InputDevice description;
    if (auto transport = hardware.transportType(device)) description.transport = inputTransportName(*transport);
    description.uid = readString(hardware, device, audio::StringProperty::deviceUID);
    const auto modelUID = readString(hardware, device, audio::StringProperty::modelUID);
    description.name = readString(hardware, device, audio::StringProperty::name);
    description.manufacturer = readString(hardware, device, audio::StringProperty::manufacturer);
    description.model = modelUID;
    if (description.transport && description.transport->starts_with("bluetooth") && modelUID) {
        if (auto product = BluetoothModels::name(*modelUID)) description.model = std::move(product);
    }
    return description;
}

}  // namespace burlix
