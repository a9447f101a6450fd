#include "Platform/InputActivity.h"
#include "Platform/InputEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>

#include "tests/support/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace burlix {
namespace input_activity_tests {
namespace {

// Moves the private display's pointer as a hand on a device would: through XTest, whose
// motion passes the server's input path and raises raw events (a warp raises none).
bool movePointer(const test::XvfbDisplay& display, int x, int y) {
    Display* connection = XOpenDisplay(display.name().c_str());
    if (connection == nullptr) return false;
    const bool moved = XTestFakeMotionEvent(connection, -1, x, y, CurrentTime) != 0;
    XSync(connection, False);
    XCloseDisplay(connection);
    return moved;
}

TEST(PointerActivity, WithoutADisplayNothingIsKnown) {
    auto source = PointerActivitySource::openDisplay(":65000");
    EXPECT_FALSE(source->pointer());
    EXPECT_FALSE(source->idleSeconds());
}

// The idle time is given again from the last query while no input arrives; a move must still be
// seen at the very next question, and the idle time must still grow.
TEST(PointerActivity, EveryMoveIsSeenAtTheNextQuestion) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    auto source = PointerActivitySource::openDisplay(display.name());

    const auto still = source->pointer();
    ASSERT_TRUE(still);
    EXPECT_EQ(source->pointer(), still) << "no input, same place";
    const auto idle = source->idleSeconds();
    ASSERT_TRUE(idle);
    const auto later = source->idleSeconds();
    ASSERT_TRUE(later);
    EXPECT_GE(*later, *idle) << "the idle time grows while nothing happens";

    for (const auto& [x, y] : {std::pair{123, 45}, std::pair{200, 100}, std::pair{7, 9}}) {
        ASSERT_TRUE(movePointer(display, x, y)) << "XTest motion failed";
        EXPECT_EQ(source->pointer(), (ScreenPoint{double(x), double(y)}));
    }
}

// The keys the keyboard's modifier map holds count as modifiers (typing is judged without them);
// letters and Return do not.
TEST(KeyboardActivity, TheModifierMapsKeysAreModifiersAndNoOthers) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    auto source = KeyboardActivitySource::open(display.name());
    ASSERT_NE(source, nullptr);
    Display* connection = XOpenDisplay(display.name().c_str());
    ASSERT_NE(connection, nullptr);
    const struct {
        KeySym key;
        bool modifier;
    } cases[] = {{XK_Shift_L, true}, {XK_Control_L, true}, {XK_Alt_L, true}, {XK_Super_L, true},
                 {XK_a, false},      {XK_Return, false},   {XK_space, false}};
    for (const auto& row : cases) {
        const int code = XKeysymToKeycode(connection, row.key);
        ASSERT_NE(code, 0) << XKeysymToString(row.key);
        EXPECT_EQ(source->isModifier(code), row.modifier) << XKeysymToString(row.key);
    }
    XCloseDisplay(connection);
}

// Keys typed reach the keyboard's watch as raw events, whichever window has the focus; a key the
// program posts itself (announced before it is posted) is not typing.
TEST(KeyboardActivity, TypedKeysAreSeenAndTheProgramsOwnKeysAreNot) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    auto source = KeyboardActivitySource::open(display.name());
    ASSERT_NE(source, nullptr);
    auto input = InputEvents::openDisplay(display.name());
    ASSERT_TRUE(input->postReturnKey());
    Display* typist = XOpenDisplay(display.name().c_str());
    ASSERT_NE(typist, nullptr);
    const int letter = XKeysymToKeycode(typist, XK_a);
    XTestFakeKeyEvent(typist, static_cast<unsigned int>(letter), True, CurrentTime);
    XTestFakeKeyEvent(typist, static_cast<unsigned int>(letter), False, CurrentTime);
    XSync(typist, False);
    std::vector<RawKeyEvent> seen;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         seen.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        pollfd readable{source->descriptor(), POLLIN, 0};
        (void)::poll(&readable, 1, 100);
        for (const RawKeyEvent& event : source->takeEvents()) seen.push_back(event);
    }
    EXPECT_EQ(seen, (std::vector<RawKeyEvent>{{letter, true}, {letter, false}}));
    XCloseDisplay(typist);
}

}  // namespace
}  // namespace input_activity_tests
}  // namespace burlix
