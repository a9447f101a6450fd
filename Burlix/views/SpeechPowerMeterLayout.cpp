#include "Burlix/views/SpeechPowerMeterLayout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "BurlixCore/recognizer/RoviroSpeechGate.h"

namespace burlix {

namespace {

using Shape = SpeechPowerMeterLayout::Shape;
using Kind = Shape::Kind;

constexpr double bandY = 14;
constexpr double bandHeight = 5;

Shape box(Kind kind, double x, double y, double width, double height) {
    Shape shape;
    shape.kind = kind;
    shape.x = x;
    shape.y = y;
    shape.width = width;
    shape.height = height;
    return shape;
}

// Halves away from zero. Formatted from the rounded double, never through an integer type: a
// power far beyond any integer still gets its digits.
std::string rounded(float value) { return fmt::format("{:.0f}", std::round(double(value))); }

// Truncated toward zero. A threshold that is not a number is written as the formatter writes it.
std::string truncated(float value) { return fmt::format("{:.0f}", std::trunc(double(value))); }

}  // namespace

double SpeechPowerMeterLayout::x(float power, double width) { return width * SpeechPowerScale::fraction(power); }

std::vector<Shape> SpeechPowerMeterLayout::shapes(const Reading& reading, const Thresholds& thresholds, double width) {
    const auto at = [width](float power) { return x(power, width); };
    const SpeechPowerStats::Summary& summary = reading.summary;
    std::vector<Shape> drawn;
    drawn.push_back(box(Kind::track, 0, 0, width, barHeight));
    if (summary.roomMedian && summary.roomP90) {
        const double from = at(*summary.roomMedian);
        drawn.push_back(box(Kind::roomBand, from, bandY, std::max(2.0, at(*summary.roomP90) - from), bandHeight));
    }
    if (summary.speechP10 && summary.speechMedian && summary.speechP90) {
        const double from = at(*summary.speechMedian);
        drawn.push_back(box(Kind::upperSpeechBand, from, bandY, std::max(0.0, at(*summary.speechP90) - from), bandHeight));
    }
    if (summary.speechP10 && summary.speechMedian) {
        const double from = at(*summary.speechP10);
        drawn.push_back(box(Kind::lowerSpeechBand, from, bandY, std::max(2.0, at(*summary.speechMedian) - from), bandHeight));
    }
    if (reading.level) {
        Shape bar = box(Kind::levelBar, 0, 0, std::max(2.0, at(*reading.level)), barHeight);
        bar.speech = reading.isSpeech;
        drawn.push_back(std::move(bar));
    }
    if (reading.peak) drawn.push_back(box(Kind::peakTick, at(*reading.peak) - 1, 0, 2, barHeight));
    if (thresholds.continuationPower != thresholds.powerMinimum) {
        drawn.push_back(box(Kind::continuationLine, at(thresholds.continuationPower), 0, 0, canvasHeight));
    }
    if (thresholds.gatePower) {
        const double gate = at(*thresholds.gatePower);
        drawn.push_back(box(Kind::gateLine, gate, 0, 0, canvasHeight));
        Shape triangle;
        triangle.kind = Kind::gateTriangle;
        triangle.points = {{gate - 3, canvasHeight}, {gate + 3, canvasHeight}, {gate, canvasHeight - 4}};
        drawn.push_back(std::move(triangle));
        if (*thresholds.gatePower == thresholds.powerMinimum) {
            drawn.push_back(box(Kind::gateCap, at(thresholds.powerMinimum) - 4, 0, 8, 2));
        }
    }
    drawn.push_back(box(Kind::minimumLine, at(thresholds.powerMinimum), -1, 0, canvasHeight + 1));
    return drawn;
}

std::vector<SpeechPowerMeterLayout::TickLabel> SpeechPowerMeterLayout::ticks(double width, double height) {
    std::vector<TickLabel> labels;
    for (const float value : SpeechPowerScale::labelled) {
        // Kept clear of both ends so that the outer labels are not cut.
        const double centre = std::min(std::max(6.0, width * SpeechPowerScale::fraction(value)), width - 8);
        labels.push_back({SpeechPowerScale::label(value), centre, height / 2});
    }
    return labels;
}

std::string SpeechPowerMeterLayout::readout(const Reading& reading) {
    std::vector<std::string> parts;
    if (reading.level) parts.push_back("now " + rounded(*reading.level));
    const SpeechPowerStats::Summary& summary = reading.summary;
    if (summary.speechP10 && summary.speechMedian) {
        parts.push_back("speech p10 " + rounded(*summary.speechP10) + " \u00b7 median " + rounded(*summary.speechMedian));
    }
    if (summary.roomP90) parts.push_back("room p90 " + rounded(*summary.roomP90));
    if (parts.empty()) return " ";
    return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string SpeechPowerMeterLayout::tooltip(const Thresholds& thresholds) {
    std::string text = "Window power now (bar; tick: peak of the last " + std::to_string(peakHoldMilliseconds) +
                       " ms), on a log scale. ";
    text += "Green band: the last minute's windows the model judged speech (at Confidence), 10th percentile to median, ";
    text += "lighter to the 90th. Grey band: other windows, median to 90th percentile. ";
    text += "Orange line: Power minimum (" + truncated(thresholds.powerMinimum) + "); dashed: Continue power (" +
            truncated(thresholds.continuationPower) + ").";
    if (thresholds.gatePower) {
        text += *thresholds.gatePower != thresholds.powerMinimum ? " Purple: Quennivar gate Power minimum ("
                                                                 : " Purple cap: Quennivar gate shares Power minimum (";
        text += truncated(*thresholds.gatePower) + ").";
    }
    text += " Quiet windows below every sound's power gate aren't judged, so they count as other.";
    return text;
}

}  // namespace burlix
