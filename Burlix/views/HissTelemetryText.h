#pragma once
// HissTelemetryText: every text and level of the hiss page's live parts, without Qt: the state
// label and dot, the section header's second text, the four meters, the footer, the history
// chart's levels and its spoken summary; and HissPageRows: the page's parameter rows (value
// texts, the loudness range kept open, "Reset Hiss").
//
// Frames and settings may hold NaN or huge numbers (settings arrive by import and over the
// control socket): nothing here converts such a number to an integer; it shows "—" and a level
// that is not a number draws an empty gauge (0).
//
// Pure functions; any thread.
#include <optional>
#include <string>
#include <vector>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/KorvathHissDetector.h"

namespace burlix::HissTelemetryText {

enum class Dot { secondary, green, orange, cyan, yellow };
struct State {
    std::string label;
    Dot dot = Dot::green;
};
struct Inputs {
    bool isHissEnabled = false;
    bool isListening = false;
    bool isHissScrollEnabled = false;
    HissDetectorSettings settings;
    HissScrollDirection direction = HissScrollDirection::down;
};
State state(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame);
// The header's second text; none without a frame.
std::optional<std::string> secondaryState(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame);

struct Meter {
    std::string title;
    std::string valueText;
    double level = 0;                      // 0…1
    std::optional<double> thresholdLevel;  // 0…1
};
// "Hiss match", "Power", "Brightness", "Scroll speed" / "Speed preview".
std::vector<Meter> meters(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame);

std::string detectedText(std::int64_t hissCount);
std::string lastDurationText(std::optional<double> seconds);
std::string scrollText(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame);
inline constexpr const char* pausedText = "Visualization paused — recognition and scrolling continue.";
inline constexpr const char* visualizeHelp = "Pauses live meters and history without stopping recognition or scrolling.";

// The chart's levels, 0…1 (clamped; NaN gives 0): match over the shared scale, brightness,
// speed; and the threshold's level.
double matchScale(float threshold);
double matchLevel(float matchScore, float threshold);
double brightnessLevel(std::optional<float> brightnessHz);
double speedLevel(float proposedSpeed);
std::string spokenSummary(const std::vector<HissDetectorFrame>& frames);

// The value texts of the meters, shared by the chart's summary.
std::string matchText(float matchScore);
std::string brightnessText(std::optional<float> brightnessHz);
std::string percentText(double fraction);  // "%.0f%%" of fraction × 100, or "—"

}  // namespace burlix::HissTelemetryText

namespace burlix::HissPageRows {

// "5.0×", "58 ms", "40%", "290 ms", "-52 dB", "-16 dB", "900 px/s"; "—" where not finite or huge.
std::string sensitivityText(double value);
std::string millisecondsText(double milliseconds);
std::string ratioText(double ratio);
std::string decibelText(double dB);
std::string speedText(double pixelsPerSecond);

// The loudness range stays at least 1 dB open: "Control starts" stores at most full speed − 1,
// "Full speed" at least control starts + 1 (single precision).
HissDetectorSettings withQuietPower(HissDetectorSettings settings, double dB);
HissDetectorSettings withFullSpeedPower(HissDetectorSettings settings, double dB);
// "Reset Hiss": the recogniser's defaults, scrolling down at 900 px/s.
HissScrollSettings resetScroll();

}  // namespace burlix::HissPageRows
