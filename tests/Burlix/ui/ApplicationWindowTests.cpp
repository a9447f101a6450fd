// The built program under a private X display: its main window appears, and it still quits
// through the control socket with nothing left behind.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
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
            return MappedWindow{found, attributes.width, attributes.height};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
}

TEST(ApplicationWindow, UnderADisplayTheMainWindowShowsAndTheSocketStillQuits) {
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
    XCloseDisplay(display);

    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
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
