// The main window's kept frame: what is written reads back, anything else reads as nothing, and a
// kept frame opens on a screen that is there, whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/WindowFrame.h"

namespace burlix {
namespace window_frame_tests {
namespace {

using WindowFrame::Frame;
using WindowFrame::Rect;

TEST(WindowFrame, WhatIsWrittenReadsBackAndNothingElseDoes) {
    for (const Frame& frame : {Frame{{120, 80, 900, 760}, false}, Frame{{-1600, 0, 740, 680}, true}}) {
        SCOPED_TRACE(WindowFrame::text(frame));
        EXPECT_EQ(WindowFrame::parse(WindowFrame::text(frame)), frame);
    }
    EXPECT_EQ(WindowFrame::text({{120, 80, 900, 760}, true}), "120 80 900 760 maximized");
    for (const char* stored : {"", "120 80 900", "120 80 900 760 1", "120 80 0 760", "120 80 900 -5", "120  80 900 760",
                               "120 80 900 760 ", "a 80 900 760", "120 80 900 760 zoomed", "99999999999 0 900 760",
                               "0 0 2000000 760", "1.5 0 900 760", "maximized 120 80 900 760"}) {
        EXPECT_EQ(WindowFrame::parse(stored), std::nullopt) << '"' << stored << '"';
    }
}

TEST(WindowFrame, AKeptFrameOpensWholeOnTheScreenItOverlapsMost) {
    const std::vector<Rect> screens{{0, 0, 1600, 1000}, {1600, 0, 1280, 800}};
    struct Case {
        const char* what;
        Rect stored;
        Rect minimum;
        Rect placed;
    };
    for (const Case& c : {
             Case{"inside: as kept", {120, 80, 900, 760}, {}, {120, 80, 900, 760}},
             Case{"mostly on the second screen: moved onto it", {1500, 100, 900, 600}, {}, {1600, 100, 900, 600}},
             Case{"on a screen that went: onto the primary", {4000, 2000, 900, 600}, {}, {700, 400, 900, 600}},
             Case{"larger than its screen: as large as it", {1700, -50, 2000, 900}, {}, {1600, 0, 1280, 800}},
             Case{"never below the window's smallest", {100, 100, 200, 150}, {0, 0, 560, 480}, {100, 100, 560, 480}},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WindowFrame::placed(c.stored, screens, c.minimum), c.placed);
    }
    EXPECT_EQ(WindowFrame::placed({0, 0, 740, 680}, {}), std::nullopt) << "no screen, no place";
}

// A message opens where the user looks, whole on a screen: a box 500 × 150 over the window or
// at the pointer.
TEST(WindowFrame, AMessageOpensCentredOnItsAnchorWholeOnTheScreen) {
    const std::vector<Rect> screens{{0, 0, 1600, 1000}, {1600, 0, 1280, 800}};
    struct Case {
        const char* what;
        Rect anchor;
        Rect placed;
    };
    for (const Case& c : {
             Case{"over the window", {430, 140, 740, 680}, {550, 405, 500, 150}},
             Case{"at the pointer", {800, 500, 0, 0}, {550, 425, 500, 150}},
             Case{"the pointer in a corner: moved onto the screen", {2, 3, 0, 0}, {0, 0, 500, 150}},
             Case{"the pointer at the bottom right of the second screen", {2870, 790, 0, 0}, {2380, 650, 500, 150}},
             Case{"a window half off the screen", {-600, 900, 740, 680}, {0, 850, 500, 150}},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WindowFrame::centredOn(c.anchor, 500, 150, screens), c.placed);
    }
    EXPECT_EQ(WindowFrame::centredOn({0, 0, 0, 0}, 500, 150, {}), std::nullopt);
}

}  // namespace
}  // namespace window_frame_tests
}  // namespace burlix
