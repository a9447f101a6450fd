// Whether the main window is hidden by another: the rules over a stacking list, and the list
// itself as a private Xvfb reports it.
#include "Burlix/views/WindowCover.h"

#include <gtest/gtest.h>

#include "support/XvfbDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace burlix {
namespace window_cover_tests {
namespace {

StackedWindow window(std::uint64_t id, ScreenRect bounds, std::optional<int> layer = 0, std::optional<double> opacity = {}) {
    return {id, bounds, layer, opacity};
}

TEST(WindowCover, OnlyAWholeOpaqueNormalWindowAboveCovers) {
    const ScreenRect main{100, 100, 400, 300};
    const ScreenRect over{90, 90, 420, 320};
    struct Row {
        const char* what;
        std::vector<StackedWindow> stack;
        bool frontmost;
        bool covered;
    };
    const Row rows[] = {
        {"nothing above", {window(1, main)}, false, false},
        {"a window over all of it", {window(1, main), window(2, over)}, false, true},
        {"edges touching count", {window(1, main), window(2, main)}, false, true},
        {"the same window below", {window(2, over), window(1, main)}, false, false},
        {"all but a strip", {window(1, main), window(2, {100, 100, 400, 299})}, false, false},
        {"translucent", {window(1, main), window(2, over, 0, 0.89)}, false, false},
        {"opaque enough", {window(1, main), window(2, over, 0, 0.9)}, false, true},
        {"a dock or kept-above window", {window(1, main), window(2, over, 1)}, false, false},
        {"no layer known", {window(1, main), window(2, over, std::nullopt)}, false, true},
        {"unreadable bounds above", {window(1, main), {2, std::nullopt, 0, std::nullopt}}, false, false},
        {"frontmost is never covered", {window(1, main), window(2, over)}, true, false},
        {"not in the list", {window(2, over)}, false, false},
        {"own bounds unreadable", {{1, std::nullopt, 0, std::nullopt}, window(2, over)}, false, false},
    };
    for (const Row& row : rows) EXPECT_EQ(WindowCover::isCovered(1, row.frontmost, row.stack), row.covered) << row.what;
    EXPECT_FALSE(WindowCover::isCovered(0, false, rows[1].stack)) << "a window not yet on the display";
}

TEST(WindowCover, TheStackingListOfAPrivateDisplay) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    EXPECT_TRUE(InputEvents::openDisplay(":65000")->windowStack().empty()) << "no display, no windows";
    test::XTestWindow observed(display.name(), 200, 150);
    ASSERT_TRUE(observed.opened());
    auto input = InputEvents::openDisplay(display.name());
    const auto coveredNow = [&] { return WindowCover::isCovered(observed.window(), false, input->windowStack()); };
    EXPECT_FALSE(coveredNow());

    // Another client's window mapped over it, then made translucent, then taken away.
    Display* other = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other, nullptr);
    const Window cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 300, 200, 0, 0, 0);
    XMapRaised(other, cover);
    XSync(other, False);
    const auto stack = input->windowStack();
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(stack.back().id, cover) << "bottom to top";
    EXPECT_EQ(stack.back().bounds, (ScreenRect{0, 0, 300, 200}));
    EXPECT_EQ(stack.back().layer, 0);
    EXPECT_TRUE(coveredNow());

    const unsigned long half = 0x7FFFFFFFUL;
    XChangeProperty(other, cover, XInternAtom(other, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&half), 1);
    XSync(other, False);
    EXPECT_FALSE(coveredNow()) << "translucent";
    // A property of the wrong type is no opacity at all: the window is opaque again.
    XChangeProperty(other, cover, XInternAtom(other, "_NET_WM_WINDOW_OPACITY", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("half"), 4);
    XSync(other, False);
    EXPECT_TRUE(coveredNow());

    XUnmapWindow(other, cover);
    XSync(other, False);
    EXPECT_FALSE(coveredNow());

    // An override-redirect popup over it floats in its own layer.
    XSetWindowAttributes popup{};
    popup.override_redirect = True;
    const Window menu = XCreateWindow(other, DefaultRootWindow(other), 0, 0, 300, 200, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect, &popup);
    XMapRaised(other, menu);
    XSync(other, False);
    EXPECT_FALSE(coveredNow());
    XDestroyWindow(other, menu);
    XDestroyWindow(other, cover);
    XCloseDisplay(other);
}

}  // namespace
}  // namespace window_cover_tests
}  // namespace burlix
