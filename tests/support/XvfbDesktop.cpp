#include "tests/support/XvfbDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace burlix::test {

namespace {

constexpr std::chrono::seconds readyLimit{20};

// Starts /usr/bin/`arguments[0]` on `display` with its output thrown away; its PID, or -1.
pid_t startOnDisplay(const XvfbDisplay& display, std::vector<std::string> arguments) {
    arguments.front() = "/usr/bin/" + arguments.front();
    if (::access(arguments.front().c_str(), X_OK) != 0) return -1;
    std::vector<std::string> environment = display.environment();
    // No session bus (nothing would stop one started on their behalf) and no accessibility bus.
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    environment.emplace_back("NO_AT_BRIDGE=1");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Watches the root window of `display` for the events in `mask` until `ready` holds (true), the
// child `pid` ends or the limit passes (false). `ready` is asked once before any event, so that
// nothing done before the watch began is missed, after every event, and every 0.1 s: a
// selection changes hands without an event on the root window.
bool waitUntilReady(const XvfbDisplay& display, pid_t pid, long mask, const std::function<bool(Display*)>& ready) {
    Display* connection = XOpenDisplay(display.name().c_str());
    if (connection == nullptr) return false;
    XSelectInput(connection, DefaultRootWindow(connection), mask);
    XSync(connection, False);
    const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + readyLimit;
    bool done = ready(connection);
    while (!done) {
        while (XPending(connection) > 0) {
            XEvent event;
            XNextEvent(connection, &event);
        }
        if ((done = ready(connection))) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched[2] = {{ConnectionNumber(connection), POLLIN, 0}, {processFd, POLLIN, 0}};
        const int woke = ::poll(watched, processFd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 100)));
        if (woke < 0 && errno != EINTR) break;
        if (processFd >= 0 && (watched[1].revents & POLLIN) != 0) break;  // the child ended
    }
    if (processFd >= 0) ::close(processFd);
    XCloseDisplay(connection);
    return done;
}

}  // namespace

void XvfbDesktopProgram::start(const XvfbDisplay& display, std::vector<std::string> arguments, long mask,
                               const std::function<bool(_XDisplay*)>& ready, const std::string& notReady) {
    if (!display.started()) {
        problem_ = "no display";
        return;
    }
    const std::string name = arguments.front();
    pid_ = startOnDisplay(display, std::move(arguments));
    if (pid_ <= 0) {
        problem_ = name + " is not installed (scripts/deps installs the " + name + " package)";
        pid_ = -1;
        return;
    }
    if (!waitUntilReady(display, pid_, mask, ready)) {
        problem_ = notReady + " " + display.name();
        stop();
    }
}

void XvfbDesktopProgram::stop() {
    endChildProcess(pid_);
    pid_ = -1;
}

XvfbWindowManager::XvfbWindowManager(const XvfbDisplay& display) {
    start(display, {"openbox", "--sm-disable"}, PropertyChangeMask, [](Display* connection) {
        const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool got = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                            &type, &format, &count, &after, &data) == Success &&
                         data != nullptr && count == 1;
        if (data != nullptr) XFree(data);
        return got;
    }, "openbox did not start managing windows on");
}

XvfbSystemTray::XvfbSystemTray(const XvfbDisplay& display) {
    // A new tray announces itself to the root window with a "MANAGER" message once it owns the
    // selection; the owner is asked at every event, and before the first.
    start(display,
          {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--heighttype", "pixel",
           "--height", "28", "--SetDockType", "true", "--transparent", "false", "--tint", "0x404040", "--expand",
           "true"},
          StructureNotifyMask,
          [this](Display* connection) {
              owner_ = XGetSelectionOwner(connection, XInternAtom(connection, "_NET_SYSTEM_TRAY_S0", False));
              return owner_ != 0;
          },
          "trayer did not take the system tray of");
}

XvfbCompositor::XvfbCompositor(const XvfbDisplay& display, bool shadows) {
    std::vector<std::string> arguments{"xcompmgr"};
    if (shadows) arguments.emplace_back("-c");
    start(display, std::move(arguments), StructureNotifyMask, [](Display* connection) {
        return XGetSelectionOwner(connection, XInternAtom(connection, "_NET_WM_CM_S0", False)) != 0;
    }, "xcompmgr did not take the compositing manager selection of");
}

}  // namespace burlix::test
