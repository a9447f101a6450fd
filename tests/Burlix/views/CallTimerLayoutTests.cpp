// Where the call-time pill stands: above the pointer, below a card in a top corner, above a card
// in a bottom corner, centred on its anchor however wide its label.
#include "Burlix/views/CallTimerLayout.h"

#include <gtest/gtest.h>

namespace burlix {
namespace call_timer_layout_tests {
namespace {

TEST(CallTimerLayout, ThePillStandsAboveThePointerOrBesideTheCard) {
    // A 300 × 144 card; the pill's label 80 × 18, so the pill is 100 × 28.
    const CueRect topRightCard{1134, 750, 300, 144};
    const CueRect bottomRightCard{1134, 6, 300, 144};
    struct Row {
        const char* what;
        CuePoint anchor;
        CueRect pill;
    };
    const Row rows[] = {
        {"pointer", CallTimerLayout::pointerAnchor({500, 400}), {450, 460, 100, 28}},
        {"card in a top corner: its bottom 40 below the card", CallTimerLayout::cardAnchor({topRightCard, true}),
         {1234, 710, 100, 28}},
        {"card in a bottom corner: 22 above the card", CallTimerLayout::cardAnchor({bottomRightCard, false}),
         {1234, 172, 100, 28}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CallTimerLayout::pillFrame(row.anchor, 80, 18), row.pill) << row.what;
    }
    EXPECT_EQ(CallTimerLayout::pointerAnchor({500, 400}), (CuePoint{500, 426})) << "26 above the pointer";
}

TEST(CallTimerLayout, AWiderLabelWidensThePillAboutTheAnchor) {
    const CuePoint anchor{300, 200};
    for (const double width : {0.0, 40.0, 400.0}) {
        const CueRect pill = CallTimerLayout::pillFrame(anchor, width, 18);
        EXPECT_DOUBLE_EQ(pill.x + pill.width / 2, anchor.x) << width;
        EXPECT_DOUBLE_EQ(pill.width, width + 20);
        EXPECT_DOUBLE_EQ(pill.y, 234) << "34 above the anchor";
    }
    EXPECT_DOUBLE_EQ(CallTimerLayout::cornerRadius(18), 14) << "round ends";
    EXPECT_EQ(CallTimerLayout::failureColour, (CueColour{1.0, 0.7, 0.3, 1})) << "orange when too slow";
}

}  // namespace
}  // namespace call_timer_layout_tests
}  // namespace burlix
