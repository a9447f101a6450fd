#include "Burlix/views/RecognitionPlotModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "Platform/Text.h"

namespace burlix {
namespace {

constexpr std::size_t continuousWindow = 180;
constexpr std::size_t otherWindow = 120;
constexpr double pickRadiusSquared = 144;  // 12 points
constexpr const char* dash = "\u2014";

bool isFinite(const CluckRecognition& sample) {
    return std::isfinite(sample.confidence) && std::isfinite(sample.power);
}

bool contains(PlotRect rect, PlotPoint location) {
    return location.x >= rect.x && location.x <= rect.x + rect.width && location.y >= rect.y &&
           location.y <= rect.y + rect.height;
}

// A number in the user's locale with at most `fractionDigits` digits after the separator; the
// rounding is ours (half away from zero), so the locale's writer only lays the digits out.
std::string localNumber(double value, int fractionDigits) {
    if (!std::isfinite(value)) return dash;
    const double scale = std::pow(10.0, fractionDigits);
    double rounded = std::round(value * scale) / scale;
    if (!std::isfinite(rounded)) rounded = value;  // beyond the scaled range the digits are whole anyway
    if (rounded == 0) rounded = 0;                 // no "-0"
    return text::formatNumber(rounded);
}

}  // namespace

// --- scales ---

std::optional<PlotPoint> RecognitionPlotScales::position(double confidencePercent, double powerValue) const {
    const double usableWidth = width - leadingPadding - trailingPadding;
    const double confidenceSpan = confidence.upper - confidence.lower;
    const double powerSpan = power.upper - power.lower;
    if (!std::isfinite(confidencePercent) || !std::isfinite(powerValue) || !(usableWidth > 0) || !(height > 0) ||
        !(confidenceSpan > 0) || !(powerSpan > 0) || !std::isfinite(confidenceSpan) || !std::isfinite(powerSpan)) {
        return std::nullopt;
    }
    const double x = leadingPadding + (confidencePercent - confidence.lower) / confidenceSpan * usableWidth;
    const double y = height - (powerValue - power.lower) / powerSpan * height;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return PlotPoint{x, y};
}

std::optional<PlotPoint> RecognitionPlotScales::position(const CluckRecognition& sample) const {
    return position(double(sample.confidence) * 100.0, double(sample.power));
}

std::optional<double> RecognitionPlotScales::confidenceAt(double x) const {
    const double usableWidth = width - leadingPadding - trailingPadding;
    const double span = confidence.upper - confidence.lower;
    if (!(usableWidth > 0) || !(span > 0) || !std::isfinite(span) || !std::isfinite(x)) return std::nullopt;
    return confidence.lower + (x - leadingPadding) / usableWidth * span;
}

std::optional<double> RecognitionPlotScales::powerAt(double y) const {
    const double span = power.upper - power.lower;
    if (!(height > 0) || !(span > 0) || !std::isfinite(span) || !std::isfinite(y)) return std::nullopt;
    return power.lower + (height - y) / height * span;
}

// --- selection ---

const CluckRecognition* CluckPlotSelection::nearest(PlotPoint location, PlotRect plotArea,
                                                    std::span<const CluckRecognition> recognitions,
                                                    const Position& position) {
    if (recognitions.empty() || !contains(plotArea, location)) return nullptr;
    const PlotPoint inside{location.x - plotArea.x, location.y - plotArea.y};
    const CluckRecognition* candidate = nullptr;
    double candidateDistance = pickRadiusSquared;
    for (auto sample = recognitions.rbegin(); sample != recognitions.rend(); ++sample) {
        if (!isFinite(*sample)) continue;
        const std::optional<PlotPoint> placed = position(*sample);
        if (!placed) continue;
        const double dx = placed->x - inside.x;
        const double dy = placed->y - inside.y;
        const double distance = dx * dx + dy * dy;
        // The first within reach is taken at once; later (older) ones only when strictly nearer.
        if (candidate == nullptr ? distance <= candidateDistance : distance < candidateDistance) {
            candidate = &*sample;
            candidateDistance = distance;
        }
    }
    return candidate;
}

// --- model ---

RecognitionPlotModel::RecognitionPlotModel(RoviroSound sound) : sound_(std::move(sound)) {}

void RecognitionPlotModel::update(std::vector<CluckRecognition> recognitions, float confidenceThreshold,
                                  float powerThreshold, bool isEnabled) {
    if (!recognitions_.empty() && recognitions.empty()) {
        selection_.reset();
        hoveredID_.reset();
    }
    recognitions_ = std::move(recognitions);
    confidenceThreshold_ = confidenceThreshold;
    powerThreshold_ = powerThreshold;
    isEnabled_ = isEnabled;
}

std::size_t RecognitionPlotModel::windowLength(const RoviroSound& sound) {
    return sound.isContinuous() ? continuousWindow : otherWindow;
}

std::span<const CluckRecognition> RecognitionPlotModel::window() const {
    const std::size_t length = std::min(recognitions_.size(), windowLength(sound_));
    return std::span<const CluckRecognition>(recognitions_).last(length);
}

std::optional<std::int64_t> RecognitionPlotModel::newestID() const {
    const auto samples = window();
    if (samples.empty()) return std::nullopt;
    return samples.back().id;
}

std::optional<std::int64_t> RecognitionPlotModel::highlightedID() const {
    if (hoveredID_) return hoveredID_;
    if (selection_ && selection_->recognition) return selection_->recognition->id;
    return std::nullopt;
}

const CluckRecognition* RecognitionPlotModel::find(std::int64_t id) const {
    for (const CluckRecognition& sample : window()) {
        if (sample.id == id) return &sample;
    }
    return nullptr;
}

const CluckRecognition* RecognitionPlotModel::detailSample() const {
    if (hoveredID_) {
        if (const auto* hovered = find(*hoveredID_)) return hovered;
    }
    if (selection_ && selection_->recognition) {
        if (const auto* selected = find(selection_->recognition->id)) return selected;
    }
    const auto samples = window();
    return samples.empty() ? nullptr : &samples.back();
}

RecognitionPlotModel::Counts RecognitionPlotModel::counts() const {
    Counts counts;
    for (const CluckRecognition& sample : window()) {
        const bool rejected = !sample.rejectionReasons.isEmpty();
        if (sample.isOngoing) ++counts.ongoing;
        if (rejected) ++counts.rejected;
        if (!rejected && !sample.isOngoing) ++counts.accepted;
    }
    return counts;
}

std::vector<RecognitionPlotModel::PlotPoint> RecognitionPlotModel::points() const {
    const auto samples = window();
    const std::optional<std::int64_t> newest = newestID();
    const std::optional<std::int64_t> highlighted = highlightedID();
    std::vector<PlotPoint> points;
    points.reserve(samples.size());
    for (const CluckRecognition& sample : samples) {
        if (!isFinite(sample)) continue;
        const bool isNewest = sample.id == newest;
        const bool isHighlighted = sample.id == highlighted;
        const SoundPlotSymbol symbol =
            sample.isOngoing ? SoundPlotSymbol::ongoing : PlotSymbol::fromReasons(sample.rejectionReasons);
        double area = 48;
        if (isHighlighted) {
            area = 144;
        } else if (isNewest) {
            area = 96;
        } else if (!sample.rejectionReasons.isEmpty()) {
            area = 64;
        }
        points.push_back({sample.id, double(sample.confidence) * 100.0, double(sample.power), symbol,
                          PlotSymbol::colour(symbol), isNewest || isHighlighted ? 1.0 : 0.75, area});
    }
    return points;
}

PlotDomain RecognitionPlotModel::confidenceDomain() const {
    double lowest = 97, highest = 100;
    const auto take = [&](double value) {
        if (!std::isfinite(value)) return;
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    };
    if (std::isfinite(confidenceThreshold_)) take(double(confidenceThreshold_) * 100.0);
    for (const CluckRecognition& sample : window()) {
        if (isFinite(sample)) take(double(sample.confidence) * 100.0);
    }
    return {std::max(0.0, lowest - 3), std::max(highest, lowest + 3)};
}

PlotDomain RecognitionPlotModel::powerDomain() const {
    double lowest = 0, highest = 100;
    bool any = false;
    double largest = -std::numeric_limits<double>::infinity();
    const auto take = [&](double value) {
        if (!std::isfinite(value)) return;
        any = true;
        lowest = std::min(lowest, value);
        largest = std::max(largest, value);
    };
    if (std::isfinite(powerThreshold_)) take(double(powerThreshold_));
    for (const CluckRecognition& sample : window()) {
        if (isFinite(sample)) take(double(sample.power));
    }
    if (any) highest = std::max(100.0, 1.1 * largest);
    return {lowest, highest};
}

RecognitionPlotScales RecognitionPlotModel::scales(double plotWidth, double plotHeight) const {
    return {confidenceDomain(), powerDomain(), plotWidth, plotHeight};
}

std::optional<double> RecognitionPlotModel::confidenceRule() const {
    if (!std::isfinite(confidenceThreshold_)) return std::nullopt;
    return double(confidenceThreshold_) * 100.0;
}

std::optional<double> RecognitionPlotModel::powerRule() const {
    if (!std::isfinite(powerThreshold_)) return std::nullopt;
    return double(powerThreshold_);
}

std::optional<RecognitionPlotModel::Thresholds> RecognitionPlotModel::click(Location location, PlotRect plotArea) {
    if (!contains(plotArea, location)) return std::nullopt;
    const RecognitionPlotScales scale = scales(plotArea.width, plotArea.height);
    const auto position = [&scale](const CluckRecognition& sample) { return scale.position(sample); };
    if (const CluckRecognition* picked = CluckPlotSelection::nearest(location, plotArea, window(), position)) {
        selection_ = CluckPlotSelection{picked->confidence, picked->power, *picked};
        return Thresholds{picked->confidence, picked->power};
    }
    const std::optional<double> x = scale.confidenceAt(location.x - plotArea.x);
    const std::optional<double> y = scale.powerAt(location.y - plotArea.y);
    if (!x || !y) return std::nullopt;
    const double fraction = *x / 100.0;
    if (!std::isfinite(fraction) || !std::isfinite(*y) || *y > double(std::numeric_limits<float>::max())) {
        return std::nullopt;
    }
    const float confidence = fraction < 0.5 ? 0.5f : fraction >= 1 ? 1.0f : float(fraction);
    const float power = *y < 0 ? 0.0f : float(*y);
    selection_ = CluckPlotSelection{confidence, power, std::nullopt};
    return Thresholds{confidence, power};
}

bool RecognitionPlotModel::hover(std::optional<Location> location, PlotRect plotArea) {
    std::optional<std::int64_t> hovered;
    if (location) {
        const RecognitionPlotScales scale = scales(plotArea.width, plotArea.height);
        const auto position = [&scale](const CluckRecognition& sample) { return scale.position(sample); };
        if (const CluckRecognition* picked = CluckPlotSelection::nearest(*location, plotArea, window(), position)) {
            hovered = picked->id;
        }
    }
    if (hovered == hoveredID_) return false;
    hoveredID_ = hovered;
    return true;
}

// --- texts ---

std::string RecognitionPlotModel::confidenceText(float confidence) {
    const double percent = double(confidence) * 100.0;
    if (!std::isfinite(percent)) return dash;
    return localNumber(percent, 3) + "%";
}

std::string RecognitionPlotModel::powerText(float power) { return localNumber(double(power), 3); }

std::string RecognitionPlotModel::label(const CluckRecognition& sample, const RoviroSound& sound) {
    if (sample.isOngoing) return "Ongoing " + sound.plotName();
    if (!sample.rejectionReasons.isEmpty()) return fmt::format("Rejected candidate {}", sample.id);
    return fmt::format("{} {} {}", sound.isContinuous() ? "Start" : "Accepted", sound.plotName(),
                       sample.cluckNumber.value_or(sample.id));
}

std::string RecognitionPlotModel::accessibilityValue(const CluckRecognition& sample, const RoviroSound& sound) {
    std::string value = confidenceText(sample.confidence) + " confidence, " + powerText(sample.power) + " power";
    if (!sample.rejectionReasons.isEmpty()) value += ", rejected: " + sample.rejectionReasons.explanation(sound);
    return value;
}

std::string RecognitionPlotModel::accessibilityLabel(const CluckRecognition& sample) const {
    std::string text = label(sample, sound_);
    if (sample.id == newestID()) text += ", latest";
    return text;
}

std::string RecognitionPlotModel::detailLine() const {
    const CluckRecognition* sample = detailSample();
    if (sample == nullptr) return " ";
    return label(*sample, sound_) + ": " + confidenceText(sample->confidence) + " confidence \u00b7 " +
           powerText(sample->power) + " power";
}

RecognitionPlotModel::ReasonLine RecognitionPlotModel::reasonLine() const {
    const CluckRecognition* sample = detailSample();
    if (sample != nullptr && sample->isOngoing) {
        return {"Ongoing recognition \u00b7 same sound held",
                "The same sound was still recognized. Its action was not triggered again."};
    }
    if (sample != nullptr && !sample->rejectionReasons.isEmpty()) {
        return {"Rejected: " + sample->rejectionReasons.summary(sound_), sample->rejectionReasons.explanation(sound_)};
    }
    return {" ", CluckRejectionReasons{}.explanation(sound_)};
}

std::string RecognitionPlotModel::accessibilityLabel() const {
    const Counts counted = counts();
    return fmt::format("{} accepted {}, {} ongoing samples and {} rejected candidates, model confidence versus power",
                       counted.accepted, sound_.plotPlural(), counted.ongoing, counted.rejected);
}

std::optional<std::string> RecognitionPlotModel::emptyMessage() const {
    if (!window().empty()) return std::nullopt;
    if (isEnabled_) return "No " + sound_.plotName() + " candidates yet";
    if (sound_.isBlockerOnly()) return "Plots while Burlix is active";
    return "Enable " + sound_.plotPlural() + " to recognize them";
}

std::optional<std::string> RecognitionPlotModel::offNote() const {
    if (isEnabled_ || sound_.isBlockerOnly()) return std::nullopt;
    return sound_.title() + " recognition is off. Previous candidates remain in the plot.";
}

std::string RecognitionPlotModel::help() const {
    std::string text =
        "Hover for all reasons; click to set both minimums. Lines show current settings; outcomes stay as recorded. ";
    if (sound_.isContinuous()) {
        text += "Up to 60 of each outcome. Samples retain interruptions and the weakest confidence during a hold, "
                "including quiet and confidence below 50%; up to 10/s while this tab is open.";
    } else {
        text += "Up to 60 of each outcome. Rejected samples: \u226550% confidence, power >15, up to 10/s while this tab "
                "is open.";
    }
    return text;
}

std::string RecognitionPlotModel::accessibilityHint() {
    return "Hover over a point to inspect it without changing settings. Click a point or position to set both "
           "minimums. Exact value fields are also available above.";
}

std::string RecognitionPlotModel::acceptedLegendText() const {
    return fmt::format("{} {}", sound_.isContinuous() ? "Starts" : "Accepted", counts().accepted);
}

std::optional<std::string> RecognitionPlotModel::ongoingLegendText() const {
    if (!sound_.isContinuous()) return std::nullopt;
    return fmt::format("Ongoing {}", counts().ongoing);
}

std::string RecognitionPlotModel::rejectedLegendText() const { return fmt::format("Rejected {}", counts().rejected); }

std::vector<RecognitionPlotModel::LegendEntry> RecognitionPlotModel::rejectionLegend() const {
    std::vector<LegendEntry> entries;
    for (SoundPlotSymbol symbol : PlotSymbol::rejections(sound_)) entries.push_back({symbol, PlotSymbol::title(symbol, sound_)});
    return entries;
}

std::string RecognitionPlotModel::plotIdentifier() const {
    return sound_ == RoviroSound::cluck ? "cluckRecognitionPlot" : "roviroSoundRecognitionPlot";
}

std::string RecognitionPlotModel::detailIdentifier() const {
    return sound_ == RoviroSound::cluck ? "latestCluckValues" : "latestRoviroSoundValues";
}

std::string RecognitionPlotModel::reasonIdentifier() const {
    return sound_ == RoviroSound::cluck ? "cluckRejectionReason" : "roviroSoundRejectionReason";
}

// --- axes ---

std::vector<double> RecognitionPlotModel::axisMarks(PlotDomain domain, int aim) {
    const double span = domain.upper - domain.lower;
    if (aim < 1 || !std::isfinite(domain.lower) || !std::isfinite(domain.upper) || !std::isfinite(span) ||
        !(span > 0)) {
        return {};
    }
    // A round spacing (1, 2 or 5 times a power of ten) near span / aim.
    const double rough = span / aim;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double normalised = rough / magnitude;
    const double spacing = magnitude * (normalised < 1.5 ? 1 : normalised < 3 ? 2 : normalised < 7 ? 5 : 10);
    if (!std::isfinite(spacing) || !(spacing > 0)) return {};
    const double first = std::ceil(domain.lower / spacing) * spacing;
    // Counted by index, never by adding to the value, so that a spacing lost in the rounding of
    // huge values cannot loop for ever; the cap holds whatever the arithmetic gives.
    const int most = 2 * aim + 1;
    const double tolerance = spacing * 1e-9;
    std::vector<double> marks;
    for (int index = 0; index < most; ++index) {
        const double value = first + index * spacing;
        if (!std::isfinite(value) || value > domain.upper + tolerance) break;
        if (!marks.empty() && !(value > marks.back())) break;
        marks.push_back(value);
    }
    return marks;
}

std::string RecognitionPlotModel::confidenceMarkText(double percent) { return localNumber(percent, 1) + "%"; }

std::string RecognitionPlotModel::powerMarkText(double power, double spacing) {
    int digits = 0;
    if (std::isfinite(spacing) && spacing > 0 && spacing < 1) digits = std::min(6, int(std::ceil(-std::log10(spacing))));
    return localNumber(power, digits);
}

RoviroRecognizerSettings RecognitionPlotModel::popSettingsFromPlot(RoviroRecognizerSettings current, float confidence,
                                                                   float power) {
    if (confidence != current.popProbabilityThreshold) current.popTargetRecall.reset();
    current.popProbabilityThreshold = confidence;
    current.popPowerThreshold = power;
    return current;
}

}  // namespace burlix
