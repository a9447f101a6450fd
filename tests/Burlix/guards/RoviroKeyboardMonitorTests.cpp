// Keys and the pointer under a private Xvfb display the test starts, driven by xdotool; the
// keyboard monitor's thread and X connection are the real ones.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Burlix/guards/MouseActivity.h"
#include "Burlix/guards/RoviroKeyboardMonitor.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/InputActivity.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace roviro_keyboard_monitor_tests {
namespace {

// The state the keyboard monitor changes, as the guard would keep it, with a way to wait for a
// change from the keyboard thread.
class WatchedState {
public:
    WatchedState() { state_.settings = {true, false, false, true}; }

    void apply(const RoviroKeyboardMonitor::Change& change) {
        std::lock_guard guard(mutex_);
        change(state_);
        changed_.notify_all();
    }
    // Waits (at most 20 s of real time) until `holds` is true of the state.
    bool await(const std::function<bool(const RoviroContextState&)>& holds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holds(state_); });
    }
    RoviroContextState copy() {
        std::lock_guard guard(mutex_);
        return state_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    RoviroContextState state_;
};

class RoviroKeyboardMonitorXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started()) GTEST_SKIP() << display.problem();
    }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "DISPLAY=" + display.name(), "xdotool"});
        test::PipedProcess tool(arguments);
        EXPECT_EQ(tool.wait(), 0);
    }
    int keyCode(const char* name) {
        Display* connection = XOpenDisplay(display.name().c_str());
        const int code = XKeysymToKeycode(connection, XStringToKeysym(name));
        XCloseDisplay(connection);
        return code;
    }
    std::unique_ptr<RoviroKeyboardMonitor> startMonitor() {
        auto monitor = std::make_unique<RoviroKeyboardMonitor>(
            [this] { return clock->uptime(); },
            [this](const RoviroKeyboardMonitor::Change& change) { state.apply(change); }, display.name());
        monitor->start();
        EXPECT_TRUE(state.await([](const auto& s) { return s.typingAvailable; }));
        return monitor;
    }

    test::XvfbDisplay display;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    WatchedState state;
};

TEST_F(RoviroKeyboardMonitorXvfb, ALetterHeldKeepsTypingOpenAndShiftAloneDoesNot) {
    auto monitor = startMonitor();
    const int a = keyCode("a");
    xdotool({"keydown", "a"});
    ASSERT_TRUE(state.await([&](const auto& s) { return s.heldKeys.contains(a); }));
    EXPECT_TRUE(state.copy().typing.began);
    xdotool({"keyup", "a"});
    ASSERT_TRUE(state.await([&](const auto& s) { return s.heldKeys.empty() && !s.typing.began; }));
    const double now = clock->uptime();
    EXPECT_EQ(state.copy().suppression(now, now + 0.25).value().kind, PopSuppression::Kind::typing);

    clock->advance(10);
    const auto before = state.copy().typing.intervals.size();
    xdotool({"keydown", "shift"});
    ASSERT_TRUE(state.await([&](const auto& s) { return s.typing.intervals.size() > before; }))
        << "a modifier change covers 0.25 s";
    EXPECT_FALSE(state.copy().typing.began) << "shift alone opens no period";
    EXPECT_TRUE(state.copy().heldKeys.empty());
    xdotool({"keyup", "shift"});
}

TEST_F(RoviroKeyboardMonitorXvfb, KeysThisProcessPostsNeverCount) {
    auto monitor = startMonitor();
    const int returnKey = keyCode("Return");
    const int b = keyCode("b");
    Display* connection = XOpenDisplay(display.name().c_str());
    noteOwnKeyPost(returnKey);
    XTestFakeKeyEvent(connection, returnKey, True, CurrentTime);
    XFlush(connection);
    xdotool({"keydown", "b"});
    ASSERT_TRUE(state.await([&](const auto& s) { return s.heldKeys.contains(b); }));
    EXPECT_FALSE(state.copy().heldKeys.contains(returnKey));
    XTestFakeKeyEvent(connection, returnKey, False, CurrentTime);
    XCloseDisplay(connection);
    xdotool({"keyup", "b"});
}

TEST_F(RoviroKeyboardMonitorXvfb, AKeyDownBeforeTheStartCountsAsHeld) {
    xdotool({"keydown", "c"});
    auto monitor = startMonitor();
    const int c = keyCode("c");
    ASSERT_TRUE(state.await([&](const auto& s) { return s.heldKeys.contains(c); }));
    // A release the events did not bring is found by the key-state poll.
    Display* connection = XOpenDisplay(display.name().c_str());
    noteOwnKeyPost(c);  // so that the release comes as no event
    XTestFakeKeyEvent(connection, c, False, CurrentTime);
    XCloseDisplay(connection);
    ASSERT_TRUE(state.await([&](const auto& s) { return s.heldKeys.empty(); }));
}

TEST(RoviroKeyboardMonitor, WithoutADisplayTypingIsUnavailableAndRetriedEvery2Seconds) {
    auto clock = std::make_shared<FakeClock>();
    WatchedState state;
    std::mutex mutex;
    int attempts = 0;
    RoviroKeyboardMonitor monitor(
        [clock] { return clock->uptime(); },
        [&](const RoviroKeyboardMonitor::Change& change) { state.apply(change); }, "",
        [&]() -> std::unique_ptr<KeyboardActivitySource> {
            std::lock_guard guard(mutex);
            ++attempts;
            return KeyboardActivitySource::open(":54321");
        });
    monitor.start();
    ASSERT_TRUE(state.await([&](const auto&) {
        std::lock_guard guard(mutex);
        return attempts == 1;
    }));
    EXPECT_EQ(state.copy().statusText(clock->uptime()),
              "Context guard \u00B7 keyboard guard unavailable; Guards off: speech, meeting");
    clock->advance(2);
    // The next pass of the thread (every 0.25 s) tries again, and says so again.
    EXPECT_TRUE(state.await([&](const auto&) {
        std::lock_guard guard(mutex);
        return attempts == 2;
    }));
}

// The context monitor's update holds the monitor that owns the keyboard monitor, so the last
// owner can let go inside an update, on the keyboard thread itself. That thread must then leave
// without touching the destroyed monitor and be joined by the quit, not left running unowned.
TEST(RoviroKeyboardMonitor, DestroyedInsideItsOwnUpdateItsThreadLeavesAndTheQuitJoinsIt) {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<RoviroKeyboardMonitor> owner;
    bool destroyed = false;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheThread = held;
    owner = std::make_shared<RoviroKeyboardMonitor>(
        [] { return 0.0; },
        [&, held](const RoviroKeyboardMonitor::Change&) {
            std::shared_ptr<RoviroKeyboardMonitor> last;
            {
                std::lock_guard guard(mutex);
                last = std::move(owner);
            }
            last.reset();
            std::lock_guard guard(mutex);
            destroyed = true;
            changed.notify_all();
        },
        "", [] { return std::unique_ptr<KeyboardActivitySource>(); });
    held.reset();
    owner->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return destroyed; }));
    }
    RoviroKeyboardMonitor::releasedThreads().stopAndWait();
    EXPECT_EQ(test::threadsNamed("Burlix keyboard"), 0);
    EXPECT_TRUE(heldByTheThread.expired()) << "what the thread used is let go once it has left";
}

TEST(MouseActivity, SamplesAndStillness) {
    double now = 10.0;
    ScreenPoint position{1, 1};
    std::optional<double> lastInput = 9.0;
    MouseActivity activity([&] { return now; }, [&]() -> std::optional<ScreenPoint> { return position; },
                           [&] { return lastInput; });
    EXPECT_EQ(activity.inputIdleSeconds(9.7), std::nullopt) << "0.3 s before the first sample";
    activity.sample();
    now = 10.1;
    activity.sample();
    EXPECT_TRUE(activity.moves().empty()) << "the same position adds no move";
    EXPECT_EQ(activity.idleSeconds(10.05), std::nullopt);
    EXPECT_NEAR(activity.idleSecondsAtLeast(10.05), 0.05, 1e-9);
    EXPECT_EQ(activity.idleSeconds(10.2), 0.0) << "not sampled yet";

    position = {2, 1};
    now = 10.2;
    activity.sample();
    ASSERT_EQ(activity.moves(), (std::vector<MouseActivity::Move>{{10.1, 10.2}}));
    for (now = 10.3; now < 10.55; now += 0.1) activity.sample();
    EXPECT_NEAR(activity.idleSeconds(10.5).value(), 0.3, 1e-9);
    EXPECT_NEAR(activity.inputIdleSeconds(10.5).value(), 1.5, 1e-9);

    bool ran = false;
    activity.waitForSample(10.3, [&] { ran = true; });
    EXPECT_TRUE(ran) << "a time already sampled runs at once";
    ran = false;
    activity.waitForSample(10.65, [&] { ran = true; });
    now = 10.6;
    activity.sample();
    EXPECT_FALSE(ran);
    now = 10.7;
    activity.sample();
    EXPECT_TRUE(ran);
}

TEST(MouseActivity, WithoutADisplayTheClockIsStillSampled) {
    double now = 5;
    MouseActivity activity([&] { return now; }, [] { return std::optional<ScreenPoint>(); },
                           [] { return std::optional<double>(); });
    bool ran = false;
    activity.waitForSample(5.05, [&] { ran = true; });
    activity.sample();
    now = 5.1;
    activity.sample();
    EXPECT_TRUE(ran);
    EXPECT_NEAR(activity.idleSecondsAtLeast(5.1), 0.1, 1e-9);
}

TEST_F(RoviroKeyboardMonitorXvfb, MouseActivitySeesThePointerMove) {
    auto source = PointerActivitySource::openDisplay(display.name());
    double now = 20;
    MouseActivity activity([&] { return now; }, [&] { return source->pointer(); },
                           [&]() -> std::optional<double> {
                               const auto idle = source->idleSeconds();
                               return idle ? std::optional(now - *idle) : std::nullopt;
                           });
    xdotool({"mousemove", "10", "10"});
    activity.sample();
    xdotool({"mousemove", "200", "150"});
    now = 20.1;
    activity.sample();
    EXPECT_EQ(source->pointer(), (ScreenPoint{200, 150}));
    ASSERT_EQ(activity.moves(), (std::vector<MouseActivity::Move>{{20, 20.1}}));
    EXPECT_TRUE(activity.inputIdleSeconds(20.1).has_value()) << "the idle time of the display is read";
}

}  // namespace
}  // namespace roviro_keyboard_monitor_tests
}  // namespace burlix
