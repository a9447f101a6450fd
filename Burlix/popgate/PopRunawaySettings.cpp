#include "Burlix/popgate/PopRunawaySettings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace burlix {

PopRunawaySettings PopRunawaySettings::clamped() const {
    PopRunawaySettings result;
    result.tripCount = std::clamp<std::int64_t>(tripCount, 2, 30);
    result.windowDuration = std::clamp(std::isfinite(windowDuration) ? windowDuration : 5.0, 1.0, 30.0);
    return result;
}

json::Value PopRunawaySettings::toJSON() const {
    json::Value object = json::Value::object();
    object["tripCount"] = tripCount;
    object["windowDuration"] = windowDuration;
    return object;
}

std::expected<PopRunawaySettings, json::DecodeError> PopRunawaySettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto count = json::optionalInt(value, "tripCount");
    if (!count) return std::unexpected(count.error());
    auto window = json::optionalDouble(value, "windowDuration");
    if (!window) return std::unexpected(window.error());
    PopRunawaySettings settings;
    settings.tripCount = count->value_or(6);
    settings.windowDuration = window->value_or(5.0);
    return settings.clamped();
}

}  // namespace burlix
