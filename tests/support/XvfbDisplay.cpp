#include "tests/support/XvfbDisplay.h"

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
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace burlix::test {

std::filesystem::path XvfbDisplay::program() {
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

XvfbDisplay::XvfbDisplay(const std::string& screen) {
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

std::vector<std::string> XvfbDisplay::environment() const {
    std::vector<std::string> result{"DISPLAY=" + name_};
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (!std::string_view(*variable).starts_with("DISPLAY=")) result.emplace_back(*variable);
    return result;
}

void endChildProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (processFd >= 0) {
        pollfd watched{processFd, POLLIN, 0};
        if (::poll(&watched, 1, 5000) == 0) ::kill(pid, SIGKILL);
        ::close(processFd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void XvfbDisplay::stop() {
    if (pid_ <= 0) return;
    endChildProcess(pid_);
    pid_ = -1;
    name_.clear();
}

QtOnDisplay::QtOnDisplay(const XvfbDisplay& display) {
    set("QT_QPA_PLATFORM", "xcb");
    set("DISPLAY", display.name());
    set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

QtOnDisplay::~QtOnDisplay() {
    for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
        if (entry->second) {
            ::setenv(entry->first.c_str(), entry->second->c_str(), 1);
        } else {
            ::unsetenv(entry->first.c_str());
        }
    }
}

void QtOnDisplay::set(const char* name, const std::string& value) {
    const char* before = std::getenv(name);
    saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
}

struct XTestWindow::Connection {
    Display* display;
};

void XTestWindow::CloseConnection::operator()(Connection* connection) const {
    XCloseDisplay(connection->display);
    delete connection;
}

namespace {

// The next event of type `first` or `second`, dropping others, within `timeoutSeconds`.
std::optional<XEvent> nextEventOf(Display* display, int first, int second, double timeoutSeconds) {
    const int descriptor = ConnectionNumber(display);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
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

}  // namespace

XTestWindow::XTestWindow(const std::string& displayName, unsigned int width, unsigned int height) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return;
    connection_.reset(new Connection{display});
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    XSelectInput(display, window_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display, window_);
    XEvent event;
    do {
        XWindowEvent(display, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSync(display, False);
}

XTestWindow::~XTestWindow() = default;

void XTestWindow::focus() {
    XSetInputFocus(connection_->display, window_, RevertToParent, CurrentTime);
    XSync(connection_->display, False);
}

XId XTestWindow::focused() {
    Window window = 0;
    int revert = 0;
    XGetInputFocus(connection_->display, &window, &revert);
    return window;
}

void XTestWindow::raise() {
    XRaiseWindow(connection_->display, window_);
    XSync(connection_->display, False);
}

std::optional<XTestWindow::ButtonEvent> XTestWindow::nextButtonEvent(double timeoutSeconds) {
    const auto event = nextEventOf(connection_->display, ButtonPress, ButtonRelease, timeoutSeconds);
    if (!event) return std::nullopt;
    return ButtonEvent{event->type == ButtonPress, event->xbutton.button, event->xbutton.x_root, event->xbutton.y_root};
}

std::optional<XTestWindow::KeyEvent> XTestWindow::nextKeyEvent(double timeoutSeconds) {
    auto event = nextEventOf(connection_->display, KeyPress, KeyRelease, timeoutSeconds);
    if (!event) return std::nullopt;
    return KeyEvent{event->type == KeyPress, XLookupKeysym(&event->xkey, 0)};
}

void XTestWindow::publishSettings(const std::vector<std::uint8_t>& property) {
    Display* display = connection_->display;
    const Atom selection = XInternAtom(display, "_XSETTINGS_S0", False);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(display, window_, settings, settings, 8, PropModeReplace, property.data(),
                    static_cast<int>(property.size()));
    XSetSelectionOwner(display, selection, window_, CurrentTime);
    XSync(display, False);
}

void XTestWindow::ownSelection(const std::string& name) {
    Display* display = connection_->display;
    XSetSelectionOwner(display, XInternAtom(display, name.c_str(), False), window_, CurrentTime);
    XSync(display, False);
}

}  // namespace burlix::test
