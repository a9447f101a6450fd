#include "Burlix/ui/WindowRaise.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

// Xlib last: its macros collide with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace burlix {

namespace {

Display* x11Display() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
}

// Asks the window manager to put `window` on the workspace shown now; nothing where the window
// manager keeps no workspaces or the window was never mapped.
void moveToCurrentWorkspace(QWidget& window) {
    Display* display = x11Display();
    if (display == nullptr || !window.testAttribute(Qt::WA_WState_Created)) return;
    const Window root = DefaultRootWindow(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom current = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
    if (XGetWindowProperty(display, root, current, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
        return;
    }
    const bool known = data != nullptr && type == XA_CARDINAL && format == 32 && count == 1;
    const long desktop = known ? *reinterpret_cast<long*>(data) : 0;
    if (data != nullptr) XFree(data);
    if (!known) return;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = static_cast<Window>(window.winId());
    message.xclient.message_type = XInternAtom(display, "_NET_WM_DESKTOP", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = desktop;
    message.xclient.data.l[1] = 2;  // asked for by the user
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(display);
}

}  // namespace

void bringWindowBack(QWidget& window) {
    moveToCurrentWorkspace(window);
    if (window.isMinimized()) window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace burlix
