#include "Burlix/ui/OverlayPanel.h"

#include <QBitmap>
#include <QEvent>
#include <QBackingStore>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QSysInfo>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cmath>
#include <iterator>
#include <string>
#include <utility>

// Xlib last: its macros collide with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Expose  // an X event's name, and Qt's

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

// How a shaped window shows its drawing where no compositor blends it: X shows a window's pixels
// as they are, so a half-covered edge pixel, stored premultiplied, would show dark (a black
// fringe). Each pixel at least half covered becomes opaque in its own colour (un-premultiplied)
// and every other one clear; the window's shape, made from the same pixels, cuts exactly there.
void makeOpaqueInside(QImage& pixels, const QRect& area) {
    const QRect inside = area.intersected(pixels.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(pixels.scanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            line[x] = qAlpha(line[x]) >= 128 ? (qUnpremultiply(line[x]) | 0xff000000u) : 0u;
        }
    }
}

Qt::WindowFlags flagsFor(OverlayPanel::Profile profile, bool clickThrough) {
    // No overlay takes the focus by itself, the stack included: typing meant for another program
    // must never judge a card. Only a click on the stack gives it the focus.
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
    if (!visible) {
        shownInTest_ = false;
        giveKeyboardFocusBack();
    }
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
    // Qt activates no window that does not accept the focus, even on a click: the stack takes
    // the focus itself on a press anywhere in it.
    if (profile_ == Profile::reviewStack && windowHandle() != nullptr) windowHandle()->installEventFilter(this);
}

bool OverlayPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched == windowHandle() && profile_ == Profile::reviewStack) {
        takeKeyboardFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayPanel::takeKeyboardFocus() {
    Display* display = x11Display();
    if (display == nullptr || !isVisible()) return;
    const Window window = static_cast<Window>(winId());
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    if (focused == window) return;
    focusBefore_ = focused;
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XFlush(display);
}

void OverlayPanel::giveKeyboardFocusBack() {
    const Window before = static_cast<Window>(std::exchange(focusBefore_, 0));
    Display* display = x11Display();
    if (display == nullptr || before == 0 || !testAttribute(Qt::WA_WState_Created)) return;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    // Only a focus the stack still holds goes back: the user may have moved it since.
    if (focused != static_cast<Window>(winId())) return;
    // PointerRoot and None are no windows: the focus follows the pointer again.
    XSetInputFocus(display, before > PointerRoot ? before : PointerRoot, RevertToPointerRoot, CurrentTime);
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
        shaped_ = false;
        if (!mask().isEmpty()) clearMask();
        return;
    }
    grabbing_ = true;
    QImage pixels = grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    grabbing_ = false;
    reshapeTo(shapePixels(pixels));
}

QRegion OverlayPanel::shapePixels(QImage& pixels) {
    makeOpaqueInside(pixels, pixels.rect());
    QRegion shape(QBitmap::fromImage(pixels.createAlphaMask()));
    // A window with nothing drawn keeps a one-point shape: an empty one means "no shape" to X.
    if (shape.isEmpty()) shape = QRegion(0, 0, 1, 1);
    return shape;
}

void OverlayPanel::reshapeTo(const QRegion& shape) {
    if (!needsShape()) return;
    const bool wasShaped = std::exchange(shaped_, true);
    // A frame that covers what the last one did asks nothing of the X server.
    if (shape == mask()) {
        if (!wasShaped) update();
        return;
    }
    // Paints reach only what the shape held when they were made, and the X server's exposure of
    // what a larger shape uncovers only brings back those pixels: what the shape gained is
    // painted anew (in the paint that follows, where the owner shapes before painting).
    const QRegion gained = mask().isEmpty() ? QRegion() : shape - mask();
    setMask(shape);
    // What was drawn before the window was known to be shaped still carries its fringe.
    if (!wasShaped) {
        update();
    } else if (!gained.isEmpty()) {
        update(gained);
    }
}

bool OverlayPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The drawing just laid into the window's own pixels (not a grab's) is made opaque inside
    // the shape before it reaches the screen.
    if (event->type() == QEvent::Paint && shaped_ && !grabbing_ && !paintsShapedPixels_) {
        QBackingStore* store = backingStore();
        QPaintDevice* device = store != nullptr ? store->paintDevice() : nullptr;
        if (device != nullptr && device->devType() == QInternal::Image) {
            auto* pixels = static_cast<QImage*>(device);
            if (pixels->format() == QImage::Format_ARGB32_Premultiplied) {
                const qreal ratio = pixels->devicePixelRatio();
                const QRect painted = static_cast<QPaintEvent*>(event)->region().boundingRect();
                makeOpaqueInside(*pixels, QRectF(QPointF(painted.topLeft()) * ratio, QSizeF(painted.size()) * ratio).toAlignedRect());
            }
        }
    }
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
