#pragma once
// PowerMeterModel: what the live monitor's input power bar shows for one frame's power (the
// recogniser's power units): how full the bar is, whether the power is loud enough to classify,
// and its help and accessibility texts. A power that is not finite empties the bar and never
// reaches an integer conversion.
#include <string>

namespace burlix {

struct PowerMeterModel {
    // Below this (and at it) the recogniser does not classify a frame.
    static constexpr double classifyAbove = 15;
    // The power that fills the bar; the level grows with its square root.
    static constexpr double fullPower = 2000;
    static constexpr double barWidth = 80;  // points
    static constexpr double barHeight = 6;  // points

    double level = 0;           // 0 … 1 of the bar
    bool classifiable = false;  // above 15: the accent fill, else the half-opaque grey
    std::string help;           // "Input power 500", "… · too quiet to classify"
    std::string accessibilityValue;  // the rounded power, or "unavailable"

    static PowerMeterModel of(float power);

    bool operator==(const PowerMeterModel&) const = default;
};

}  // namespace burlix
