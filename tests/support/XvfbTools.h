#pragma once
// What the tests of windows under a private X display share: running an X tool (xdotool,
// xwininfo) on that display, and letting Qt work until the server maps a window.
// Qt before Xlib: Xlib's macros (Bool, Status, ...) break Qt's headers.
#include <QCoreApplication>

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Process.h"
#include "support/XvfbDisplay.h"

namespace burlix::test {

// Runs /usr/bin/`tool` on `display`; its standard output, or none when it failed.
inline std::optional<std::string> runTool(const XvfbDisplay& display, const std::string& tool,
                                          std::vector<std::string> arguments) {
    Process::Options options;
    options.executable = "/usr/bin/" + tool;
    options.arguments = std::move(arguments);
    options.environment = display.environment();
    options.timeLimitSeconds = 20;
    options.outputLimit = 1 << 16;
    const auto ran = Process::run(options);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return ran->output;
}

// Runs xdotool with `arguments` on `display`; whether it succeeded.
inline bool xdotool(const XvfbDisplay& display, std::vector<std::string> arguments) {
    return runTool(display, "xdotool", std::move(arguments)).has_value();
}

// Lets Qt work until the X server shows `window` as viewable (or 10 s pass).
inline bool waitUntilViewable(Display* display, Window window) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) return true;
    }
    return false;
}

}  // namespace burlix::test
