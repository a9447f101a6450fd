// The main window's focus and visibility observers: reports come on a later turn of the event
// loop, and under a private Xvfb another client's window over ours, taken away again, a partial
// overlap and an iconified window give the visibility they should.
#include "Burlix/ui/WindowObservers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QWindow>

#include "Platform/InputEvents.h"
#include "support/XvfbDisplay.h"

// Last: Xlib's macros (Bool, Status, None, ...) break the headers after it.
#include <X11/Xlib.h>

namespace burlix {
namespace window_observers_tests {
namespace {

// Lets Qt work until `done` holds or 10 s pass; whether it held.
template <typename Condition>
bool runUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// The observer's next report after asking for one.
template <typename Observer>
std::optional<bool> nextReport(Observer& observer, std::vector<bool>& seen) {
    seen.clear();
    observer.report();
    if (!runUntil([&] { return !seen.empty(); })) return std::nullopt;
    return seen.back();
}

TEST(WindowObservers, ReportsComeLaterAndFollowTheWindow) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    auto window = std::make_unique<QWidget>();
    std::vector<bool> focus, visible;
    auto* focusObserver = new WindowFocusObserver(window.get(), [&](bool value) { focus.push_back(value); });
    auto* visibilityObserver = new WindowVisibilityObserver(window.get(), [&](bool value) { visible.push_back(value); }, nullptr);
    EXPECT_TRUE(focus.empty() && visible.empty()) << "never inside the call that asked";
    QCoreApplication::processEvents();
    ASSERT_FALSE(visible.empty());
    EXPECT_FALSE(visible.back()) << "not shown yet";

    window->show();
    ASSERT_TRUE(runUntil([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    EXPECT_EQ(nextReport(*visibilityObserver, visible), true);
    window->showMinimized();
    EXPECT_EQ(nextReport(*visibilityObserver, visible), false);
    EXPECT_EQ(nextReport(*focusObserver, focus), false);
    window->hide();
    EXPECT_EQ(nextReport(*focusObserver, focus), false);

    // A report asked for just before the window goes reports nothing.
    focusObserver->report();
    visibilityObserver->report();
    focus.clear();
    visible.clear();
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(focus.empty() && visible.empty());
}

TEST(WindowObserversOnX, AnotherWindowOverOursHidesItOnlyWhileItCoversAllOfIt) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    QWidget window;
    window.setGeometry(50, 50, 200, 150);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
    Display* other = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other, nullptr);
    // Another program has the focus: the frontmost window of the active application is never
    // counted as covered.
    const Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 600, 400, 10, 10, 0, 0, 0);
    XMapRaised(other, elsewhere);
    XSync(other, False);
    XSetInputFocus(other, elsewhere, RevertToParent, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(runUntil([&] { return !window.isActiveWindow(); }));

    auto stacking = InputEvents::openDisplay(display.name());
    std::vector<bool> seen;
    WindowVisibilityObserver observer(&window, [&](bool value) { seen.push_back(value); }, stacking.get());
    EXPECT_EQ(nextReport(observer, seen), true);

    const Window cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 400, 300, 0, 0, 0);
    XMapRaised(other, cover);
    XSync(other, False);
    EXPECT_EQ(nextReport(observer, seen), false) << "covered";
    XUnmapWindow(other, cover);
    XSync(other, False);
    EXPECT_EQ(nextReport(observer, seen), true) << "uncovered";
    XMoveResizeWindow(other, cover, 0, 0, 400, 120);  // over all but a strip
    XMapRaised(other, cover);
    XSync(other, False);
    EXPECT_EQ(nextReport(observer, seen), true) << "a partial overlap never counts";
    XUnmapWindow(other, cover);

    // Iconified: the request goes to the window manager, which unmaps the window; the private
    // display has none, so the test does its part.
    const Window ours = static_cast<Window>(window.winId());
    XIconifyWindow(other, ours, DefaultScreen(other));
    XUnmapWindow(other, ours);
    XSync(other, False);
    ASSERT_TRUE(runUntil([&] { return !window.windowHandle()->isExposed(); }));
    EXPECT_EQ(nextReport(observer, seen), false) << "iconified";
    XCloseDisplay(other);
}

}  // namespace
}  // namespace window_observers_tests
}  // namespace burlix
