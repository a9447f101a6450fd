#include "Burlix/controller/PopVisualizationSettings.h"

#include <algorithm>
#include <cmath>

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

namespace {

// Smoothstep over 0…1; a value that is not a number counts as 0.
double smoothstep(double x) {
    const double t = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

}  // namespace

PopVisualizationDynamics::PopVisualizationDynamics(const std::optional<PopVisualizationSignal>& signal) {
    if (!signal) return;
    const double loudness = smoothstep((double(signal->powerDBFS) + 30) / 18);
    sizeMultiplier = 0.82 + (1.22 - 0.82) * loudness;
    glowMultiplier = 0.65 + (1.4 - 0.65) * loudness;
    matchQuality = smoothstep((8.5 - double(signal->distance)) / 5);
}

}  // namespace burlix
