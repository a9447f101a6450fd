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

#include <bit>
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
    // must never judge a card. Only the stack's owner gives it the focus, on the user's click
    // into the card for its keys.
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
    // The pointer leaving the native window (not only moving between its widgets) ends the
    // stack's hold on the keys.
    if (profile_ == Profile::reviewStack && windowHandle() != nullptr) windowHandle()->installEventFilter(this);
}

bool OverlayPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Leave && watched == windowHandle() && profile_ == Profile::reviewStack) {
        giveKeyboardFocusBack();
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayPanel::takeKeyboardFocus() {
    Display* display = x11Display();
    if (display == nullptr || !isVisible() || profile_ != Profile::reviewStack) return;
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

bool OverlayPanel::takesShape() const { return isVisible() && x11Display() != nullptr; }

bool OverlayPanel::needsShape() { return takesShape() && !isComposited(); }

void OverlayPanel::reshape() { (void)reshapeByPixels(); }

QImage OverlayPanel::reshapeByPixels() {
    if (!takesShape()) return {};
    const bool opaque = needsShape();
    grabbing_ = true;
    QImage pixels = grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    grabbing_ = false;
    if (!opaque) {
        reshapeTo(shapeDrawn(pixels));
        return {};
    }
    reshapeTo(shapePixels(pixels));
    return pixels;
}

void OverlayPanel::setBackgroundPixels(const QImage& pixels) {
    Display* display = x11Display();
    if (display == nullptr || !testAttribute(Qt::WA_WState_Created)) return;
    const Window window = static_cast<Window>(winId());
    if (pixels.isNull()) {
        if (!hasBackground_) return;
        hasBackground_ = false;
        XSetWindowBackgroundPixmap(display, window, None);
        XFlush(display);
        return;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.visual == nullptr) return;
    if (attributes.width != pixels.width() || attributes.height != pixels.height() || attributes.depth < 24) return;
    // The pixels as the window's own: 32 bits a pixel, red, green and blue where the visual puts
    // them (ARGB, or RGB under a visual without alpha), in this machine's byte order.
    QImage copy = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    XImage* image = XCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, 0, reinterpret_cast<char*>(copy.bits()),
                                 unsigned(copy.width()), unsigned(copy.height()), 32, int(copy.bytesPerLine()));
    if (image == nullptr) return;
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    const Pixmap background = XCreatePixmap(display, window, unsigned(copy.width()), unsigned(copy.height()), unsigned(attributes.depth));
    GC context = XCreateGC(display, background, 0, nullptr);
    XPutImage(display, background, context, image, 0, 0, 0, 0, unsigned(copy.width()), unsigned(copy.height()));
    XFreeGC(display, context);
    image->data = nullptr;  // the bits are the copy's
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, window, background);
    XFreePixmap(display, background);  // the window holds it while it is its background
    // Sent before Qt asks for the map, on the same connection: the server has both in order.
    XFlush(display);
    hasBackground_ = true;
}

namespace {

// The region of `pixels` (premultiplied) that is opaque. A window with nothing drawn still needs a
// shape, as an empty one means "no shape" (the whole square) to X: one pixel just beside the
// window, so that nothing of it shows. A pixel inside it would show black at the cue's corner, in
// every frame that draws nothing (the first frame of a cue that grows from nothing, the last one
// of a cue that fades out).
QRegion opaqueRegion(const QImage& pixels) {
    QRegion shape(QBitmap::fromImage(pixels.createAlphaMask()));
    if (shape.isEmpty()) shape = QRegion(-1, -1, 1, 1);
    return shape;
}

}  // namespace

QRegion OverlayPanel::shapePixels(QImage& pixels) {
    makeOpaqueInside(pixels, pixels.rect());
    return opaqueRegion(pixels);
}

QRegion OverlayPanel::shapeDrawn(const QImage& pixels) {
    QImage cover = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < cover.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(cover.scanLine(y));
        for (int x = 0; x < cover.width(); ++x) line[x] = qAlpha(line[x]) > 0 ? 0xff000000u : 0u;
    }
    return opaqueRegion(cover);
}

void OverlayPanel::reshapeTo(const QRegion& shape) {
    if (!takesShape()) return;
    const bool opaque = needsShape();
    const bool wasOpaque = std::exchange(shaped_, opaque);
    // A frame that covers what the last one did asks nothing of the X server.
    if (shape == mask()) {
        if (opaque != wasOpaque) update();
        return;
    }
    // Paints reach only what the shape held when they were made, and the X server's exposure of
    // what a larger shape uncovers only brings back those pixels: what the shape gained is
    // painted anew (in the paint that follows, where the owner shapes before painting).
    const QRegion gained = mask().isEmpty() ? QRegion() : shape - mask();
    setMask(shape);
    // What was drawn before the window was known to need opaque pixels still carries its fringe,
    // and pixels made opaque for a screen with no compositor lost their soft edges.
    if (opaque != wasOpaque) {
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
    // Once our own paint has reached the mapped window, the first frame is no longer its
    // background: an area a later shape uncovers would show that old frame until the next paint.
    if (event->type() == QEvent::Paint && hasBackground_ && !grabbing_ && testAttribute(Qt::WA_Mapped)) setBackgroundPixels({});
    // A close hides only a window that really appeared; one whose showing was only recorded
    // counts as hidden once the close is accepted.
    if (event->type() == QEvent::Close && event->isAccepted()) shownInTest_ = false;
    return handled;
}

void OverlayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    compositorAsked_.invalidate();  // asked afresh for each showing
    // This comes before the window maps. Without a compositor the window is shaped by its first
    // frame, which also becomes its background: the server draws that frame itself the moment it
    // maps the window. Our paint comes only after the server tells us the window is exposed, and
    // until then the window would show whatever its new pixels hold, black on many servers.
    const QImage firstFrame = reshapeByPixels();
    if (shaped_ && !firstFrame.isNull() && !testAttribute(Qt::WA_Mapped)) setBackgroundPixels(firstFrame);
}

void OverlayPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reshape();
}

}  // namespace burlix
