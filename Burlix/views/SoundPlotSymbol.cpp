#include "Burlix/views/SoundPlotSymbol.h"

#include <algorithm>
#include <array>

namespace burlix {

SoundPlotGlyph::Path SoundPlotGlyph::path(PlotRect in) const {
    const double s = std::min(in.width, in.height);
    const double left = in.x + in.width / 2 - s / 2;
    const double top = in.y + in.height / 2 - s / 2;
    Path path;
    switch (kind) {
        case Kind::downTriangle:
            path.polygons.push_back({{left, top + 0.08 * s}, {left + s, top + 0.08 * s}, {left + s / 2, top + s}});
            break;
        case Kind::dash: path.roundedRects.push_back({{left + 0.05 * s, top + 0.36 * s, 0.9 * s, 0.28 * s}, 0.14 * s}); break;
        case Kind::pause:
            for (double offset : {0.14, 0.62}) {
                path.roundedRects.push_back({{left + offset * s, top + 0.06 * s, 0.24 * s, 0.88 * s}, 0.07 * s});
            }
            break;
    }
    return path;
}

namespace PlotSymbol {

namespace {

struct Entry {
    SoundPlotSymbol symbol;
    std::string_view raw;
    Marker marker;
    std::optional<NamedColour> colour;
    std::string_view title;
};

constexpr std::array<Entry, 11> entries{{
    {SoundPlotSymbol::accepted, "accepted", Marker::filledCircle, NamedColour::teal, "Accepted"},
    {SoundPlotSymbol::ongoing, "ongoing", Marker::squareOutline, NamedColour::teal, "Ongoing"},
    {SoundPlotSymbol::confidence, "confidence", Marker::filledDiamond, NamedColour::blue, "Low confidence"},
    {SoundPlotSymbol::power, "power", Marker::glyph, NamedColour::blue, "Low power"},
    {SoundPlotSymbol::stability, "stability", Marker::glyph, NamedColour::purple, "Too brief"},
    {SoundPlotSymbol::cooldown, "cooldown", Marker::glyph, NamedColour::purple, "Cooldown / repeat"},
    {SoundPlotSymbol::otherSound, "otherSound", Marker::cross, NamedColour::pink, "Other sound"},
    {SoundPlotSymbol::background, "background", Marker::circleOutline, NamedColour::gray, "Background"},
    {SoundPlotSymbol::pop, "pop", Marker::plus, NamedColour::gray, "Recent pop"},
    {SoundPlotSymbol::speech, "speech", Marker::filledSquare, NamedColour::gray, "Speech"},
    {SoundPlotSymbol::multiple, "multiple", Marker::asterisk, std::nullopt, "Multiple reasons"},
}};

constexpr std::array<SoundPlotSymbol, 11> symbols{
    SoundPlotSymbol::accepted, SoundPlotSymbol::ongoing,    SoundPlotSymbol::confidence, SoundPlotSymbol::power,
    SoundPlotSymbol::stability, SoundPlotSymbol::cooldown,  SoundPlotSymbol::otherSound, SoundPlotSymbol::background,
    SoundPlotSymbol::pop,      SoundPlotSymbol::speech,     SoundPlotSymbol::multiple};

const Entry& entryOf(SoundPlotSymbol symbol) { return entries[static_cast<std::size_t>(symbol)]; }

// The single reasons with a symbol of their own.
constexpr std::array<std::pair<CluckRejectionReasons, SoundPlotSymbol>, 8> singleReasons{{
    {CluckRejectionReasons::confidence, SoundPlotSymbol::confidence},
    {CluckRejectionReasons::power, SoundPlotSymbol::power},
    {CluckRejectionReasons::stability, SoundPlotSymbol::stability},
    {CluckRejectionReasons::cooldown, SoundPlotSymbol::cooldown},
    {CluckRejectionReasons::otherSound, SoundPlotSymbol::otherSound},
    {CluckRejectionReasons::background, SoundPlotSymbol::background},
    {CluckRejectionReasons::pop, SoundPlotSymbol::pop},
    {CluckRejectionReasons::speech, SoundPlotSymbol::speech},
}};

}  // namespace

std::span<const SoundPlotSymbol> allCases() { return symbols; }

std::string_view rawValue(SoundPlotSymbol symbol) { return entryOf(symbol).raw; }

std::optional<SoundPlotSymbol> fromRawValue(std::string_view text) {
    for (const Entry& entry : entries) {
        if (entry.raw == text) return entry.symbol;
    }
    return std::nullopt;
}

SoundPlotSymbol fromReasons(CluckRejectionReasons reasons) {
    if (reasons.isEmpty()) return SoundPlotSymbol::accepted;
    for (const auto& [reason, symbol] : singleReasons) {
        if (reasons == reason) return symbol;
    }
    return SoundPlotSymbol::multiple;
}

Marker marker(SoundPlotSymbol symbol) { return entryOf(symbol).marker; }

std::optional<SoundPlotGlyph> glyph(SoundPlotSymbol symbol) {
    switch (symbol) {
        case SoundPlotSymbol::power: return SoundPlotGlyph{SoundPlotGlyph::Kind::downTriangle};
        case SoundPlotSymbol::stability: return SoundPlotGlyph{SoundPlotGlyph::Kind::dash};
        case SoundPlotSymbol::cooldown: return SoundPlotGlyph{SoundPlotGlyph::Kind::pause};
        default: return std::nullopt;
    }
}

std::optional<NamedColour> colour(SoundPlotSymbol symbol) { return entryOf(symbol).colour; }

std::string title(SoundPlotSymbol symbol, const RoviroSound& sound) {
    if (symbol == SoundPlotSymbol::accepted && sound.isContinuous()) return "Start";
    if (symbol == SoundPlotSymbol::cooldown && (sound == RoviroSound::cluck || sound.isContinuous())) return "Cooldown";
    return std::string(entryOf(symbol).title);
}

std::vector<SoundPlotSymbol> rejections(const RoviroSound& sound) {
    std::vector<SoundPlotSymbol> list{SoundPlotSymbol::confidence, SoundPlotSymbol::power, SoundPlotSymbol::stability,
                                      SoundPlotSymbol::cooldown};
    if (sound == RoviroSound::cluck) {
        list.insert(list.end(), {SoundPlotSymbol::background, SoundPlotSymbol::pop, SoundPlotSymbol::speech,
                                 SoundPlotSymbol::otherSound});
    } else if (sound == RoviroSound::speech) {
        list.push_back(SoundPlotSymbol::otherSound);
    } else {
        // Every other sound is held while speech is heard too (the pop by the recogniser's own
        // speech hold, any sound blocked by speech by the dictation application's speech), and its
        // plot draws those samples with the speech marker.
        list.insert(list.end(), {SoundPlotSymbol::speech, SoundPlotSymbol::otherSound});
    }
    list.push_back(SoundPlotSymbol::multiple);
    return list;
}

}  // namespace PlotSymbol
}  // namespace burlix
