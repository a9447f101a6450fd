#include "Burlix/audio/HissScrollSettings.h"

#include <array>

#include <nlohmann/json.hpp>

namespace burlix {

namespace {
constexpr std::array directions{HissScrollDirection::down, HissScrollDirection::up};
}  // namespace

std::string_view rawValue(HissScrollDirection direction) {
    return direction == HissScrollDirection::up ? "up" : "down";
}

template <>
std::span<const HissScrollDirection> allCases<HissScrollDirection>() {
    return directions;
}

template <>
std::optional<HissScrollDirection> fromRawValue<HissScrollDirection>(std::string_view text) {
    return findRawValue<HissScrollDirection>(text);
}

json::Value HissScrollSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["direction"] = std::string(rawValue(direction));
    object["maximumPixelsPerSecond"] = maximumPixelsPerSecond;
    return object;
}

std::expected<HissScrollSettings, json::DecodeError> HissScrollSettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    if (!value.contains("direction")) return std::unexpected(json::DecodeError{"direction", "missing"});
    auto direction = decodeRawValue<HissScrollDirection>(value["direction"], "direction");
    if (!direction) return std::unexpected(direction.error());
    auto speed = json::requireDouble(value, "maximumPixelsPerSecond");
    if (!speed) return std::unexpected(speed.error());
    return HissScrollSettings{*direction, *speed};
}

}  // namespace burlix
