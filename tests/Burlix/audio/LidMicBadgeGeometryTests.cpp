// Where the microphone warning badge sits and when the pointer makes it grow.
#include "Burlix/audio/LidMicBadgeGeometry.h"

#include <gtest/gtest.h>

namespace burlix {
namespace lid_mic_badge_geometry_tests {
namespace {

using namespace LidMicBadgeGeometry;

TEST(LidMicBadgeGeometry, TheBadgeSitsInTheCornerAndGrowsAroundItself) {
    const Rect screen{0, 0, 1440, 900};
    const Rect visible{0, 70, 1440, 805};  // a dock below, a menu bar above
    struct Case {
        const char* what;
        bool muteBadge;
        Rect badge;
        Rect grown;
    };
    const Case cases[] = {
        {"alone", false, {26, 76, 108, 16}, {12.5, 68, 135, 32}},
        {"beside the mute badge", true, {46, 76, 108, 16}, {32.5, 68, 135, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rect badge = badgeRect(visible, 100, c.muteBadge);
        EXPECT_EQ(badge, c.badge);
        EXPECT_EQ(grownRect(badge, screen), c.grown);
    }
}

TEST(LidMicBadgeGeometry, TheGrownButtonStaysOnScreenWithItsSize) {
    // A wide label on a screen without a dock: 6 points up, the button would reach below 0.
    const Rect screen{0, 0, 1440, 900};
    const Rect badge = badgeRect(screen, 400, false);
    EXPECT_EQ(badge, (Rect{26, 6, 408, 16}));
    EXPECT_EQ(grownRect(badge, screen), (Rect{0, 0, 510, 32})) << "both origin coordinates raised, size kept";
    const Rect secondScreen{-1920, -200, 1920, 1080};
    EXPECT_EQ(grownRect(badgeRect(secondScreen, 400, false), secondScreen), (Rect{-1920, -200, 510, 32}));
}

TEST(LidMicBadgeGeometry, ThePointerIsNearWithinFiftyPointsOfTheGrownButton) {
    const Rect grown{12.5, 68, 135, 32};
    struct Case {
        ScreenPoint pointer;
        bool near;
    };
    const Case cases[] = {
        {{80, 84}, true},     {{-37.5, 18}, true},   {{197.4, 149.9}, true},
        {{197.5, 84}, false}, {{80, 150}, false},    {{-37.6, 84}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pointer.x << "," << c.pointer.y);
        EXPECT_EQ(isNear(grown, c.pointer), c.near);
    }
}

}  // namespace
}  // namespace lid_mic_badge_geometry_tests
}  // namespace burlix
