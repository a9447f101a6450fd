#include "Burlix/views/HissTelemetryText.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace burlix::HissTelemetryText {
namespace {

constexpr double brightnessLow = 3445.3125;     // bin 40 of 512 at 44.1 kHz
constexpr double brightnessSpan = 12058.59375;  // to bin 180

double clamped(double level) {
    if (std::isnan(level)) return 0;
    return std::clamp(level, 0.0, 1.0);
}

// "%.Nf" of a finite value that printf can write briefly; "—" otherwise.
std::string fixed(const char* format, double value) {
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return "—";
    return fmt::sprintf(format, value);
}

std::string direction(HissScrollDirection direction) { return std::string(rawValue(direction)); }

bool tooQuiet(const Inputs& inputs, const HissDetectorFrame& frame) {
    return frame.matchScore >= inputs.settings.sensitivity && inputs.settings.quietPowerDBFS > frame.smoothedPowerDBFS;
}

}  // namespace

State state(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame) {
    if (!inputs.isHissEnabled) return {"Off", Dot::secondary};
    if (!inputs.isListening) return {"Mic unavailable", Dot::secondary};
    if (!frame) return {"Ready", Dot::green};
    // The dot follows its own shorter order.
    const Dot dot = frame->isSpeechGuarded             ? Dot::orange
                    : frame->isActive                  ? Dot::cyan
                    : frame->candidateProgress > 0     ? Dot::yellow
                                                       : Dot::green;
    if (frame->isSpeechGuarded) return {"Speech guard", dot};
    if (frame->isActive) {
        return {inputs.isHissScrollEnabled ? "Scrolling " + direction(inputs.direction) : std::string("Hissing"), dot};
    }
    if (tooQuiet(inputs, *frame)) return {"Too quiet", dot};
    if (frame->candidateProgress > 0) return {"Starting", dot};
    return {"Ready", dot};
}

std::optional<std::string> secondaryState(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame) {
    if (!frame) return std::nullopt;
    if (frame->isSpeechGuarded) return "Low band " + fixed("%.0f%%", frame->speechLowBandShare * 100.0);
    if (frame->isActive) return fixed("%.2f s", frame->activeDurationSeconds);
    if (tooQuiet(inputs, *frame)) return "Needs " + fixed("%.0f dBFS", inputs.settings.quietPowerDBFS);
    if (frame->candidateProgress > 0) return "Start " + fixed("%.0f%%", frame->candidateProgress * 100.0);
    return "Low band " + fixed("%.0f%%", frame->speechLowBandShare * 100.0);
}

double matchScale(float threshold) { return std::max(2.0 * threshold, 12.0); }

double matchLevel(float matchScore, float threshold) { return clamped(matchScore / matchScale(threshold)); }

double brightnessLevel(std::optional<float> brightnessHz) {
    if (!brightnessHz) return 0;
    return clamped((*brightnessHz - static_cast<float>(brightnessLow)) / static_cast<float>(brightnessSpan));
}

double speedLevel(float proposedSpeed) { return clamped(proposedSpeed); }

std::string matchText(float matchScore) {
    if (!(matchScore <= 99)) return ">99×";  // NaN too
    return fixed("%.2f×", matchScore);
}

std::string brightnessText(std::optional<float> brightnessHz) {
    return brightnessHz ? fixed("%.1f kHz", *brightnessHz / 1000.0) : std::string("—");
}

std::string percentText(double fraction) { return fixed("%.0f%%", fraction * 100.0); }

std::vector<Meter> meters(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame) {
    const float sensitivity = inputs.settings.sensitivity;
    const std::string speedTitle = inputs.isHissScrollEnabled ? "Scroll speed" : "Speed preview";
    const double thresholdMark = clamped(sensitivity / matchScale(sensitivity));
    const double powerMark = clamped((inputs.settings.quietPowerDBFS + 60.0) / 60.0);
    if (!frame) {
        return {{"Hiss match", "—", 0, thresholdMark}, {"Power", "—", 0, powerMark}, {"Brightness", "—", 0, std::nullopt},
                {speedTitle, "—", 0, std::nullopt}};
    }
    return {
        {"Hiss match", matchText(frame->matchScore), matchLevel(frame->matchScore, sensitivity), thresholdMark},
        {"Power", fixed("%.1f dBFS", frame->smoothedPowerDBFS), clamped((frame->smoothedPowerDBFS + 60.0) / 60.0), powerMark},
        {"Brightness", brightnessText(frame->brightnessHz), brightnessLevel(frame->brightnessHz), std::nullopt},
        {speedTitle, percentText(frame->proposedSpeed), speedLevel(frame->proposedSpeed), std::nullopt},
    };
}

std::string detectedText(std::int64_t hissCount) { return fmt::format("Detected {}", hissCount); }

std::string lastDurationText(std::optional<double> seconds) {
    return seconds ? "Last " + fixed("%.2f s", *seconds) : std::string("Last —");
}

std::string scrollText(const Inputs& inputs, const std::optional<HissDetectorFrame>& frame) {
    if (!inputs.isHissScrollEnabled) return "Preview only — not scrolling";
    const std::string way = direction(inputs.direction);
    if (frame && frame->isActive) return "Scrolling " + way + " at " + percentText(frame->proposedSpeed);
    return "Scroll " + way + " armed";
}

std::string spokenSummary(const std::vector<HissDetectorFrame>& frames) {
    if (frames.empty()) return "No hiss signal yet";
    const HissDetectorFrame& newest = frames.back();
    return "Match " + matchText(newest.matchScore) + ", brightness " + brightnessText(newest.brightnessHz) + ", speed " +
           percentText(newest.proposedSpeed);
}

}  // namespace burlix::HissTelemetryText

namespace burlix::HissPageRows {
namespace {

std::string whole(double value, const char* unit) {
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15) return std::string("—") + unit;
    return fmt::format("{}{}", static_cast<long long>(std::round(value)), unit);
}

}  // namespace

std::string sensitivityText(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return "—×";
    return fmt::sprintf("%.1f×", value);
}
std::string millisecondsText(double milliseconds) { return whole(milliseconds, " ms"); }
std::string ratioText(double ratio) {
    if (!std::isfinite(ratio) || std::fabs(ratio) > 1e13) return "—%";
    return fmt::sprintf("%.0f%%", ratio * 100.0);
}
std::string decibelText(double dB) { return whole(dB, " dB"); }
std::string speedText(double pixelsPerSecond) { return whole(pixelsPerSecond, " px/s"); }

HissDetectorSettings withQuietPower(HissDetectorSettings settings, double dB) {
    settings.quietPowerDBFS = std::min(static_cast<float>(dB), settings.fullSpeedPowerDBFS - 1.0f);
    return settings;
}

HissDetectorSettings withFullSpeedPower(HissDetectorSettings settings, double dB) {
    const float value = static_cast<float>(dB);
    const float floor = settings.quietPowerDBFS + 1.0f;
    settings.fullSpeedPowerDBFS = value > floor ? value : floor;
    return settings;
}

HissScrollSettings resetScroll() { return HissScrollSettings{HissScrollDirection::down, 900}; }

}  // namespace burlix::HissPageRows
