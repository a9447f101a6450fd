// The built program under a private X display: its main window appears, a second launch brings it
// to the front, and it still quits through the control socket with nothing left behind. Under a
// real window manager, with and without a real tray, the window never goes where the user cannot
// bring it back.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base64.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Screenshot.h"
#include "tests/support/XvfbDesktop.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

// Last: Xlib's macros (Bool, Status, None, ...) break the headers after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
// watches for structure changes), with the patience the program is given to start.
std::optional<MappedWindow> waitForMappedWindow(Display* display, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + test::RunningProgram::patience;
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

// Reads the root's structure events until `holds` is true, with the patience the program is given
// (the program, the window manager and the tray answer; a loaded machine can keep them busy for
// over 20 s); whether it held.
bool waitForStacking(Display* display, const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + test::RunningProgram::patience;
    while (!holds()) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (holds()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A change can come with no event to this connection (a state the window manager set
        // before the test asked for its events), so the question is asked again at least every
        // 50 ms rather than only on the next event.
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return true;
}

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, CloseDisplay>;

// A connection to `name` that outlives the windows it looks at: the desktop's windows come and go
// while the test walks them, and Xlib's default answer to a window gone is to end the process.
DisplayConnection openDisplay(const std::string& name) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return DisplayConnection(XOpenDisplay(name.c_str()));
}

// Whether `window` is a window of the program (WM_CLASS "burlix").
bool isProgramWindow(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    const bool ours = hint.res_name != nullptr && std::string(hint.res_name) == "burlix";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return ours;
}

// `window` and its descendants, parents before children.
std::vector<Window> windowTree(Display* display, Window window) {
    std::vector<Window> tree{window};
    for (std::size_t next = 0; next < tree.size(); ++next) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, tree[next], &root, &parent, &children, &count) == 0) continue;
        tree.insert(tree.end(), children, children + count);
        if (children != nullptr) XFree(children);
    }
    return tree;
}

// The program's main window as a desktop's user meets it: closed, minimised and brought back
// through the window manager, watched through the X server. The window is looked for afresh at
// every question: Qt gives a window that was closed and is shown again a new X window.
class ProgramWindow {
public:
    explicit ProgramWindow(Display* display) : display_(display) {
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask | PropertyChangeMask);
        XSync(display_, False);
    }

    // The main window now: a window of the program titled "Burlix" and wider than its tray icon
    // or its questions, the one on screen first; 0 when there is none.
    Window id() {
        Window found = 0;
        for (Window window : windowTree(display_, DefaultRootWindow(display_))) {
            XWindowAttributes attributes;
            if (!isProgramWindow(display_, window) || XGetWindowAttributes(display_, window, &attributes) == 0 ||
                attributes.width < 500) {
                continue;
            }
            char* name = nullptr;
            const bool titled = XFetchName(display_, window, &name) != 0 && name != nullptr && std::string(name) == "Burlix";
            if (name != nullptr) XFree(name);
            if (!titled) continue;
            if (found == 0 || attributes.map_state == IsViewable) found = window;
            if (attributes.map_state == IsViewable) break;
        }
        if (found != 0 && found != watched_) {
            // Its state changes wake the waits from now on.
            XSelectInput(display_, found, StructureNotifyMask | PropertyChangeMask);
            watched_ = found;
        }
        return found;
    }

    bool viewable() {
        const Window window = id();
        XWindowAttributes attributes;
        return window != 0 && XGetWindowAttributes(display_, window, &attributes) != 0 &&
               attributes.map_state == IsViewable;
    }

    // The ICCCM state the window manager gives the window: 1 normal, 3 iconic; 0 when withdrawn
    // or gone.
    long state() {
        const Window window = id();
        if (window == 0) return 0;
        const Atom wmState = XInternAtom(display_, "WM_STATE", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = 0;
        if (XGetWindowProperty(display_, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr && format == 32 && count >= 1) {
            value = *reinterpret_cast<long*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    // The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none.
    Window active() const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window value = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1) {
            value = *reinterpret_cast<Window*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    // What the close button of the window's frame does: asks the program to close the window.
    void close() {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = id();
        message.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, message.xclient.window, False, NoEventMask, &message);
        XFlush(display_);
    }

    // Reads the display's events until `holds`, as waitForStacking does; whether it held.
    bool waitUntil(const std::function<bool()>& holds) { return waitForStacking(display_, holds); }

private:
    Display* display_;
    Window watched_ = 0;
};

// Waits until the tray shows the program's icon (a window of the program mapped inside the
// tray's panel), within the program's patience; the icon's centre in root coordinates. Every
// window under the panel is watched, so that the icon's embedding and mapping wake the wait.
std::optional<std::pair<int, int>> waitForTrayIcon(Display* display) {
    const Window root = DefaultRootWindow(display);
    const auto deadline = std::chrono::steady_clock::now() + test::RunningProgram::patience;
    for (;;) {
        std::optional<Window> icon;
        for (Window window : windowTree(display, root)) {
            XClassHint hint{};
            if (XGetClassHint(display, window, &hint) == 0) continue;
            const bool panel = hint.res_class != nullptr && std::string(hint.res_class) == "trayer";
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
            if (!panel) continue;
            for (Window inside : windowTree(display, window)) {
                XSelectInput(display, inside, SubstructureNotifyMask | StructureNotifyMask);
                XWindowAttributes attributes;
                if (!icon && isProgramWindow(display, inside) && XGetWindowAttributes(display, inside, &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    icon = inside;
                }
            }
        }
        XSync(display, False);
        if (icon) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, *icon, &attributes);
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display, *icon, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);
            return std::pair{x, y};
        }
        XSelectInput(display, root, SubstructureNotifyMask);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (XPending(display) == 0) {
            pollfd watched{ConnectionNumber(display), POLLIN, 0};
            ::poll(&watched, 1, static_cast<int>(left.count()));
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
}

// Waits until a menu of the program (an override-redirect window of its own) is mapped, after
// `open` has asked for it; within the program's patience. The menu's window, or 0.
Window openProgramMenu(Display* display, const std::function<void()>& open) {
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    open();
    const auto deadline = std::chrono::steady_clock::now() + test::RunningProgram::patience;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || !event.xmap.override_redirect) continue;
            if (isProgramWindow(display, event.xmap.window)) return event.xmap.window;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
}

// Chooses a menu's item by keys (`keys`, for xdotool) and waits until the menu has gone, so that
// the next click is not taken as the one that closes it.
bool chooseFromMenu(const test::XvfbDisplay& xvfb, Display* display, Window menu, std::vector<std::string> keys) {
    keys.insert(keys.begin(), "key");
    if (!test::xdotool(xvfb, std::move(keys))) return false;
    return waitForStacking(display, [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, menu, &attributes) == 0 || attributes.map_state != IsViewable;
    });
}

std::string point(int value) { return std::to_string(value); }

// The program started on a desktop of 1600×1000 with a window manager, and a system tray when
// asked for one, with its main window on screen and its control socket answering.
struct ProgramOnADesktop {
    enum class Tray { with, without };

    ProgramOnADesktop(Tray withTray, const std::string& homeName) : home(homeName) {
        if (!xvfb.started()) return;
        manager.emplace(xvfb);
        if (withTray == Tray::with) tray.emplace(xvfb);
    }

    // Whether the desktop and the program came up; says what did not.
    testing::AssertionResult start() {
        if (!manager->started()) return testing::AssertionFailure() << manager->problem();
        if (tray && !tray->started()) return testing::AssertionFailure() << tray->problem();
        program.emplace(std::vector<std::string>{}, home.path(), std::vector<std::string>{"DISPLAY=" + xvfb.name()});
        if (!program->started()) return testing::AssertionFailure() << "the program did not start";
        if (!program->waitForLine("Control socket listening")) return testing::AssertionFailure() << program->err();
        client.emplace(program->socketPath());
        connection = openDisplay(xvfb.name());
        if (!connection) return testing::AssertionFailure() << "no connection to " << xvfb.name();
        main.emplace(connection.get());
        if (!main->waitUntil([&] { return main->viewable() && main->state() == NormalState; }))
            return testing::AssertionFailure() << "the main window never showed\n" << program->err();
        return testing::AssertionSuccess();
    }

    test::XvfbDisplay xvfb{"1600x1000x24"};
    std::optional<test::XvfbWindowManager> manager;
    std::optional<test::XvfbSystemTray> tray;
    test::TempDir home;
    std::optional<test::RunningProgram> program;
    std::optional<test::ControlClient> client;
    DisplayConnection connection;
    std::optional<ProgramWindow> main;
};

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

// Under a window manager with a tray: closing the window leaves the program in the tray, and the
// tray's icon (a left click) and its "Show Burlix" bring the window back, from hidden, minimised
// or another workspace; the tray's "Test Hiss Scroll" scrolls where the user then rests the
// pointer, not over the tray.
TEST(ApplicationWindow, UnderAWindowManagerWithATrayTheWindowClosesToTheTrayAndComesBackFromIt) {
    ProgramOnADesktop desktop(ProgramOnADesktop::Tray::with, "app-window-tray");
    if (!desktop.xvfb.started()) GTEST_SKIP() << desktop.xvfb.problem();
    // The scroll test scrolls for a quarter of a second at 0.35 of the top speed, and the wheel
    // moves in whole steps of 40 pixels: at the default top speed that is one step, made only if
    // the scroll timer runs most of its ticks in that time, which a busy machine does not grant.
    // At the fastest top speed a tick on time moves 29 pixels and a late one up to 58: two ticks,
    // or one late tick, make a step (a thread that gets a single tick on time makes none, and a
    // tick later than 1/30 s moves no further than one that late, so that a stalled page never
    // jumps).
    const auto defaultsFile = desktop.home.path() / ".config/burlix/defaults.json";
    std::filesystem::create_directories(defaultsFile.parent_path());
    test::writeFile(defaultsFile,
                    nlohmann::json{{"hissScrollSettings",
                                    {{"$data", base64::encode(R"({"direction":"down","maximumPixelsPerSecond":5000})")}}}}
                        .dump());
    ASSERT_TRUE(desktop.start());
    const test::XvfbDisplay& xvfb = desktop.xvfb;
    test::RunningProgram& program = *desktop.program;
    test::ControlClient& client = *desktop.client;
    Display* display = desktop.connection.get();
    ProgramWindow& main = *desktop.main;
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    const auto icon = waitForTrayIcon(display);
    ASSERT_TRUE(icon.has_value()) << "the program's icon is not in the tray";
    test::saveRootScreenshot(xvfb.name(), "_Opened");

    // A window of the user's own to scroll, away from the tray. The tray's test waits until the
    // pointer has left the menu and the icon and rests. (The clicks on the icon alternate between
    // the buttons: two presses of one button in quick succession would make a double click.)
    test::XTestWindow target(xvfb.name(), 400, 300);
    ASSERT_TRUE(target.opened());
    // Once the window manager has given it the focus: a menu open meanwhile would close as the
    // program loses the focus.
    ASSERT_TRUE(main.waitUntil([&] { return main.active() == target.window(); }));
    // A scroll thread starved through the whole quarter of a second scrolls less than a step, and
    // the user, seeing nothing move, tests again: so does the test, until the scroll arrives.
    std::optional<test::XTestWindow::ButtonEvent> scrolled;
    int tests = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         !scrolled && std::chrono::steady_clock::now() < deadline; ++tests) {
        const Window hissMenu = openProgramMenu(display, [&] {
            test::xdotool(xvfb, {"mousemove", point(icon->first), point(icon->second), "click", "3"});
        });
        ASSERT_NE(hissMenu, 0u) << "a right click on the icon opened no menu";
        // Show Burlix, Record Missed Call, Preview Pop Animation, Test Hiss Scroll.
        ASSERT_TRUE(chooseFromMenu(xvfb, display, hissMenu, {"Down", "Down", "Down", "Down", "Return"}));
        ASSERT_TRUE(test::xdotool(xvfb, {"mousemove", "--window", std::to_string(target.window()), "200", "150"}));
        scrolled = target.nextButtonEvent(15);
    }
    ASSERT_TRUE(scrolled.has_value()) << "the hiss scroll never reached the window under the resting pointer in "
                                      << tests << " tests\n"
                                      << program.err();
    EXPECT_TRUE(scrolled->button >= 4 && scrolled->button <= 7) << scrolled->button;

    main.close();
    EXPECT_TRUE(main.waitUntil([&] { return !main.viewable(); })) << "closing left the window on screen\n"
                                                                  << program.err();
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value()) << "closing the window ended the program\n"
                                                                   << program.err();
    test::saveRootScreenshot(xvfb.name(), "_ClosedToTheTray");

    ASSERT_TRUE(test::xdotool(xvfb, {"mousemove", point(icon->first), point(icon->second), "click", "1"}));
    // Shown means in front and taking the keys, not only mapped.
    const auto inFront = [&] { return main.viewable() && main.state() == NormalState && main.active() == main.id(); };
    // Where the window stands, for a failure's message.
    const auto where = [&] {
        return "\nwindow " + std::to_string(main.id()) + (main.viewable() ? " viewable" : " not viewable") + ", state " +
               std::to_string(main.state()) + ", active window " + std::to_string(main.active());
    };
    EXPECT_TRUE(main.waitUntil(inFront)) << "a left click on the icon did not show the window" << where();

    ASSERT_TRUE(test::xdotool(xvfb, {"windowminimize", std::to_string(main.id())}));
    ASSERT_TRUE(main.waitUntil([&] { return main.state() == IconicState; }));
    const Window menu = openProgramMenu(display, [&] {
        test::xdotool(xvfb, {"mousemove", point(icon->first), point(icon->second), "click", "3"});
    });
    ASSERT_NE(menu, 0u);
    test::saveRootScreenshot(xvfb.name(), "_TrayMenu");
    // The menu's first item is "Show Burlix".
    ASSERT_TRUE(chooseFromMenu(xvfb, display, menu, {"Down", "Return"}));
    EXPECT_TRUE(main.waitUntil(inFront)) << "Show Burlix did not bring the minimised window back" << where();

    // Left on another workspace, the window comes to the one the user is looking at.
    ASSERT_TRUE(test::xdotool(xvfb, {"set_desktop_for_window", std::to_string(main.id()), "1"}));
    ASSERT_TRUE(main.waitUntil([&] { return !main.viewable(); }));
    ASSERT_TRUE(test::xdotool(xvfb, {"mousemove", point(icon->first), point(icon->second), "click", "1"}));
    EXPECT_TRUE(main.waitUntil(inFront)) << "the icon did not bring the window from another workspace" << where();

    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

// Under a window manager with no tray, nothing could bring a hidden window back: closing asks
// whether to quit, and "No" minimises the window, which a second launch restores and raises over
// the window the user was in.
TEST(ApplicationWindow, UnderAWindowManagerWithoutATrayClosingMinimisesAndASecondLaunchBringsItBack) {
    ProgramOnADesktop desktop(ProgramOnADesktop::Tray::without, "app-window-no-tray");
    if (!desktop.xvfb.started()) GTEST_SKIP() << desktop.xvfb.problem();
    ASSERT_TRUE(desktop.start());
    const test::XvfbDisplay& xvfb = desktop.xvfb;
    test::TempDir& home = desktop.home;
    test::RunningProgram& program = *desktop.program;
    test::ControlClient& client = *desktop.client;
    Display* display = desktop.connection.get();
    ProgramWindow& main = *desktop.main;

    // The question comes as a window of its own, which the window manager focuses. It is answered
    // from the keyboard as a user would, through the server's input focus: a key sent to the
    // question's window itself would end with its release sent to a window gone, as the question
    // closes on the press.
    main.close();
    ASSERT_TRUE(main.waitUntil([&] {
        const Window active = main.active();
        if (active == 0 || active == main.id()) return false;
        // The focus's arrival wakes the wait, should it come after the window manager's word.
        XSelectInput(display, active, FocusChangeMask);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focus == active;
    })) << "closing asked nothing";
    test::saveRootScreenshot(xvfb.name(), "_AskedToQuit");
    ASSERT_TRUE(test::xdotool(xvfb, {"key", "Escape"}));
    EXPECT_TRUE(main.waitUntil([&] { return main.state() == IconicState; }))
        << "\"No\" left the window in state " << main.state() << " (3 is minimised, 0 hidden for good)";
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value()) << "\"No\" ended the program";

    {
        test::RunningProgram second({}, home.path(), {"DISPLAY=" + xvfb.name()});
        EXPECT_EQ(second.waitForExit(), 1);
        EXPECT_NE(second.err().find("[Burlix] Burlix is already running"), std::string::npos) << second.err();
    }
    EXPECT_TRUE(main.waitUntil([&] { return main.viewable() && main.state() == NormalState; }))
        << "a second launch left the window minimised";

    // Another window over it, holding the focus: a launch brings Burlix's to the front.
    test::XTestWindow cover(xvfb.name(), 1500, 900);
    ASSERT_TRUE(cover.opened());
    ASSERT_TRUE(main.waitUntil([&] { return main.active() == cover.window(); }));
    {
        test::RunningProgram third({}, home.path(), {"DISPLAY=" + xvfb.name()});
        EXPECT_EQ(third.waitForExit(), 1);
    }
    EXPECT_TRUE(main.waitUntil([&] { return main.active() == main.id(); }))
        << "a second launch left the window behind the one in front";
    ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
    test::saveRootScreenshot(xvfb.name(), "_RaisedBySecondLaunch");

    EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
    EXPECT_EQ(program.waitForExit(), 0) << program.err();
}

// The size the user gave the window comes back at the next launch, with a window manager (which
// frames the window and places it) and without one (where the program's own request is all).
TEST(ApplicationWindow, TheWindowOpensAtTheSizeItHadWhenTheProgramQuit) {
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "under openbox" : "no window manager");
        test::XvfbDisplay xvfb("1600x1000x24");
        if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
        std::optional<test::XvfbWindowManager> manager;
        if (managed) {
            manager.emplace(xvfb);
            if (!manager->started()) GTEST_SKIP() << manager->problem();
        }
        test::TempDir home("app-window-frame");
        const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
        DisplayConnection connection = openDisplay(xvfb.name());
        ASSERT_TRUE(connection);
        Display* display = connection.get();
        // The window's own size as the server has it now.
        const auto size = [display](Window window) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display, window, &attributes);
            return std::pair{attributes.width, attributes.height};
        };

        {
            test::RunningProgram program({}, home.path(), {"DISPLAY=" + xvfb.name()});
            ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
            test::ControlClient client(program.socketPath());
            ProgramWindow main(display);
            ASSERT_TRUE(main.waitUntil([&] { return main.viewable(); })) << program.err();
            EXPECT_EQ(size(main.id()), (std::pair{740, 680}));
            ASSERT_TRUE(test::xdotool(xvfb, {"windowsize", std::to_string(main.id()), "900", "760"}));
            ASSERT_TRUE(main.waitUntil([&] { return size(main.id()) == std::pair{900, 760}; }));
            // Two turns of the program's main thread: the size the server reported has reached the
            // window by then.
            for (int turn = 0; turn < 2; ++turn) ASSERT_TRUE(client.request(R"({"cmd":"status"})").has_value());
            EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
            EXPECT_EQ(program.waitForExit(), 0) << program.err();
        }
        const auto stored = test::runTool("jq -r '.\"NSWindow Frame main\"' " + test::quoted(defaultsFile));
        EXPECT_TRUE(stored.output.ends_with(" 900 760\n")) << stored.output;

        test::RunningProgram again({}, home.path(), {"DISPLAY=" + xvfb.name()});
        ASSERT_TRUE(again.waitForLine("Control socket listening")) << again.err();
        ProgramWindow main(display);
        ASSERT_TRUE(main.waitUntil([&] { return main.viewable(); })) << again.err();
        EXPECT_EQ(size(main.id()), (std::pair{900, 760})) << "the size was not restored";
        test::saveRootScreenshot(xvfb.name(), managed ? "_Managed" : "_Unmanaged");
        test::ControlClient client(again.socketPath());
        EXPECT_EQ(client.request(R"({"cmd":"quit"})"), std::optional<std::string>(R"({"ok":true})"));
        EXPECT_EQ(again.waitForExit(), 0) << again.err();
    }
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
