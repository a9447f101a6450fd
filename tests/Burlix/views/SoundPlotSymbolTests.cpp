// The recognition plot's vocabulary: symbols from reasons and raw texts, titles that depend on
// the sound, the legend's order, and the glyph paths.
#include "Burlix/views/SoundPlotSymbol.h"

#include <gtest/gtest.h>

namespace burlix {
namespace sound_plot_symbol_tests {
namespace {

using Symbol = SoundPlotSymbol;
using Reasons = CluckRejectionReasons;

TEST(SoundPlotSymbol, ReasonsGiveTheirSymbolAndAnyMixGivesMultiple) {
    const std::pair<Reasons, Symbol> rows[] = {
        {Reasons{}, Symbol::accepted},
        {Reasons::confidence, Symbol::confidence},
        {Reasons::power, Symbol::power},
        {Reasons::stability, Symbol::stability},
        {Reasons::cooldown, Symbol::cooldown},
        {Reasons::otherSound, Symbol::otherSound},
        {Reasons::background, Symbol::background},
        {Reasons::pop, Symbol::pop},
        {Reasons::speech, Symbol::speech},
        {Reasons{Reasons::power, Reasons::cooldown}, Symbol::multiple},
        {Reasons(0xFF), Symbol::multiple},
    };
    for (const auto& [reasons, symbol] : rows) {
        EXPECT_EQ(PlotSymbol::fromReasons(reasons), symbol) << int(reasons.rawValue());
    }
    for (Symbol symbol : PlotSymbol::allCases()) EXPECT_EQ(PlotSymbol::fromRawValue(PlotSymbol::rawValue(symbol)), symbol);
    for (const char* unknown : {"", "Accepted", "lowPower", "multiple "}) EXPECT_FALSE(PlotSymbol::fromRawValue(unknown)) << unknown;
    EXPECT_EQ(PlotSymbol::allCases().size(), 11u);
    EXPECT_EQ(PlotSymbol::colour(Symbol::multiple), std::nullopt) << "drawn in the foreground colour";
    EXPECT_EQ(PlotSymbol::marker(Symbol::power), PlotSymbol::Marker::glyph);
    EXPECT_EQ(PlotSymbol::glyph(Symbol::cooldown), SoundPlotGlyph{SoundPlotGlyph::Kind::pause});
    EXPECT_EQ(PlotSymbol::glyph(Symbol::speech), std::nullopt);
}

TEST(SoundPlotSymbol, TitlesAndLegendsFollowTheSound) {
    struct Row {
        Symbol symbol;
        RoviroSound sound;
        std::string title;
    };
    const Row rows[] = {
        {Symbol::cooldown, RoviroSound::cluck, "Cooldown"},
        {Symbol::cooldown, RoviroSound::hum, "Cooldown"},
        {Symbol::cooldown, RoviroSound::pop, "Cooldown / repeat"},
        {Symbol::accepted, RoviroSound::hum, "Start"},
        {Symbol::accepted, RoviroSound::pop, "Accepted"},
        {Symbol::stability, RoviroSound::pop, "Too brief"},
        {Symbol::pop, RoviroSound::cluck, "Recent pop"},
    };
    for (const Row& row : rows) EXPECT_EQ(PlotSymbol::title(row.symbol, row.sound), row.title) << row.sound.rawValue();

    using List = std::vector<Symbol>;
    EXPECT_EQ(PlotSymbol::rejections(RoviroSound::cluck),
              (List{Symbol::confidence, Symbol::power, Symbol::stability, Symbol::cooldown, Symbol::background, Symbol::pop,
                    Symbol::speech, Symbol::otherSound, Symbol::multiple}));
    // Pops and other sounds held while speech is heard are drawn with the speech marker: their
    // legends name it as the cluck's does. Speech itself is never held for speech.
    const List others{Symbol::confidence, Symbol::power, Symbol::stability, Symbol::cooldown, Symbol::speech,
                      Symbol::otherSound, Symbol::multiple};
    EXPECT_EQ(PlotSymbol::rejections(RoviroSound::pop), others);
    EXPECT_EQ(PlotSymbol::rejections(RoviroSound("my_whistle")), others);
    EXPECT_EQ(PlotSymbol::rejections(RoviroSound::speech),
              (List{Symbol::confidence, Symbol::power, Symbol::stability, Symbol::cooldown, Symbol::otherSound,
                    Symbol::multiple}));
}

TEST(SoundPlotGlyph, GlyphsAreDrawnInTheCentredSquare) {
    const PlotRect wide{0, 0, 20, 10};  // the square: x 5 … 15, y 0 … 10
    const auto triangle = SoundPlotGlyph{SoundPlotGlyph::Kind::downTriangle}.path(wide);
    ASSERT_EQ(triangle.polygons.size(), 1u);
    EXPECT_EQ(triangle.polygons[0], (std::vector<PlotPoint>{{5, 0.8}, {15, 0.8}, {10, 10}}));

    const auto dash = SoundPlotGlyph{SoundPlotGlyph::Kind::dash}.path(wide);
    ASSERT_EQ(dash.roundedRects.size(), 1u);
    EXPECT_DOUBLE_EQ(dash.roundedRects[0].rect.x, 5.5);
    EXPECT_DOUBLE_EQ(dash.roundedRects[0].rect.y, 3.6);
    EXPECT_DOUBLE_EQ(dash.roundedRects[0].rect.width, 9);
    EXPECT_DOUBLE_EQ(dash.roundedRects[0].rect.height, 2.8);
    EXPECT_DOUBLE_EQ(dash.roundedRects[0].radius, 1.4);

    const auto pause = SoundPlotGlyph{SoundPlotGlyph::Kind::pause}.path(PlotRect{10, 10, 10, 30});  // square y 20 … 30
    ASSERT_EQ(pause.roundedRects.size(), 2u);
    EXPECT_DOUBLE_EQ(pause.roundedRects[0].rect.x, 11.4);
    EXPECT_DOUBLE_EQ(pause.roundedRects[1].rect.x, 16.2);
    for (const auto& bar : pause.roundedRects) {
        EXPECT_DOUBLE_EQ(bar.rect.y, 20.6);
        EXPECT_DOUBLE_EQ(bar.rect.width, 2.4);
        EXPECT_DOUBLE_EQ(bar.rect.height, 8.8);
        EXPECT_DOUBLE_EQ(bar.radius, 0.7);
    }
}

}  // namespace
}  // namespace sound_plot_symbol_tests
}  // namespace burlix
