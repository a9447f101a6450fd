#include "tests/support/XvfbTools.h"

#include <chrono>

#include <QCoreApplication>

// After Qt's headers: Xlib's macros (Bool, Status, ...) break them.
#include <X11/Xlib.h>

namespace burlix::test {

bool workUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool waitUntilViewable(const XvfbDisplay& display, XId window) {
    Display* connection = XOpenDisplay(display.name().c_str());
    if (connection == nullptr) return false;
    bool viewable = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!viewable && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        XWindowAttributes attributes{};
        viewable = XGetWindowAttributes(connection, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    XCloseDisplay(connection);
    return viewable;
}

}  // namespace burlix::test
