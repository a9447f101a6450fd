#pragma once
// SoundPlotSymbol: what a sample on a sound's recognition plot stands for (an accepted
// recognition, a sample of a held sound, or why a candidate was rejected), with its marker, its
// colour, its legend title and the order in which a sound's legend lists the rejections.
// SoundPlotGlyph: the three markers charts do not draw themselves, as paths in points.
//
// Plain values; any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/views/NamedColour.h"
#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

enum class SoundPlotSymbol { accepted, ongoing, confidence, power, stability, cooldown, otherSound, background, pop, speech, multiple };

// The rectangle glyphs are drawn in, in points with y growing downward.
struct PlotRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PlotRect&) const = default;
};
struct PlotPoint {
    double x = 0, y = 0;
    bool operator==(const PlotPoint&) const = default;
};

struct SoundPlotGlyph {
    enum class Kind { downTriangle, dash, pause };
    Kind kind;

    // One glyph's outline: closed polygons and rounded rectangles (continuous corners), filled
    // with the symbol's colour.
    struct RoundedRect {
        PlotRect rect;
        double radius = 0;
        bool operator==(const RoundedRect&) const = default;
    };
    struct Path {
        std::vector<std::vector<PlotPoint>> polygons;
        std::vector<RoundedRect> roundedRects;
    };
    // Drawn in the square of the rectangle's smaller side, centred in it.
    Path path(PlotRect in) const;
    bool operator==(const SoundPlotGlyph&) const = default;
};

namespace PlotSymbol {

// The markers: chart symbols, outlines stroked 1.5 points wide inside the marker, and glyphs.
enum class Marker { filledCircle, squareOutline, filledDiamond, glyph, cross, circleOutline, plus, filledSquare, asterisk };

std::span<const SoundPlotSymbol> allCases();
std::string_view rawValue(SoundPlotSymbol symbol);
std::optional<SoundPlotSymbol> fromRawValue(std::string_view text);

// No reason: accepted; exactly one of the eight: that reason's symbol; anything else: multiple.
// Never ongoing (the plot picks that for samples of a held sound).
SoundPlotSymbol fromReasons(CluckRejectionReasons reasons);

Marker marker(SoundPlotSymbol symbol);
// The glyph of a glyph marker (power, stability, cooldown); none for the others.
std::optional<SoundPlotGlyph> glyph(SoundPlotSymbol symbol);
// None: the primary foreground colour.
std::optional<NamedColour> colour(SoundPlotSymbol symbol);
std::string title(SoundPlotSymbol symbol, const RoviroSound& sound);
// The rejection symbols a sound's legend lists, in order: nine for the cluck, six for speech,
// seven (speech among them) for every other sound.
std::vector<SoundPlotSymbol> rejections(const RoviroSound& sound);

}  // namespace PlotSymbol
}  // namespace burlix
