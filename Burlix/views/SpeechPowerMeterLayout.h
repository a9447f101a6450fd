#pragma once
// SpeechPowerMeterLayout: the speech power meter's drawing as plain shapes and texts. The bar
// shows the window power now, its held peak and, beneath, the last minute's speech windows and
// other windows, on the logarithmic 5…5000 scale, against the speech sound's Power minimum,
// its Continue power and the Quennivar gate's Power minimum.
//
// The bar's canvas has y growing downward from its top edge (points), unlike the cues. Pure; no
// Qt.
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/SpeechPowerMeterState.h"

namespace burlix {

struct SpeechPowerMeterLayout {
    // The thresholds the meter marks; a host passes the speech sound's settings.
    struct Thresholds {
        float powerMinimum = 0;
        float continuationPower = 0;
        std::optional<float> gatePower;  // none while the gate is off
    };

    // What the meter shows now: the state's published values.
    struct Reading {
        std::optional<float> level;
        std::optional<float> peak;
        bool isSpeech = false;
        SpeechPowerStats::Summary summary;
    };

    // One mark on the canvas, in drawing order. Rectangles and lines use `x`, `y`, `width` and
    // `height` (a line runs from (x, y) down to (x, y + height)); the triangle uses `points`.
    struct Shape {
        enum class Kind {
            track,              // rounded, secondary colour at 0.15
            roomBand,           // secondary at 0.55
            upperSpeechBand,    // green at 0.3
            lowerSpeechBand,    // green at 0.85
            levelBar,           // rounded; green at 0.8 for speech, else the accent at 0.55
            peakTick,           // primary at 0.6
            continuationLine,   // orange at 0.7, 1 wide, dashed 2 on 2
            gateLine,           // purple, 1.5 wide
            gateTriangle,       // purple fill
            gateCap,            // purple fill
            minimumLine,        // orange, 2 wide
        };
        Kind kind = Kind::track;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        std::vector<std::pair<double, double>> points;
        bool speech = false;  // the level bar of a speech window
    };

    struct TickLabel {
        std::string text;
        double centreX = 0;
        double centreY = 0;
    };

    static constexpr double canvasHeight = 20;
    static constexpr double barHeight = 12;
    static constexpr double cornerRadius = 3;
    static constexpr double tickRowHeight = 9;
    static constexpr double spacing = 2;
    static constexpr double tickFontPoints = 8;
    // The empty space the sound page keeps at the bar's trailing edge (points).
    static constexpr double soundPageTrailingInset = 114;
    // The peak hold the tooltip names, in milliseconds.
    static constexpr int peakHoldMilliseconds = 1500;

    // The position of `power` on a canvas `width` wide.
    static double x(float power, double width);
    // Every mark to draw, bottom first.
    static std::vector<Shape> shapes(const Reading& reading, const Thresholds& thresholds, double width);
    // The scale's labels for a tick row of `width` × `height`.
    static std::vector<TickLabel> ticks(double width, double height);
    // "now 13 · speech p10 40 · median 120 · room p90 9", or one space when there is nothing.
    static std::string readout(const Reading& reading);
    static std::string tooltip(const Thresholds& thresholds);
};

}  // namespace burlix
