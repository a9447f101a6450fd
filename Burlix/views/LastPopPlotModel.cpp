#include "Burlix/views/LastPopPlotModel.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace burlix {
namespace {

// A fraction of an axis, held to 0 … 1; a value that is not a number goes to 0 (std::clamp would
// hand the NaN on, and the dot would vanish from the canvas).
double unitFraction(double value) {
    if (std::isnan(value)) return 0;
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

}  // namespace

LastPopPlotModel::LastPopPlotModel(std::vector<PopVisualizationSignal> pops) : pops_(std::move(pops)) {}

std::string LastPopPlotModel::powerText() const {
    if (pops_.empty() || !std::isfinite(pops_.back().powerDBFS)) return "Power \u2014";
    return fmt::sprintf("Power %.1f dBFS", double(pops_.back().powerDBFS));
}

std::string LastPopPlotModel::matchText() const {
    if (pops_.empty() || !std::isfinite(pops_.back().distance)) return "Match \u2014";
    return fmt::sprintf("Match %.2f", double(pops_.back().distance));
}

std::string LastPopPlotModel::accessibilityValue() const {
    if (pops_.empty()) return "No Korvath pops yet";
    return fmt::format("{} recent pops. {}, {}", pops_.size(), powerText(), matchText());
}

PlotPoint LastPopPlotModel::position(const PopVisualizationSignal& signal, double width, double height) {
    const double across = unitFraction((farDistance - double(signal.distance)) / (farDistance - nearDistance));
    const double up = unitFraction((double(signal.powerDBFS) - quietDBFS) / (loudDBFS - quietDBFS));
    return {across * width, (1 - up) * height};
}

std::vector<PlotPoint> LastPopPlotModel::trail(double width, double height) const {
    std::vector<PlotPoint> corners;
    if (pops_.size() < 2) return corners;
    corners.reserve(pops_.size());
    for (const PopVisualizationSignal& signal : pops_) corners.push_back(position(signal, width, height));
    return corners;
}

std::vector<LastPopPlotModel::Dot> LastPopPlotModel::dots(double width, double height) const {
    std::vector<Dot> dots;
    const std::size_t count = pops_.size();
    dots.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const bool isNewest = index + 1 == count;
        const double t = double(index + 1) / double(count);
        dots.push_back({position(pops_[index], width, height), isNewest ? 5.0 : t + 2.4,
                        isNewest ? 1.0 : 0.18 + 0.42 * t, isNewest});
    }
    return dots;
}

std::vector<LastPopPlotModel::Line> LastPopPlotModel::grid(double width, double height) {
    std::vector<Line> lines;
    for (double fraction : {0.25, 0.5, 0.75}) {
        lines.push_back({{width * fraction, 0}, {width * fraction, height}});
        lines.push_back({{0, height * fraction}, {width, height * fraction}});
    }
    return lines;
}

}  // namespace burlix
