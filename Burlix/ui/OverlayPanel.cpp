#include "Burlix/ui/OverlayPanel.h"

#include <QBitmap>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QtGui/qguiapplication_platform.h>

#include <iterator>
#include <string>

// Xlib last: its macros collide with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace burlix {

namespace {

Display* x11Display() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
}

// Whether a compositing manager owns the screen's selection; only asked on X11.
bool hasCompositor(Display* display) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != 0;
}

Qt::WindowFlags flagsFor(OverlayPanel::Profile profile, bool clickThrough) {
    // No overlay takes the focus, the stack included: typing meant for another program must never
    // judge a card.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    switch (profile) {
        case OverlayPanel::Profile::movingCue:
            flags |= Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput;
            break;
        case OverlayPanel::Profile::fixedIndicator:
            if (clickThrough) flags |= Qt::WindowTransparentForInput;
            break;
        case OverlayPanel::Profile::reviewStack: break;
    }
    return flags;
}

}  // namespace

OverlayPanel::OverlayPanel(Profile profile, bool clickThrough) : QWidget(nullptr), profile_(profile) {
    setWindowFlags(flagsFor(profile, clickThrough));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    // The stack's tool tips show while another program has the focus, which is always here.
    if (profile == Profile::reviewStack) setAttribute(Qt::WA_AlwaysShowToolTips);
}

OverlayPanel::~OverlayPanel() = default;

bool OverlayPanel::isClickThrough() const { return windowFlags().testFlag(Qt::WindowTransparentForInput); }

void OverlayPanel::setSimulatesShowing(bool simulates) {
    if (simulates != simulatesShowing_) shownInTest_ = simulates && isVisible();
    simulatesShowing_ = simulates;
}

bool OverlayPanel::isShown() const { return simulatesShowing_ ? shownInTest_ : isVisible(); }

void OverlayPanel::setVisible(bool visible) {
    if (visible && simulatesShowing_) {
        shownInTest_ = true;
        return;
    }
    if (!visible) shownInTest_ = false;
    if (visible && profile_ != Profile::movingCue) markIndicatorWindow();
    QWidget::setVisible(visible);
}

void OverlayPanel::markIndicatorWindow() {
    if (marked_) return;
    Display* display = x11Display();
    if (display == nullptr) return;
    marked_ = true;
    const Window window = static_cast<Window>(winId());
    // On every desktop; the window system keeps the states it is given before the first map and
    // adds its own (above, from the stays-on-top hint).
    const long allDesktops = 0xFFFFFFFFL;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    const Atom states[] = {XInternAtom(display, "_NET_WM_STATE_STICKY", False),
                           XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False),
                           XInternAtom(display, "_NET_WM_STATE_ABOVE", False)};
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), int(std::size(states)));
    XFlush(display);
}

bool OverlayPanel::isComposited() {
    // A compositor that starts or stops while a panel shows is noticed within a second.
    constexpr qint64 askEveryMilliseconds = 1000;
    Display* display = x11Display();
    if (display == nullptr) return false;
    if (!compositorAsked_.isValid() || compositorAsked_.elapsed() >= askEveryMilliseconds) {
        composited_ = hasCompositor(display);
        compositorAsked_.start();
    }
    return composited_;
}

bool OverlayPanel::needsShape() { return isVisible() && x11Display() != nullptr && !isComposited(); }

void OverlayPanel::reshape() {
    if (!isVisible() || x11Display() == nullptr) return;
    if (isComposited()) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    reshapeFrom(grab().toImage());
}

void OverlayPanel::reshapeFrom(const QImage& pixels) {
    if (!needsShape()) return;
    const QImage straight = pixels.convertToFormat(QImage::Format_ARGB32);
    QRegion shape(QBitmap::fromImage(straight.createAlphaMask()));
    // A window with nothing drawn keeps a one-point shape: an empty one means "no shape" to X.
    if (shape.isEmpty()) shape = QRegion(0, 0, 1, 1);
    // A frame that covers what the last one did asks nothing of the X server.
    if (shape != mask()) setMask(shape);
}

bool OverlayPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A close hides only a window that really appeared; one whose showing was only recorded
    // counts as hidden once the close is accepted.
    if (event->type() == QEvent::Close && event->isAccepted()) shownInTest_ = false;
    return handled;
}

void OverlayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    compositorAsked_.invalidate();  // asked afresh for each showing
    reshape();
}

void OverlayPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reshape();
}

}  // namespace burlix
