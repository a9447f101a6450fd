#pragma once
// The parts of a desktop that a program's window meets, started on a private display for tests
// that need them: a real window manager (openbox: frames, minimising, workspaces, the focus), a
// real system tray (trayer, an XEmbed tray that owns "_NET_SYSTEM_TRAY_S0", which is where Qt
// looks for one) and a real compositing manager (xcompmgr, which owns "_NET_WM_CM_S0" and draws
// every window through the Composite extension). Each is started when made, waited for until the
// display shows it ready (up to 20 s), and stopped by its PID when the object goes away. Start them before the program under
// test: a program looks for the tray once, at launch.
//
//     XvfbDisplay display("1600x1000x24");
//     XvfbWindowManager manager(display);
//     XvfbSystemTray tray(display);
//     if (!manager.started()) GTEST_SKIP() << manager.problem();
//
// No X11 header here, for the reason XvfbDisplay.h gives.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/XvfbDisplay.h"

struct _XDisplay;

namespace burlix::test {

// A desktop program started on a private display, stopped by its PID.
class XvfbDesktopProgram {
public:
    ~XvfbDesktopProgram() { stop(); }
    XvfbDesktopProgram(const XvfbDesktopProgram&) = delete;
    XvfbDesktopProgram& operator=(const XvfbDesktopProgram&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& problem() const { return problem_; }
    pid_t pid() const { return pid_; }
    void stop();

protected:
    XvfbDesktopProgram() = default;
    // Starts /usr/bin/`arguments[0]` on `display` (its Debian package has its name) and waits,
    // watching the root window for the events in `mask`, until `ready` holds; otherwise stops it
    // and says `notReady`.
    void start(const XvfbDisplay& display, std::vector<std::string> arguments, long mask,
               const std::function<bool(_XDisplay*)>& ready, const std::string& notReady);

private:
    pid_t pid_ = -1;
    std::string problem_;
};

class XvfbWindowManager : public XvfbDesktopProgram {
public:
    // Starts openbox on `display` and waits until it has announced itself on the root window
    // (_NET_SUPPORTING_WM_CHECK), that is, until it manages new windows.
    explicit XvfbWindowManager(const XvfbDisplay& display);
};

class XvfbSystemTray : public XvfbDesktopProgram {
public:
    // Starts trayer along the bottom edge of `display`, at the right, and waits until it owns the
    // tray selection of screen 0.
    explicit XvfbSystemTray(const XvfbDisplay& display);

    // The window that owns the tray selection (the icons are embedded in it or its children).
    XId owner() const { return started() ? owner_ : 0; }

private:
    XId owner_ = 0;
};

class XvfbCompositor : public XvfbDesktopProgram {
public:
    // Starts xcompmgr on `display` and waits until it owns the compositing manager selection of
    // screen 0. With `shadows`, it draws a soft shadow under every window, as `xcompmgr -c` does
    // (around the window's whole rectangle, whatever its shape).
    explicit XvfbCompositor(const XvfbDisplay& display, bool shadows = false);
};

}  // namespace burlix::test
