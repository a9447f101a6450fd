#pragma once
// HissScrollSettings: which way a hiss scrolls and how fast at most. Stored as JSON data under
// the user-defaults key "hissScrollSettings".
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"
#include "Platform/Json.h"

namespace burlix {

// `up` gives positive wheel deltas, `down` negative ones.
enum class HissScrollDirection { down, up };

std::string_view rawValue(HissScrollDirection direction);
template <>
std::span<const HissScrollDirection> allCases<HissScrollDirection>();
template <>
std::optional<HissScrollDirection> fromRawValue<HissScrollDirection>(std::string_view text);

struct HissScrollSettings {
    HissScrollDirection direction = HissScrollDirection::down;
    double maximumPixelsPerSecond = 900;

    // {"direction": raw value, "maximumPixelsPerSecond": number}; both keys are required.
    json::Value toJSON() const;
    static std::expected<HissScrollSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const HissScrollSettings&) const = default;
};

}  // namespace burlix
