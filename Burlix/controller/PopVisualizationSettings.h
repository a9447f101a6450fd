#pragma once
// PopVisualizationSettings: the size, speed and strength of the pop ripple. Stored as JSON data
// under the user-defaults key "visualizationSettings".
#include <expected>
#include <optional>

#include "Platform/Json.h"

namespace burlix {

struct PopVisualizationSettings {
    double size = 104;      // points: side of the ripple before the loudness multiplier
    double duration = 1.0;  // factor on every animation length
    double intensity = 1.0; // factor on line widths, opacities and glow

    // {"size", "duration", "intensity"}: all three numbers are required. A size of 2 or less is
    // a multiple of 104 points (1.5 becomes 156); no other range applies here.
    json::Value toJSON() const;
    static std::expected<PopVisualizationSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const PopVisualizationSettings&) const = default;
};

// What a template-matched pop tells its ripple: how loud it was and how closely it matched
// (a smaller distance is a closer match).
struct PopVisualizationSignal {
    float powerDBFS = 0;
    float distance = 0;
    bool operator==(const PopVisualizationSignal&) const = default;
};

// How one pop's ripple differs from the plain one: bigger and brighter when loud, jagged when
// the template matched poorly. Without a signal every field is 1.
struct PopVisualizationDynamics {
    double sizeMultiplier = 1.0;  // 0.82 at -30 dBFS or quieter, 1.22 at -12 dBFS or louder
    double glowMultiplier = 1.0;  // 0.65 … 1.4 over the same span
    double matchQuality = 1.0;    // 0 at distance 8.5 or more, 1 at 3.5 or less

    PopVisualizationDynamics() = default;
    explicit PopVisualizationDynamics(const std::optional<PopVisualizationSignal>& signal);

    bool operator==(const PopVisualizationDynamics&) const = default;
};

}  // namespace burlix
