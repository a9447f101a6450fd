#pragma once
// A private X display for tests of synthetic input: an Xvfb server on a free display number
// (Xvfb picks it and reports it through -displayfd, so parallel tests never collide), stopped by
// its PID when the object goes away. Nothing here touches the user's own display.
//
//     XvfbDisplay display;
//     if (!display.started()) GTEST_SKIP() << display.problem();
//     auto input = InputEvents::openDisplay(display.name());
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace burlix::test {

class XvfbDisplay {
public:
    // The Xvfb program on PATH, or empty.
    static std::filesystem::path program() {
        const char* path = std::getenv("PATH");
        std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
        while (!folders.empty()) {
            const auto end = folders.find(':');
            const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, end)) / "Xvfb";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
        }
        return {};
    }

    // Starts the server and waits (up to 20 s) until it accepts clients. `screen` is the screen's
    // WIDTHxHEIGHTxDEPTH (the main window needs more than the default to be seen whole).
    explicit XvfbDisplay(const std::string& screen = "640x480x24") {
        const auto xvfb = program();
        if (xvfb.empty()) {
            problem_ = "Xvfb is not installed (scripts/deps installs the xvfb package)";
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            problem_ = "cannot make a pipe for Xvfb";
            return;
        }
        constexpr int reportDescriptor = 3;
        int writing = ends[1];
        if (writing == reportDescriptor) {
            writing = ::fcntl(ends[1], F_DUPFD_CLOEXEC, reportDescriptor + 1);
            ::close(ends[1]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, writing, reportDescriptor);
        const std::vector<std::string> arguments = {xvfb.string(), "-displayfd", std::to_string(reportDescriptor),
                                                    "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, xvfb.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(writing);
        if (pid_ <= 0) {
            ::close(ends[0]);
            problem_ = "cannot start Xvfb";
            return;
        }

        // Xvfb writes the display number and a line feed once it is ready for clients.
        std::string number;
        pollfd watched{ends[0], POLLIN, 0};
        while (number.empty() || number.back() != '\n') {
            const int ready = ::poll(&watched, 1, 20000);
            if (ready < 0 && errno == EINTR) continue;
            char buffer[16];
            const ssize_t got = ready > 0 ? ::read(ends[0], buffer, sizeof buffer) : -1;
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        if (number.empty() || number.back() != '\n') {
            problem_ = "Xvfb did not report a display";
            stop();
            return;
        }
        number.pop_back();
        name_ = ":" + number;
    }

    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool started() const { return !name_.empty(); }
    // ":N", for XOpenDisplay and the DISPLAY variable.
    const std::string& name() const { return name_; }
    const std::string& problem() const { return problem_; }
    pid_t pid() const { return pid_; }

    // This process's environment with DISPLAY naming this server, for tools such as xdotool.
    std::vector<std::string> environment() const {
        std::vector<std::string> result{"DISPLAY=" + name_};
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (!std::string_view(*variable).starts_with("DISPLAY=")) result.emplace_back(*variable);
        return result;
    }

    // Asks the server to end, kills it if it has not within 5 s, and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (processFd >= 0) {
            pollfd watched{processFd, POLLIN, 0};
            if (::poll(&watched, 1, 5000) == 0) ::kill(pid_, SIGKILL);
            ::close(processFd);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        name_.clear();
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string problem_;
};

// Points a QApplication made while this object lives at `display` (Qt's xcb platform), and puts
// the variables back when it goes, so that later tests in the same process start offscreen as
// before. Make it before the QApplication and let it go after. The session bus is turned off
// meanwhile: without an address libdbus autolaunches one through the display with dbus-launch,
// which either fails (and libdbus leaks what it read from it) or leaves a bus daemon running that
// no test stops.
class QtOnDisplay {
public:
    explicit QtOnDisplay(const XvfbDisplay& display) {
        set("QT_QPA_PLATFORM", "xcb");
        set("DISPLAY", display.name());
        set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    ~QtOnDisplay() {
        for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
            if (entry->second) {
                ::setenv(entry->first.c_str(), entry->second->c_str(), 1);
            } else {
                ::unsetenv(entry->first.c_str());
            }
        }
    }
    QtOnDisplay(const QtOnDisplay&) = delete;
    QtOnDisplay& operator=(const QtOnDisplay&) = delete;

private:
    void set(const char* name, const std::string& value) {
        const char* before = std::getenv(name);
        saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A window of the test's own on a display: mapped at the top-left corner, it sees the button
// presses and releases made over it and the keys typed while the pointer is over it (without a
// window manager the focus follows the pointer), and it can stand in for a desktop's settings manager by
// owning the XSETTINGS selection with a property the test writes.
class XTestWindow {
public:
    struct ButtonEvent {
        bool pressed;
        unsigned int button;
        int x, y;  // root coordinates
    };

    XTestWindow(const std::string& displayName, unsigned int width = 320, unsigned int height = 240) {
        display_ = XOpenDisplay(displayName.c_str());
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
        XSelectInput(display_, window_,
                     ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(display_, window_);
        XEvent event;
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSync(display_, False);
    }
    ~XTestWindow() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    bool opened() const { return display_ != nullptr; }
    Window window() const { return window_; }

    // Gives this window the keyboard focus, as a window manager would on a click.
    void focus() {
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // The window that has the keyboard focus now (PointerRoot or None included).
    Window focused() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }

    // Puts the window back above every other, so that windows mapped later do not take its clicks.
    void raise() {
        XRaiseWindow(display_, window_);
        XSync(display_, False);
    }

    // The next button event of this window, waiting up to `timeoutSeconds` for it; key events
    // met meanwhile are dropped.
    std::optional<ButtonEvent> nextButtonEvent(double timeoutSeconds = 10) {
        const auto event = nextEventOf(ButtonPress, ButtonRelease, timeoutSeconds);
        if (!event) return std::nullopt;
        return ButtonEvent{event->type == ButtonPress, event->xbutton.button, event->xbutton.x_root,
                           event->xbutton.y_root};
    }

    struct KeyEvent {
        bool pressed;
        KeySym key;
    };

    // The next key event of this window, waiting up to `timeoutSeconds` for it; button events
    // met meanwhile are dropped.
    std::optional<KeyEvent> nextKeyEvent(double timeoutSeconds = 10) {
        auto event = nextEventOf(KeyPress, KeyRelease, timeoutSeconds);
        if (!event) return std::nullopt;
        return KeyEvent{event->type == KeyPress, XLookupKeysym(&event->xkey, 0)};
    }

    // Owns "_XSETTINGS_S0" and publishes `property` as its "_XSETTINGS_SETTINGS".
    void publishSettings(const std::vector<std::uint8_t>& property) {
        const Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
        const Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace, property.data(),
                        static_cast<int>(property.size()));
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        XSync(display_, False);
    }

private:
    // The next event of type `first` or `second`, dropping others, within `timeoutSeconds`.
    std::optional<XEvent> nextEventOf(int first, int second, double timeoutSeconds) {
        const int descriptor = ConnectionNumber(display_);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == first || event.type == second) return event;
            }
            // One deadline for the whole wait: a held key repeats, and every repeat would
            // otherwise start the wait afresh.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watched{descriptor, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
};

}  // namespace burlix::test
