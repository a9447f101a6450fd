// Where the stack's card, panel and pill stand, and what a drop decides: home frames and nudges
// kept on screen, pill places, distances to the four corners, snapping and free placing.
#include <gtest/gtest.h>

#include "Burlix/review/CatchUpPlacement.h"
#include "Burlix/review/CatchUpStack.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace catch_up_placement_tests {
namespace {

using namespace CatchUpPlacement;
constexpr Rect screen = fallbackVisibleFrame;  // 1440 × 900

TEST(CatchUpPlacementTest, CardFramesFollowTheCornerAndTheNudgeAndStayOnScreen) {
    struct Case {
        const char* name;
        CatchUpCorner corner;
        ScreenPoint nudge;
        Rect visible;
        Rect card;
    };
    const Case cases[] = {
        {"bottom right", CatchUpCorner::bottomRight, {0, 0}, screen, {1134, 6, 300, 144}},
        {"top left", CatchUpCorner::topLeft, {0, 0}, screen, {6, 750, 300, 144}},
        {"top right on a shifted screen", CatchUpCorner::topRight, {0, 0}, {100, 40, 1000, 700}, {794, 590, 300, 144}},
        {"nudged", CatchUpCorner::bottomLeft, {50, 20}, screen, {56, 26, 300, 144}},
        {"nudged far left", CatchUpCorner::bottomRight, {-5000, 0}, screen, {0, 6, 300, 144}},
        {"nudged far up", CatchUpCorner::bottomRight, {0, 5000}, screen, {1134, 756, 300, 144}},
        // Narrower than the card: the lower bound first, so the far edge stays on screen.
        {"a screen narrower than the card", CatchUpCorner::bottomLeft, {0, 0}, {0, 0, 200, 100}, {-100, -44, 300, 144}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cardFrame(c.corner, c.nudge, c.visible), c.card);
    }
}

TEST(CatchUpPlacementTest, StoredSettingsDecideTheFrameAndBadValuesFallBack) {
    UserDefaults defaults;
    EXPECT_EQ(cardFrame(defaults, screen), (Rect{1134, 6, 300, 144}));
    (void)defaults.set("catchUpCorner", "TopLeft");  // case matters
    EXPECT_EQ(cardFrame(defaults, screen), (Rect{1134, 6, 300, 144}));
    (void)defaults.set("catchUpCorner", "topLeft");
    (void)defaults.set("catchUpNudgeX", 10.0);
    (void)defaults.set("catchUpNudgeY", "far");  // no number: no nudge
    EXPECT_EQ(cardFrame(defaults, screen), (Rect{16, 750, 300, 144}));
}

TEST(CatchUpPlacementTest, PanelAndPillSitAroundTheCard) {
    const Rect card{1134, 6, 300, 144};
    EXPECT_EQ(panelFrame(card), (Rect{1064, 6, 370, 198}));
    EXPECT_EQ(cardInPanel(panelFrame(card)), card);
    EXPECT_EQ(pillFrame(card, CatchUpCorner::bottomRight), (Rect{1316, 6, 118, 30}));
    EXPECT_EQ(pillFrame(card, CatchUpCorner::topLeft), (Rect{1134, 120, 118, 30}));
    for (CatchUpCorner corner : allCases<CatchUpCorner>()) {
        SCOPED_TRACE(rawValue(corner));
        EXPECT_EQ(cardForPill(pillFrame(card, corner), corner), card);
    }
}

TEST(CatchUpPlacementTest, DistancesMeasureOriginsToTheUnnudgedHomes) {
    const Rect bottomRightHome = homeCardFrame(CatchUpCorner::bottomRight, screen);
    EXPECT_EQ(distance(bottomRightHome, false, CatchUpCorner::bottomRight, screen), 0);
    const Rect topLeftPill = pillFrame(homeCardFrame(CatchUpCorner::topLeft, screen), CatchUpCorner::topLeft);
    EXPECT_EQ(distance(topLeftPill, true, CatchUpCorner::topLeft, screen), 0);
    EXPECT_DOUBLE_EQ(distance({1134 - 30, 6 + 40, 300, 144}, false, CatchUpCorner::bottomRight, screen), 50);
}

TEST(CatchUpPlacementTest, DropsSnapWithinTheSnapDistanceElseStayInTheirQuadrant) {
    struct Case {
        const char* name;
        Rect dropped;
        bool collapsed;
        double snap;
        bool snapped;
        CatchUpCorner corner;
        ScreenPoint nudge;
        CatchUpCorner nearest;
    };
    const Case cases[] = {
        {"23 pt with never", {1134 - 23, 6, 300, 144}, false, 0, true, CatchUpCorner::bottomRight, {0, 0}, CatchUpCorner::bottomRight},
        {"25 pt with never", {1134 - 25, 6, 300, 144}, false, 0, false, CatchUpCorner::bottomRight, {-25, 0}, CatchUpCorner::bottomRight},
        {"100 pt with 160", {1034, 6, 300, 144}, false, 160, true, CatchUpCorner::bottomRight, {0, 0}, CatchUpCorner::bottomRight},
        {"170 pt with 160", {964, 6, 300, 144}, false, 160, false, CatchUpCorner::bottomRight, {-170, 0}, CatchUpCorner::bottomRight},
        {"free in the top left quadrant", {300, 500, 300, 144}, false, 160, false, CatchUpCorner::topLeft, {294, -250}, CatchUpCorner::topLeft},
        // Exactly between bottom right and bottom left: the first in the corner order is nearest;
        // a centre on the screen's middle counts as right.
        {"a tie", {570, 6, 300, 144}, false, 0, false, CatchUpCorner::bottomRight, {-564, 0}, CatchUpCorner::bottomRight},
        {"the pill 172 pt from its top right place", {1144, 858, 118, 30}, true, 160, false, CatchUpCorner::topRight, {-172, -6},
         CatchUpCorner::topRight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settled settled = settle(c.dropped, c.collapsed, c.snap, screen);
        EXPECT_EQ(settled.snapped, c.snapped);
        EXPECT_EQ(settled.corner, c.corner);
        EXPECT_DOUBLE_EQ(settled.nudge.x, c.nudge.x);
        EXPECT_DOUBLE_EQ(settled.nudge.y, c.nudge.y);
        EXPECT_EQ(settled.nearest, c.nearest);
    }
}

TEST(CatchUpPlacementTest, EdgesGrowWithTheCardsBehindTheFront) {
    const std::pair<std::size_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {200, 3}};
    for (auto [cards, edges] : cases) EXPECT_EQ(visibleEdges(cards), edges) << cards << " cards";
}

}  // namespace
}  // namespace catch_up_placement_tests
}  // namespace burlix
