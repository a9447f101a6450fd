#pragma once
// A private X display for tests of synthetic input: an Xvfb server on a free display number
// (Xvfb picks it and reports it through -displayfd, so parallel tests never collide), stopped by
// its PID when the object goes away. Nothing here touches the user's own display.
//
//     XvfbDisplay display;
//     if (!display.started()) GTEST_SKIP() << display.problem();
//     auto input = InputEvents::openDisplay(display.name());
//
// No X11 header here: Xlib's macros (Bool, Status, None, KeyPress, ...) would break the files
// compiled after an includer in a unity batch. The Xlib code lives in XvfbDisplay.cpp.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace burlix::test {

// An X resource's identifier (a window, a key symbol), as Xlib's XID.
using XId = unsigned long;

class XvfbDisplay {
public:
    // The Xvfb program on PATH, or empty.
    static std::filesystem::path program();

    // Starts the server and waits (up to 20 s) until it accepts clients. `screen` is the screen's
    // WIDTHxHEIGHTxDEPTH (the main window needs more than the default to be seen whole).
    explicit XvfbDisplay(const std::string& screen = "640x480x24");

    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool started() const { return !name_.empty(); }
    // ":N", for XOpenDisplay and the DISPLAY variable.
    const std::string& name() const { return name_; }
    const std::string& problem() const { return problem_; }
    pid_t pid() const { return pid_; }

    // This process's environment with DISPLAY naming this server, for tools such as xdotool.
    std::vector<std::string> environment() const;

    // Asks the server to end, kills it if it has not within 5 s, and reaps it.
    void stop();

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string problem_;
};

// Asks the child `pid` to end (SIGTERM), kills it if it has not within 5 s, and reaps it.
void endChildProcess(pid_t pid);

// Points a QApplication made while this object lives at `display` (Qt's xcb platform), and puts
// the variables back when it goes, so that later tests in the same process start offscreen as
// before. Make it before the QApplication and let it go after. The session bus is turned off
// meanwhile: without an address libdbus autolaunches one through the display with dbus-launch,
// which either fails (and libdbus leaks what it read from it) or leaves a bus daemon running that
// no test stops.
class QtOnDisplay {
public:
    explicit QtOnDisplay(const XvfbDisplay& display);
    ~QtOnDisplay();
    QtOnDisplay(const QtOnDisplay&) = delete;
    QtOnDisplay& operator=(const QtOnDisplay&) = delete;

private:
    void set(const char* name, const std::string& value);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A window of the test's own on a display: mapped at the top-left corner, it sees the button
// presses and releases made over it and the keys typed while the pointer is over it (without a
// window manager the focus follows the pointer), and it can stand in for a desktop's settings manager by
// owning the XSETTINGS selection with a property the test writes, or for a compositing manager
// that announced itself by owning its selection.
class XTestWindow {
public:
    struct ButtonEvent {
        bool pressed;
        unsigned int button;
        int x, y;  // root coordinates
    };

    XTestWindow(const std::string& displayName, unsigned int width = 320, unsigned int height = 240);
    ~XTestWindow();
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    bool opened() const { return connection_ != nullptr; }
    XId window() const { return window_; }

    // Gives this window the keyboard focus, as a window manager would on a click.
    void focus();
    // The window that has the keyboard focus now (PointerRoot or None included).
    XId focused();

    // Puts the window back above every other, so that windows mapped later do not take its clicks.
    void raise();

    // The next button event of this window, waiting up to `timeoutSeconds` for it; key events
    // met meanwhile are dropped.
    std::optional<ButtonEvent> nextButtonEvent(double timeoutSeconds = 10);

    struct KeyEvent {
        bool pressed;
        XId key;  // the key symbol (XK_Return, ...)
    };

    // The next key event of this window, waiting up to `timeoutSeconds` for it; button events
    // met meanwhile are dropped.
    std::optional<KeyEvent> nextKeyEvent(double timeoutSeconds = 10);

    // Owns "_XSETTINGS_S0" and publishes `property` as its "_XSETTINGS_SETTINGS".
    void publishSettings(const std::vector<std::uint8_t>& property);
    // Owns the selection `name` (a compositing manager's "_NET_WM_CM_S0", say) until the window goes.
    void ownSelection(const std::string& name);

private:
    struct Connection;
    struct CloseConnection {
        void operator()(Connection* connection) const;
    };
    std::unique_ptr<Connection, CloseConnection> connection_;
    XId window_ = 0;
};

}  // namespace burlix::test
