#pragma once
// PopVisualizationSettings: the size, speed and strength of the pop ripple. Stored as JSON data
// under the user-defaults key "visualizationSettings".
#include <expected>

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

}  // namespace burlix
