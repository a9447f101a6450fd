#pragma once
// Synthetic input: the pointer's position, button presses and releases posted as if by the user,
// and the desktop's double-click interval. Backed by X11 and its XTest extension.
//
// "Trusted" means what the Mac's Accessibility trust means to callers: synthetic input can be
// posted, i.e. a display is open and it offers XTest. Without a display the layer reports itself
// unavailable (not trusted, no pointer) and posts nothing.
//
// X events carry no user data, so synthetic events cannot be marked; the marker the rest of the
// program would look for is kept as the constant below for our own-event checks.
//
// Every member may be called from any thread; each instance serialises its use of the display.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace burlix {

// The event-source user data of every synthetic input event the program posts.
inline constexpr std::uint64_t syntheticEventMarker = 0x4275726C6978;

// A position in global screen coordinates (pixels here, the Mac's points there).
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// A rectangle in global screen coordinates (y down, as X counts).
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // Whether `other` lies wholly inside this rectangle (edges may touch).
    bool contains(const ScreenRect& other) const {
        return other.x >= x && other.y >= y && other.x + other.width <= x + width && other.y + other.height <= y + height;
    }
    bool operator==(const ScreenRect&) const = default;
};

// One window of a display's stacking order, as far as the window system tells. Everything here
// comes from other programs' windows and is read defensively: what cannot be read is absent.
struct StackedWindow {
    std::uint64_t id = 0;
    std::optional<ScreenRect> bounds;
    // 0 for a normal window; 1 for one that floats in a layer of its own (a dock, a window kept
    // above the others, an override-redirect popup). Absent when unknown.
    std::optional<int> layer;
    // From _NET_WM_WINDOW_OPACITY, 0 to 1; absent for a window that sets none (fully opaque).
    std::optional<double> opacity;
    bool operator==(const StackedWindow&) const = default;
};

class InputEvents {
public:
    virtual ~InputEvents() = default;

    // Whether synthetic input can be posted.
    virtual bool isTrusted() = 0;
    // The pointer's position; none when it cannot be read.
    virtual std::optional<ScreenPoint> pointerLocation() = 0;
    // Presses (`pressed` true) or releases mouse `button` (1 is the left button) where the pointer
    // is, and flushes it to the display. `clickState` is 1 for a single click and 2 for the second
    // click of a double click; X carries no click state (receivers count clicks by their own
    // timing), so the X backing ignores it. True when the event was posted. The X backing notes
    // each press where the pointer is as the program's own (`noteOwnButtonPress`). The X server
    // drops a press of a button that its XTest pointer holds down already, which a poster killed
    // between its press and its release leaves so: the X backing then posts the release first and
    // says so once ("[Burlix] synthetic-button-held button=1 released=true"), so that the press is
    // a click.
    virtual bool postButton(int button, bool pressed, int clickState) = 0;
    // The desktop's double-click interval in seconds: the XSETTINGS integer
    // "Net/DoubleClickTime" (milliseconds) when a settings manager offers one, else 0.4 s.
    virtual double doubleClickInterval() = 0;
    // Whether the desktop asks for less motion: the XSETTINGS integer "Gtk/EnableAnimations" is
    // 0. Read anew on each call; no settings manager, or no such setting, means motion.
    virtual bool reducesMotion() { return false; }

    // The layer on the display named by $DISPLAY, opened on first use and kept for the process.
    static InputEvents& shared();
    // A layer on the display `displayName` (empty: $DISPLAY). Never null: when the display cannot
    // be opened the layer reports itself unavailable.
    static std::unique_ptr<InputEvents> openDisplay(const std::string& displayName);

    // --- keys ---
    // Presses and then releases Return, with no pause between them, and flushes both to the
    // display. True when both were posted; false when not trusted or the keyboard has no Return.
    // The X backing adds no modifier of its own (keys the user holds stay held).
    virtual bool postReturnKey() { return false; }

    // --- scrolling ---
    // Scrolls the content under the pointer vertically by `pixels` (positive: up, towards the top,
    // as the wheel's first axis counts). X wheels move in whole steps (buttons 4 up and 5 down):
    // pixels are summed per direction until they make `scrollPixelsPerWheelStep`, and each step
    // is posted as one press and release; a remainder waits for the next call, and a turn of
    // direction drops it. True when every step due was posted (none may be due yet); false when
    // not trusted, when `pixels` is 0, or when a step could not be posted.
    virtual bool postScroll(std::int32_t pixels) {
        (void)pixels;
        return false;
    }

    // --- windows ---
    // The viewable windows of the display from the bottom to the top: the window manager's
    // _NET_CLIENT_LIST_STACKING where it keeps one, else the root window's children. A window
    // that vanishes while it is read is left out. Empty without a display.
    virtual std::vector<StackedWindow> windowStack() { return {}; }
};

// The pixels one X wheel step stands for: a step of a usual mouse wheel scrolls three lines of
// some 13 pixels.
inline constexpr std::int32_t scrollPixelsPerWheelStep = 40;

// Whether the desktop on $DISPLAY asks for less motion now (`reducesMotion`), over a connection
// opened for the question alone: none stays open to outlive the display. No display: motion.
bool desktopReducesMotion();

// The integer setting `name` of an XSETTINGS property ("_XSETTINGS_SETTINGS", format 8), in either
// byte order. None when the property holds no such integer or is malformed (every length is
// checked against the bytes present).
std::optional<std::int32_t> xsettingsInteger(std::span<const std::uint8_t> property, std::string_view name);

// Makes Xlib safe for connections used from several threads and turns a failed request into a
// failure of that request alone (Xlib's default ends the process): the one process-wide error
// handler hands each error to the `XErrorTrap` held for its display, and drops errors nobody
// traps. A broken connection is logged ("[Burlix] X connection lost display=:0") and then handled
// by that connection's exit handler (Xlib's default ends the process; `watchForLoss` sets one
// that does not). Every layer that opens a display calls it first; only the first call does
// anything.
void prepareXlib();

// Puts the handlers of `prepareXlib` back in place after a library set its own, process-wide, when
// it opened a display: Qt's xcb platform sets handlers that end the process when a connection
// breaks and drop every error (an `XErrorTrap`'s too). Call after such a library opened its display.
void reclaimXlibHandlers();

// What the program does once one of its X connections broke (the server went away); set once at
// start-up, before any display opens. It runs on the thread that met the break, inside the
// request that met it and holding whatever lock serialises that display's use: it may only hand
// the news on (to the main actor, say). Unset, a break is only logged.
inline std::function<void()> xConnectionLost;
// The status the process ends with when a display breaks before the program watches it (while it
// opens): ended at once, without destroying statics other threads still use. 0 (unset): Xlib's
// own exit handler ends it.
inline int xConnectionLostStatus = 0;
// How long a thread other than the main one, which met a break it cannot go on from, waits for the
// program's quit to end the process before it ends the process itself (`leaveForLostConnection`).
// The program sets it with the status, to outlast the longest quit it makes once its display went.
inline double xConnectionLostGraceSeconds = 10;

// Hands a break of `display` to the program instead of to Xlib's exit handler, which ends the
// process from whichever thread met the break: `*lost` (when given) is set, then `xConnectionLost`
// runs, once for the display. After a break only the thread that met it may still make requests
// on the display: Xlib keeps the display locked to that thread, and a request from any other waits
// for ever. So a display several threads use is used under one lock, and each user checks `*lost`
// under it first. `*lost` must outlive the display.
void watchForLoss(_XDisplay* display, std::atomic<bool>* lost);

// Closes `display`, unless it was `lost`: closing a broken display from a thread that did not meet
// the break would wait for ever, so it stays open, unused, for the process's life.
void closeXDisplay(_XDisplay* display, bool lost);

namespace detail {
// Hands the error `code` of request `serial` on `display` to the trap that covers it; called by
// the process-wide error handler alone.
void trapXError(_XDisplay* display, unsigned long serial, int code);
}  // namespace detail

// Catches the X errors of the requests made on one display while it is held, for callers that
// must know whether a request was refused (a key grab another client holds fails with BadAccess,
// and only asynchronously). Errors of requests made before the trap was set are not its own.
// Traps on different displays, from different threads, are independent; traps on one display
// nest (the innermost one catches). Create and destroy on the thread that makes the requests,
// holding whatever lock serialises that display's use.
class XErrorTrap {
public:
    // Calls `prepareXlib()`.
    explicit XErrorTrap(_XDisplay* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits until the server has answered every request made so far, then returns the error
    // code of the first trapped request that failed (10 is BadAccess); 0 when none failed.
    int sync();

private:
    friend void detail::trapXError(_XDisplay*, unsigned long, int);
    _XDisplay* const display_;
    const unsigned long firstSerial_;  // the serial of the first request this trap covers
    int error_ = 0;                    // guarded by the trap registry's mutex
};

}  // namespace burlix
