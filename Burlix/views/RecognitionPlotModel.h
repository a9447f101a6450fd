#pragma once
// RecognitionPlotModel: the arithmetic and texts of a sound's recognition plot, apart from how it
// is drawn: which samples are plotted (the window), their markers, the counts, the two scales,
// the two detail lines, and what a hover or a click picks. It keeps the plot's own state, the
// last click (`selection`) and the hovered sample (`hoveredID`), across redraws.
//
// Geometry is in points inside the chart, y growing downward; the plot area is the part of the
// chart the scales map onto. Samples whose confidence or power is not finite are counted but get
// no marker, never widen a scale and are never picked.
//
// Main thread only, like the history it reads.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Burlix/controller/CluckHistory.h"
#include "Burlix/views/SoundPlotSymbol.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

// One axis's data range, lower end first.
struct PlotDomain {
    double lower = 0, upper = 0;
    bool operator==(const PlotDomain&) const = default;
};

// The chart's two linear scales over a plot area of `width` × `height` points: confidence in
// percent across, with 8 points of padding at the start and 10 at the end, power up the full
// height (y grows downward, so louder samples sit higher).
struct RecognitionPlotScales {
    PlotDomain confidence, power;
    double width = 0, height = 0;

    static constexpr double leadingPadding = 8, trailingPadding = 10;

    // Where a value pair lies, from the plot area's origin; none when either value is not finite
    // or the area is too small to place anything.
    std::optional<PlotPoint> position(double confidencePercent, double power) const;
    std::optional<PlotPoint> position(const CluckRecognition& sample) const;
    // The data values at a distance from the plot area's left or top edge; none when the scale
    // cannot be inverted.
    std::optional<double> confidenceAt(double x) const;
    std::optional<double> powerAt(double y) const;
};

// A click on the plot: the minimums it chose and the sample clicked, absent for an empty place.
struct CluckPlotSelection {
    float confidence = 0;
    float power = 0;
    std::optional<CluckRecognition> recognition;

    // Places a sample inside the plot area, or gives none.
    using Position = std::function<std::optional<PlotPoint>(const CluckRecognition&)>;
    // The sample nearest to `location` within 12 points (squared distance at most 144), newest
    // first so that of two at one distance the newer wins; none outside `plotArea` or when no
    // finite, placeable sample is that close. Points into `recognitions`.
    static const CluckRecognition* nearest(PlotPoint location, PlotRect plotArea,
                                           std::span<const CluckRecognition> recognitions, const Position& position);
};

class RecognitionPlotModel {
public:
    using Location = burlix::PlotPoint;

    // One plotted sample's marker.
    struct PlotPoint {
        std::int64_t id = 0;
        double confidence = 0;  // percent
        double power = 0;
        SoundPlotSymbol symbol = SoundPlotSymbol::accepted;
        std::optional<NamedColour> colour;  // none: the foreground colour
        double opacity = 0.75;
        double symbolArea = 48;  // square points
        bool operator==(const PlotPoint&) const = default;
    };
    struct Counts {
        std::int64_t accepted = 0, ongoing = 0, rejected = 0;
        bool operator==(const Counts&) const = default;
    };
    struct Thresholds {
        float confidence = 0, power = 0;
        bool operator==(const Thresholds&) const = default;
    };
    // The second detail line and its tooltip (also the accessibility hint).
    struct ReasonLine {
        std::string text, help;
        bool operator==(const ReasonLine&) const = default;
    };
    struct LegendEntry {
        SoundPlotSymbol symbol;
        std::string title;
        bool operator==(const LegendEntry&) const = default;
    };

    explicit RecognitionPlotModel(RoviroSound sound);

    // New inputs for the next drawing. A history that becomes empty drops the selection and the
    // hovered sample.
    void update(std::vector<CluckRecognition> recognitions, float confidenceThreshold, float powerThreshold,
                bool isEnabled);

    const RoviroSound& sound() const { return sound_; }
    bool isEnabled() const { return isEnabled_; }
    // Samples plotted: the last 180 of a continuous sound, the last 120 of any other.
    static std::size_t windowLength(const RoviroSound& sound);
    std::span<const CluckRecognition> window() const;

    std::optional<std::int64_t> newestID() const;
    // The hovered sample, else the clicked one; none with neither.
    std::optional<std::int64_t> highlightedID() const;
    // The hovered sample, else the clicked one, else the newest, while each is in the window.
    const CluckRecognition* detailSample() const;
    Counts counts() const;
    // One per finite sample of the window, in window order (the newest last, on top).
    std::vector<PlotPoint> points() const;
    // In percent: at least 94 to 100, reaching 3 below the lowest sample or minimum, never below 0.
    PlotDomain confidenceDomain() const;
    // From the smaller of 0 and the lowest value to the larger of 100 and 1.1 × the highest.
    PlotDomain powerDomain() const;
    RecognitionPlotScales scales(double plotWidth, double plotHeight) const;
    // The minimum lines: confidence in percent and power; none when the minimum is not finite.
    std::optional<double> confidenceRule() const;
    std::optional<double> powerRule() const;

    // A click at `location` in the chart, with the plot area in the same coordinates: stores the
    // selection and gives the minimums to send, or none when the click does nothing.
    std::optional<Thresholds> click(Location location, PlotRect plotArea);
    // The pointer moved to `location` (none: it left the chart); whether `hoveredID` changed.
    bool hover(std::optional<Location> location, PlotRect plotArea);
    const std::optional<CluckPlotSelection>& selection() const { return selection_; }
    std::optional<std::int64_t> hoveredID() const { return hoveredID_; }

    // --- texts ---
    // "Accepted cluck 12: 91.5% confidence · 230 power", or " " without a detail sample.
    std::string detailLine() const;
    ReasonLine reasonLine() const;
    std::string accessibilityLabel() const;
    // The centred message of an empty plot; none while the window holds samples.
    std::optional<std::string> emptyMessage() const;
    // The note under a plot whose sound is not recognised now; none otherwise.
    std::optional<std::string> offNote() const;
    std::string help() const;
    static std::string accessibilityHint();
    // The first legend row's texts: the accepted entry's, the ongoing entry's (continuous sounds
    // only) and the rejected count's.
    std::string acceptedLegendText() const;
    std::optional<std::string> ongoingLegendText() const;
    std::string rejectedLegendText() const;
    std::vector<LegendEntry> rejectionLegend() const;

    // Accessibility identifiers: the cluck's own, "…RoviroSound…" for every other sound.
    std::string plotIdentifier() const;
    std::string detailIdentifier() const;
    std::string reasonIdentifier() const;

    // --- texts of one sample ---
    // Confidence × 100 with up to 3 fraction digits in the user's locale and "%" ("85%"); "—"
    // when not finite.
    static std::string confidenceText(float confidence);
    // Up to 3 fraction digits in the user's locale, no unit; "—" when not finite.
    static std::string powerText(float power);
    // "Ongoing hum", "Rejected candidate 57", "Accepted cluck 12", "Start hum 3".
    static std::string label(const CluckRecognition& sample, const RoviroSound& sound);
    static std::string accessibilityValue(const CluckRecognition& sample, const RoviroSound& sound);
    // The sample's label, with ", latest" for the newest.
    std::string accessibilityLabel(const CluckRecognition& sample) const;

    // --- axes ---
    // Round values inside the domain, about `aim` of them and never more than 2 × aim + 1, for
    // any domain however wide; none for a domain that is not finite or is empty.
    static std::vector<double> axisMarks(PlotDomain domain, int aim);
    static constexpr int confidenceMarkAim = 5, powerMarkAim = 4;
    // A confidence mark: 0 or 1 fraction digits in the user's locale and "%".
    static std::string confidenceMarkText(double percent);
    // A power mark, with as many fraction digits as the marks' spacing needs.
    static std::string powerMarkText(double power, double spacing);

    // The pop's recogniser settings after a click on its plot chose new minimums: both taken,
    // the catch rate kept only when the cutoff is exactly the old one (otherwise a chosen catch
    // rate would go on driving a cutoff the user has just replaced).
    static RoviroRecognizerSettings popSettingsFromPlot(RoviroRecognizerSettings current, float confidence,
                                                        float power);

private:
    const CluckRecognition* find(std::int64_t id) const;

    RoviroSound sound_;
    std::vector<CluckRecognition> recognitions_;
    float confidenceThreshold_ = 0;
    float powerThreshold_ = 0;
    bool isEnabled_ = false;
    std::optional<CluckPlotSelection> selection_;
    std::optional<std::int64_t> hoveredID_;
};

}  // namespace burlix
