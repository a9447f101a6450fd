#pragma once
// What the tests of windows under a private X display share: running an X tool (xdotool,
// xwininfo) on that display, and letting Qt work until the server maps a window. No X11 header:
// the server is asked in XvfbTools.cpp (the burlix_test_screens library).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Process.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix::test {

// Runs /usr/bin/`tool` on `display`; its standard output, or none when it failed. A tool that
// waits for a program's window (xdotool --sync) waits as long as a loaded machine can take to
// show it: the limit only stops a hang.
inline std::optional<std::string> runTool(const XvfbDisplay& display, const std::string& tool,
                                          std::vector<std::string> arguments) {
    Process::Options options;
    options.executable = "/usr/bin/" + tool;
    options.arguments = std::move(arguments);
    options.environment = display.environment();
    options.timeLimitSeconds = 60;
    options.outputLimit = 1 << 16;
    const auto ran = Process::run(options);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return ran->output;
}

// Runs xdotool with `arguments` on `display`; whether it succeeded.
inline bool xdotool(const XvfbDisplay& display, std::vector<std::string> arguments) {
    return runTool(display, "xdotool", std::move(arguments)).has_value();
}

// Lets Qt work until `done` holds or 10 s pass; whether it held.
bool workUntil(const std::function<bool()>& done);

// Lets Qt work until the X server of `display` shows `window` (a QWidget's winId()) as viewable,
// or 10 s pass.
bool waitUntilViewable(const XvfbDisplay& display, XId window);

}  // namespace burlix::test
