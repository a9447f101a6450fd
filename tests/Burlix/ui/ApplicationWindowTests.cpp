// The built program under a private X display: its main window appears, a second launch brings it
// to the front, and it still quits through the control socket with nothing left behind.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Screenshot.h"
#include "tests/support/XvfbDisplay.h"

// Last: Xlib's macros (Bool, Status, None, ...) break the headers after it.
#include <X11/Xlib.h>

namespace burlix {
namespace application_window_tests {
namespace {

struct MappedWindow {
    std::string title;
    int width = 0;
    int height = 0;
    Window id = 0;
};

// Waits for a top-level window titled `title` to be mapped on `display` (whose root the caller
// watches for structure changes), at most 20 s.
std::optional<MappedWindow> waitForMappedWindow(Display* display, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            char* name = nullptr;
            if (XFetchName(display, event.xmap.window, &name) == 0 || name == nullptr) continue;
            const std::string found(name);
            XFree(name);
            if (found != title) continue;
            XWindowAttributes attributes;
            XGetWindowAttributes(display, event.xmap.window, &attributes);
            return MappedWindow{found, attributes.width, attributes.height, event.xmap.window};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
}

// Whether `upper` lies above `lower` among the root's children (listed bottom to top).
bool stacksAbove(Display* display, Window upper, Window lower) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return false;
    int upperAt = -1;
    int lowerAt = -1;
    for (unsigned index = 0; index < count; ++index) {
        if (children[index] == upper) upperAt = int(index);
        if (children[index] == lower) lowerAt = int(index);
    }
    if (children != nullptr) XFree(children);
    return upperAt > lowerAt && lowerAt >= 0;
}

// Reads the root's structure events until `holds` is true, at most 20 s; whether it held.
bool waitForStacking(Display* display, const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds()) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (holds()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
    return true;
}

// The window appears; covered by another, it comes back to the front when the user launches the
// program again (the second launch still says the program runs and ends with status 1); and the
// socket still quits.
TEST(ApplicationWindow, UnderADisplayTheMainWindowShowsASecondLaunchRaisesItAndTheSocketStillQuits) {
    test::XvfbDisplay xvfb;
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    test::TempDir home("app-window");
    test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
    ASSERT_TRUE(program.started());
    const auto window = waitForMappedWindow(display, "Burlix");
    ASSERT_TRUE(window.has_value()) << program.err();
    EXPECT_EQ(window->width, 740);
    EXPECT_EQ(window->height, 680);
    EXPECT_EQ(program.err().find("No display"), std::string::npos);
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();

    const Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 2000, 2000, 0, 0, 0);
    XMapRaised(display, cover);
    XSync(display, False);
    ASSERT_TRUE(stacksAbove(display, cover, window->id));
    test::RunningProgram second({}, home.path(), {"DISPLAY=" + xvfb.name()});
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.err().find("[Burlix] Burlix is already running"), std::string::npos) << second.err();
    EXPECT_TRUE(waitForStacking(display, [&] { return stacksAbove(display, window->id, cover); })) << program.err();
    XDestroyWindow(display, cover);
    XCloseDisplay(display);

    test::ControlClient client(program.socketPath());
    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
    EXPECT_FALSE(std::filesystem::exists(program.socketPath()));
}

TEST(ApplicationWindow, OpensOnTheStoredTabAndAGoneSoundTabReadsPop) {
    test::XvfbDisplay xvfb("1024x768x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    struct Case {
        const char* stored;
        const char* shown;
    };
    for (const Case& c : {Case{"sound:gone", "Pop"}, Case{"Verdicts", "Verdicts"}}) {
        SCOPED_TRACE(c.stored);
        Display* display = XOpenDisplay(xvfb.name().c_str());
        ASSERT_NE(display, nullptr);
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);

        test::TempDir home("app-window-tab");
        const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
        std::filesystem::create_directories(defaultsFile.parent_path());
        test::writeFile(defaultsFile, nlohmann::json{{"selectedBurlixTab", c.stored}}.dump());
        test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
        ASSERT_TRUE(program.started());
        // The content checks the stored tab as it appears, before the window is mapped.
        ASSERT_TRUE(waitForMappedWindow(display, "Burlix").has_value()) << program.err();
        XCloseDisplay(display);
        const auto stored = test::runTool("jq -r .selectedBurlixTab " + test::quoted(defaultsFile));
        EXPECT_EQ(stored.output, std::string(c.shown) + "\n");

        ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
        test::ControlClient client(program.socketPath());
        // A reply that the main thread gave: the window has had its turns to paint by then.
        ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
        test::saveRootScreenshot(xvfb.name(), std::string("_") + c.shown);
        EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
        EXPECT_EQ(program.waitForExit(), 0) << program.err();
    }
}

}  // namespace
}  // namespace application_window_tests
}  // namespace burlix
