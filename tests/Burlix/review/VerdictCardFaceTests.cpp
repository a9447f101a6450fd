// The front card without pixels: its texts and stamps, the looks of its buttons, where each part
// is drawn and clicked, its tool tips, and the presses that become actions or drags; the pill's
// clicks and the corner picker's cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Burlix/review/VerdictCardFace.h"
#include "Platform/Text.h"

namespace burlix {
namespace verdict_card_face_tests {
namespace {

using namespace VerdictCardFace;
using CatchUpStackItem::Item;
using Kind = Action::Kind;

// Every text is 6 points per byte: enough to place things predictably.
const Measure sixPerByte = [](std::string_view text, Font) { return 6.0 * double(text.size()); };

Clock::Date at(const char* iso) { return *text::parseISO8601(iso); }
const Clock::Date noon = at("2026-03-01T12:00:00Z");

Item card(std::vector<DetectionVerdict> buttons = {DetectionVerdict::falsePositive, DetectionVerdict::unsure,
                                                   DetectionVerdict::truePositive}) {
    Item item;
    item.sound = "cluck";
    item.detectedAt = noon;
    item.model = "standard";
    item.buttons = std::move(buttons);
    return item;
}

class VerdictCardFaceTest : public ::testing::Test {
protected:
    // Ages are written in local time: the tests fix the zone and the locale.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
    }
};

TEST_F(VerdictCardFaceTest, TitlesCarryTheCallsOrProgress) {
    struct Case {
        const char* name;
        std::string sound;
        std::optional<std::int64_t> calls;
        std::optional<std::string> progress;
        std::string title;
    };
    const Case cases[] = {
        {"catalogue sound", "cluck", std::nullopt, std::nullopt, "cluck"},
        {"unknown sound", "my_new_sound", std::nullopt, std::nullopt, "my new sound"},
        {"single", "cluck", 1, "2/3", "cluck (single)"},
        {"pair", "cluck", 2, "2/3", "cluck (pair)"},
        {"progress", "cluck", std::nullopt, "2/3", "cluck (2/3)"},
        {"three calls", "cluck", 3, std::nullopt, "cluck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item item = card();
        item.sound = c.sound;
        item.calls = c.calls;
        item.progress = c.progress;
        EXPECT_EQ(title(item), c.title);
    }
}

TEST_F(VerdictCardFaceTest, AgesAndIdleTimesReadAsTheirTablesSay) {
    const std::pair<double, std::string> ages[] = {
        {4.9, "now"}, {59, "59s ago"}, {3599, "59m ago"}, {86399, "23h ago"}, {6 * 86400, "6d ago"},
        {7 * 86400, "Feb 22 12:00pm"}, {-3600, "1:00pm"},
    };
    for (const auto& [seconds, stamp] : ages) {
        EXPECT_EQ(ageStamp(noon - std::chrono::milliseconds(std::int64_t(seconds * 1000)), noon), stamp) << seconds;
    }
    const std::pair<double, std::string> idles[] = {
        {3.47, "3.4s"}, {9.99, "9.9s"}, {12, "12s"}, {60, "1m"}, {3600, "1h"}, {3900, "1h 5m"}, {7500, "2h 5m"},
        {std::nan(""), ""}, {INFINITY, ""},
    };
    for (const auto& [seconds, stamp] : idles) EXPECT_EQ(idleStamp(seconds), stamp) << seconds;
}

TEST_F(VerdictCardFaceTest, TheMetaLineLeavesOutNumbersThatAreNoNumbers) {
    Item item = card();
    item.idleSeconds = 12;
    item.confidence = 0.975f;
    item.timing = "held 300 ms";
    EXPECT_EQ(metaParts(item, noon + std::chrono::seconds(20)),
              (std::vector<std::string>{"20s ago", "idle 12s", "97.5%", "held 300 ms"}));
    item.idleSeconds = std::nan("");
    item.confidence = INFINITY;
    EXPECT_EQ(metaParts(item, noon + std::chrono::seconds(20)), (std::vector<std::string>{"20s ago", "held 300 ms"}));
}

TEST_F(VerdictCardFaceTest, ButtonLooksFollowTheVerdictAndTheCallCount) {
    EXPECT_EQ(look(DetectionVerdict::falsePositive, std::nullopt), (Look{"✕", colours::red}));
    EXPECT_EQ(look(DetectionVerdict::truePositive, std::nullopt), (Look{"✓", colours::green}));
    EXPECT_EQ(look(DetectionVerdict::missedDouble, std::nullopt), (Look{"2×", colours::orange}));
    EXPECT_EQ(look(DetectionVerdict::truePositive, 3), (Look{"3", colours::green}));
    EXPECT_EQ(look(DetectionVerdict::missedDouble, 3), (Look{"2", colours::green}));
    EXPECT_EQ(look(DetectionVerdict::falseDouble, 3), (Look{"1", colours::green}));
    EXPECT_EQ(look(DetectionVerdict::unsure, 3), (Look{"?", colours::amber}));
}

TEST_F(VerdictCardFaceTest, ButtonsFillSlotsFromTheLeftAndUnsureStandsAtTheRight) {
    const Item item = card();
    const Layout face = layout(&item, 2, 0.4375, noon, sixPerByte);
    ASSERT_EQ(face.buttons.size(), 3u);
    EXPECT_EQ(face.buttons[0].verdict, DetectionVerdict::falsePositive);
    EXPECT_EQ(face.buttons[0].slot, (Rect{12, 98, 34, 34}));
    EXPECT_EQ(face.buttons[1].verdict, DetectionVerdict::truePositive);
    EXPECT_EQ(face.buttons[1].slot.x, 56);
    EXPECT_EQ(face.buttons[2].verdict, DetectionVerdict::unsure);
    EXPECT_EQ(face.buttons[2].slot.x, 300 - 12 - 34);
    // The bulk controls, "reject all" (10 × 6 points) over "skip all", padded 8 points each side,
    // stand 14 points left of "unsure".
    ASSERT_TRUE(face.rejectAll && face.skipAll);
    EXPECT_EQ(face.rejectAll, (Rect{300 - 12 - 34 - 14 - 76, 98, 76, 15}));
    EXPECT_EQ(face.skipAll, (Rect{300 - 12 - 34 - 14 - 76, 117, 76, 15}));
    EXPECT_EQ(face.badge, "+2");
    EXPECT_EQ(face.play, (Rect{12, 52, 32, 32}));
    EXPECT_EQ(face.waveform, (Rect{54, 52, 234, 32}));
    EXPECT_DOUBLE_EQ(face.trigger.x, 54 + 234 * 0.4375);
    // Hit areas in drawing order: collapse, skip, play, waveform, verdicts, reject all, skip all.
    std::vector<Kind> kinds;
    for (const HitArea& area : face.hitAreas) kinds.push_back(area.action.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::collapse, Kind::skip, Kind::play, Kind::play, Kind::verdict, Kind::verdict,
                                        Kind::verdict, Kind::rejectAll, Kind::skipAll}));
}

// Reject all acts on every card: it must never sit where a single verdict is expected, nor pass
// for one. With the most verdicts a card offers, its area stays well clear of the single ones.
TEST_F(VerdictCardFaceTest, TheBulkControlsStandApartFromTheSingleVerdicts) {
    using enum DetectionVerdict;
    const std::vector<std::vector<DetectionVerdict>> answerSets = {
        {falsePositive, unsure, truePositive},
        {truePositive, missedDouble, falsePositive, unsure},
        {falseDouble, truePositive, falsePositive, unsure},
    };
    for (const auto& buttons : answerSets) {
        const Item item = card(buttons);
        const Layout face = layout(&item, 4, 0.4375, noon, sixPerByte);
        ASSERT_TRUE(face.rejectAllArea && face.skipAllArea);
        for (const VerdictButton& button : face.buttons) {
            SCOPED_TRACE(std::string(rawValue(button.verdict)));
            // "Unsure" stands at the right edge, after the bulk controls; the others at the left.
            if (button.verdict == unsure) {
                EXPECT_GE(button.slot.minX() - face.skipAllArea->maxX(), 10);
            } else {
                EXPECT_GE(face.rejectAllArea->minX() - button.slot.maxX(), 24);
            }
        }
        EXPECT_NE(face.rejectAll->height, face.rejectAll->width) << "a capsule, not a verdict's disc";
        EXPECT_EQ(face.skipAllArea->minY(), face.rejectAllArea->maxY()) << "the two areas meet, never overlap";
    }
}

TEST_F(VerdictCardFaceTest, ALoneCardHasNoStackButtonsAndNoCardHasNoHitAreas) {
    const Item item = card();
    const Layout alone = layout(&item, 0, 0.4375, noon, sixPerByte);
    EXPECT_FALSE(alone.badge || alone.rejectAll || alone.skipAll);
    EXPECT_EQ(toolTip(alone, &item, 0, {120, 110}), keysHint(alone)) << "nothing to press there";
    EXPECT_TRUE(layout(nullptr, 3, 0.4375, noon, sixPerByte).hitAreas.empty());
}

TEST_F(VerdictCardFaceTest, TheTitleIsClippedLeftOfTheHeaderControls) {
    const Item item = card();
    const Layout face = layout(&item, 2, 0.4375, noon, sixPerByte);
    // Chevron at 274; the badge "+2" (12) ends 10 before it; "skip" (24) 10 before the badge.
    EXPECT_EQ(face.skip.x, 274 - 10 - 12 - 10 - 24);
    EXPECT_EQ(face.titleClip.maxX(), face.skip.x - 8);
}

TEST_F(VerdictCardFaceTest, ToolTipsNameTheDateTheStackButtonsTheVerdictsAndTheKeys) {
    Item item = card();
    item.idleSeconds = 3900;
    const Layout face = layout(&item, 2, 0.4375, noon, sixPerByte);
    const auto centre = [](const Rect& rect) { return Point{rect.midX(), rect.midY()}; };
    const std::string keys =
        "Click an empty part of the card to judge it with keys:\n✕   N, Delete or Backspace\n✓   Y or Return\n?   U or ?\n"
        "▶   Space or P\nskip   S\nTyping goes back to your window once the pointer leaves the card.";
    struct Case {
        const char* where;
        Point at;
        std::optional<std::string> tip;
    };
    const Case cases[] = {
        {"age", {14, 34}, "Sun Mar 1, 12:00:00pm · idle 1h 5m before"},
        {"reject all", centre(*face.rejectAll), "Reject all (3)"},
        {"skip all", centre(*face.skipAll), "Skip all (3)"},
        {"✕", centre(face.buttons[0].slot), "Wrong: the sound was not made (key N, Delete or Backspace)"},
        {"✓", centre(face.buttons[1].slot), "Correct: the sound was made (key Y or Return)"},
        {"?", centre(face.buttons[2].slot), "Unsure: the clip does not tell (key U or ?)"},
        {"the title: a click there gives the card the keys", {20, 16}, keys},
        {"the waveform plays", {150, 70}, std::nullopt},
        {"skip", centre(face.skip), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(toolTip(face, &item, 2, c.at), c.tip) << c.where;
    // The keys hint names only the verdicts the card offers.
    Item doubles = card({DetectionVerdict::truePositive, DetectionVerdict::missedDouble, DetectionVerdict::falsePositive});
    const std::string hint = keysHint(layout(&doubles, 0, 0.4375, noon, sixPerByte));
    EXPECT_NE(hint.find("\n2×   2\n"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("U or ?"), std::string::npos) << hint;
}

TEST_F(VerdictCardFaceTest, PressesActOnReleaseInsideTheirButtonOrAtOnce) {
    const Item item = card();
    const Layout face = layout(&item, 2, 0.4375, noon, sixPerByte);
    const Point cross{29, 115}, tick{73, 115}, play{28, 68}, reject{face.rejectAll->midX(), face.rejectAll->midY()}, empty{200, 40};
    {
        SCOPED_TRACE("a verdict pressed and released on it");
        Presses presses;
        EXPECT_FALSE(presses.down(face.hitAreas, cross, false).action);
        EXPECT_EQ(presses.layerPressed(), DetectionVerdict::falsePositive);
        EXPECT_EQ(presses.up(face.hitAreas, cross, false).action, Action::of(DetectionVerdict::falsePositive));
        EXPECT_EQ(presses.layerPressed(), std::nullopt);
    }
    {
        SCOPED_TRACE("moved off and back on");
        Presses presses;
        presses.down(face.hitAreas, cross, false);
        EXPECT_TRUE(presses.dragged(face.hitAreas, tick).redraw);
        EXPECT_EQ(presses.layerPressed(), std::nullopt);
        EXPECT_FALSE(presses.dragged(face.hitAreas, {200, 10}).redraw);  // already off: no redraw
        EXPECT_TRUE(presses.dragged(face.hitAreas, cross).redraw);
        EXPECT_EQ(presses.up(face.hitAreas, cross, false).action, Action::of(DetectionVerdict::falsePositive));
    }
    {
        SCOPED_TRACE("released off the button");
        Presses presses;
        presses.down(face.hitAreas, cross, false);
        presses.dragged(face.hitAreas, tick);
        EXPECT_FALSE(presses.up(face.hitAreas, tick, false).action);
    }
    {
        SCOPED_TRACE("reject all");
        Presses presses;
        presses.down(face.hitAreas, reject, false);
        EXPECT_EQ(presses.stackPressed(), Kind::rejectAll);
        EXPECT_EQ(presses.up(face.hitAreas, reject, false).action, Action::of(Kind::rejectAll));
    }
    {
        SCOPED_TRACE("play acts on the press");
        Presses presses;
        EXPECT_EQ(presses.down(face.hitAreas, play, false).action, Action::of(Kind::play));
    }
    {
        SCOPED_TRACE("outside the buttons a press drags");
        Presses presses;
        EXPECT_EQ(presses.down(face.hitAreas, empty, false).drag, StackDrag::began);
        EXPECT_EQ(presses.dragged(face.hitAreas, cross).drag, StackDrag::moved);
        const auto released = presses.up(face.hitAreas, cross, false);
        EXPECT_EQ(released.drag, StackDrag::ended);
        EXPECT_FALSE(released.action);
    }
    {
        SCOPED_TRACE("a chosen card ignores every press");
        Presses presses;
        const auto down = presses.down(face.hitAreas, play, true);
        EXPECT_FALSE(down.action || down.drag);
        EXPECT_FALSE(presses.down(face.hitAreas, empty, true).drag);
    }
}

TEST_F(VerdictCardFaceTest, WaveformBarsSpreadOverTheAreaWithAOnePointFloor) {
    const Rect area{54, 52, 234, 32};
    EXPECT_EQ(waveformBar(area, 0, 64, 1.0f), (Rect{54, 52, 234.0 / 64 - 1, 32}));
    const Rect quiet = waveformBar(area, 63, 64, 0.0f);
    EXPECT_DOUBLE_EQ(quiet.x, 54 + 63 * 234.0 / 64);
    EXPECT_EQ(quiet.height, 1);
    EXPECT_EQ(waveformBar(area, 0, 1000, 0.5f).width, 1);  // bars never thinner than a point
}

TEST_F(VerdictCardFaceTest, AMovingPlayPositionChangesOnlyTheBarsItPassedAndThePlayButtonAtTheEnds) {
    const Item item = card();
    const Layout face = layout(&item, 0, 0.4, noon, sixPerByte);
    ASSERT_EQ(face.waveform, (Rect{54, 52, 234, 32}));
    const double step = 234.0 / 64;
    const auto bars = [&](double first, double count) { return Rect{54 + first * step, 52, count * step, 32}; };
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::size_t peaks;
        std::optional<double> before, after;
        std::vector<Rect> changed;
    };
    const Case cases[] = {
        {"still stopped", 64, std::nullopt, std::nullopt, {}},
        {"playback begins: the button and the first bar", 64, std::nullopt, 0.0, {face.play, bars(0, 1)}},
        {"one bar on", 64, 0.0, 1.0 / 64, {bars(1, 1)}},
        {"within one bar: nothing", 64, 0.5, 0.51, {}},
        {"a quarter on", 64, 0.5, 0.75, {bars(33, 16)}},
        {"sought back", 64, 0.75, 0.5, {bars(33, 16)}},
        {"past the end stays the whole", 64, 1.0, 1.5, {}},
        {"playback ends: the button and the played bars", 64, 0.9, std::nullopt, {face.play, bars(0, 58)}},
        {"a position that is no number plays no bar", 64, nan, 0.5, {bars(0, 33)}},
        {"no waveform: the button only", 0, std::nullopt, 0.3, {face.play}},
        {"no waveform while playing: nothing", 0, 0.3, 0.6, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(playingChange(face, c.peaks, c.before, c.after), c.changed) << c.name;
    }
    // A bar is played from its own start on, exactly.
    for (std::size_t bar : {std::size_t(0), std::size_t(3), std::size_t(63)}) {
        EXPECT_EQ(playedBars(64, double(bar) / 64), bar + 1) << bar;
    }
    EXPECT_EQ(playedBars(64, -0.01), 0u);
}

TEST_F(VerdictCardFaceTest, APillPressIsAClickUntilItWandersMoreThanThreePoints) {
    {
        PillPresses presses;
        presses.down({100, 100});
        EXPECT_TRUE(presses.dragged({103, 100}).drags.empty());
        EXPECT_TRUE(presses.up().click);
    }
    {
        PillPresses presses;
        presses.down({100, 100});
        EXPECT_EQ(presses.dragged({104, 100}).drags, (std::vector<StackDrag>{StackDrag::began, StackDrag::moved}));
        EXPECT_EQ(presses.dragged({120, 90}).drags, (std::vector<StackDrag>{StackDrag::moved}));
        const auto released = presses.up();
        EXPECT_EQ(released.drags, (std::vector<StackDrag>{StackDrag::ended}));
        EXPECT_FALSE(released.click);
    }
    PillPresses unpressed;
    EXPECT_TRUE(unpressed.dragged({200, 200}).drags.empty());
}

TEST_F(VerdictCardFaceTest, PickerCellsMirrorTheScreen) {
    EXPECT_EQ(pickerCorner({30, 45}), CatchUpCorner::bottomLeft);
    EXPECT_EQ(pickerCorner({60, 10}), CatchUpCorner::topRight);
    EXPECT_EQ(pickerCorner({50, 30}), std::nullopt);
    EXPECT_EQ(pickerMarker(CatchUpCorner::topLeft), (Rect{19, 9, 10, 6}));
    EXPECT_EQ(pickerMarker(CatchUpCorner::bottomRight), (Rect{73, 47, 10, 6}));
}

TEST_F(VerdictCardFaceTest, SpringsComeToRestWithinATenthOfAPercent) {
    const Spring springs[] = {{7, 170, 1}, {38, 900, 1}, {9, 100, 1}, {20, 100, 1}, {40, 100, 1}};
    for (const Spring& spring : springs) {
        SCOPED_TRACE(spring.damping);
        EXPECT_DOUBLE_EQ(spring.displacement(0), 1);
        const double settled = spring.settlingSeconds();
        EXPECT_GT(settled, 0);
        for (double t = settled; t < settled + 2; t += 0.01) ASSERT_LE(std::fabs(spring.displacement(t)), 0.001) << t;
    }
}

// A motion ends once its tail would move nothing on screen: settled within the tolerance asked,
// and no later than the last moment it is still outside it.
TEST_F(VerdictCardFaceTest, SpringsSettleWithinTheToleranceAsked) {
    const Spring springs[] = {{7, 170, 1}, {8, 100, 1}, {38, 900, 1}, {40, 100, 1}};
    for (const Spring& spring : springs) {
        double wider = spring.settlingSeconds();
        for (const double within : {0.001, 0.005, 0.02, 0.07}) {
            SCOPED_TRACE(testing::Message() << spring.damping << " within " << within);
            const double settled = spring.settlingSeconds(within);
            EXPECT_LE(settled, wider);
            wider = settled;
            for (double t = settled; t < settled + 2; t += 0.005) ASSERT_LE(std::fabs(spring.displacement(t)), within) << t;
            bool outsideBefore = false;
            for (double t = std::max(0.0, settled - 0.02); t < settled; t += 0.0005) {
                outsideBefore = outsideBefore || std::fabs(spring.displacement(t)) > within;
            }
            EXPECT_TRUE(outsideBefore) << "settled " << settled;
        }
    }
}

TEST_F(VerdictCardFaceTest, TheLastCardFallsSlowlyAndOthersQuickly) {
    EXPECT_EQ(tossTiming(1).whole, 0.4);
    EXPECT_EQ(tossTiming(1).begin, 0.14);
    EXPECT_EQ(tossTiming(2).whole, 0.1);
    EXPECT_EQ(tossTiming(7).duration, 0.07);
}

}  // namespace
}  // namespace verdict_card_face_tests
}  // namespace burlix
