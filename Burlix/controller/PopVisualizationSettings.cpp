#include "Burlix/controller/PopVisualizationSettings.h"

#include <nlohmann/json.hpp>

namespace burlix {

json::Value PopVisualizationSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["size"] = size;
    object["duration"] = duration;
    object["intensity"] = intensity;
    return object;
}

std::expected<PopVisualizationSettings, json::DecodeError> PopVisualizationSettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto size = json::requireDouble(value, "size");
    if (!size) return std::unexpected(size.error());
    auto duration = json::requireDouble(value, "duration");
    if (!duration) return std::unexpected(duration.error());
    auto intensity = json::requireDouble(value, "intensity");
    if (!intensity) return std::unexpected(intensity.error());
    // Older versions stored the size as a multiple of the standard ripple.
    const double points = *size <= 2 ? *size * 104 : *size;
    return PopVisualizationSettings{points, *duration, *intensity};
}

}  // namespace burlix
