#include "Platform/InputEvents.h"
#include "Platform/InputActivity.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/LostXConnection.h"
#include "Platform/XExtensions.h"

#include <sys/types.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XI2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// Last: its macros (min, max, Data) would break the headers above. The display's request buffer,
// which a broken display leaves as it is (`keepRequestsHarmless`).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace burlix {

namespace {

// The traps alive in the process, innermost last. Xlib calls the error handler on whichever
// thread reads the error's reply, with that display's lock held: the handler only records.
struct TrapRegistry {
    std::mutex mutex;
    std::vector<XErrorTrap*> active;
};

TrapRegistry& trapRegistry() {
    static TrapRegistry* registry = new TrapRegistry;
    return *registry;
}

// Xlib's default error handler ends the process; a window that vanishes between two requests (a
// settings manager quitting) must only fail that request, and a trap may want to know.
int handleXError(Display* display, XErrorEvent* error) {
    detail::trapXError(display, error->serial, error->error_code);
    return 0;
}

// The displays `watchForLoss` has an exit handler on.
struct WatchedDisplays {
    std::mutex mutex;
    std::set<Display*> displays;  // guarded by mutex
};

WatchedDisplays& watchedDisplays() {
    static WatchedDisplays* const watched = new WatchedDisplays;
    return *watched;
}

// Whether the main thread runs `xConnectionLostOnMainThread`; read and written there alone.
bool mainThreadQuitting = false;

// Ends the process with the status the program gave for a lost display. What the spool holds is
// on disk already; nothing is destroyed underneath other threads.
[[noreturn]] void endAtOnce() {
    Log::line("Display gone: quitting", {{"at-once", true}, {"status", xConnectionLostStatus}});
    std::fflush(nullptr);
    std::_Exit(xConnectionLostStatus);
}

// The main thread, where the toolkit's connection lives and the program quits. The main actor's
// thread, once one is installed; before that (while the toolkit opens its display), the process's
// first thread.
bool onMainThread() {
    return MainActor::isCurrent() || static_cast<pid_t>(::gettid()) == ::getpid();
}

// Xlib's default handler of a broken connection ends the process before the connection's own
// exit handler runs; this one only says so, and leaves the rest to that exit handler. A display
// whose exit handler is still Xlib's (one that broke while it opened) would end the process from
// this thread with exit(), which destroys the process's statics while its other threads still use
// them: once the program gave a status for a lost display, the process ends as
// `leaveForLostConnection` says instead.
int handleLostConnection(Display* display) {
    Log::line("X connection lost", {{"display", DisplayString(display)}});
    bool watched = false;
    {
        WatchedDisplays& registry = watchedDisplays();
        std::lock_guard guard(registry.mutex);
        watched = registry.displays.contains(display);
    }
    if (!watched && xConnectionLostStatus != 0) {
        // The thread is inside the display's opening (a layer's constructor, say): the quit cannot
        // run from here, and a thread that waits is the program's to give up.
        if (onMainThread()) endAtOnce();
        leaveForLostConnection();
    }
    return 0;
}

// Xlib neither sends nor clears the requests made on a broken display, and once its buffer holds
// no room a request gets none at all: null, through which the request then writes. (Whether it
// holds room at the break depends on who last wrote to the connection: the toolkit's own requests
// take the room away.) The buffer is emptied at the break and after every request instead, so that
// whatever a thread still asks of the display lands over the last request and is never sent.
// Xlib never gives a display less than its old default buffer.
int emptyRequestBuffer(Display* display) {
    display->bufptr = display->buffer;
    display->bufmax = display->buffer + BUFSIZE;
    return 0;
}

void keepRequestsHarmless(Display* display) {
    emptyRequestBuffer(display);
    XSetAfterFunction(display, emptyRequestBuffer);
}

// The exit handler `watchForLoss` sets: Xlib calls it once per display, after the line above, on
// the thread that met the break, which holds the display for itself from then on. A layer that
// watches with a flag fails its requests from now on; the request that met the break returns.
// Any other user (the toolkit) would go on making requests on the dead connection, which Xlib
// neither sends nor clears: its buffer fills and a request then dereferences null. Such a break
// never returns there.
// Met again by the main thread's own quit (a window it hides asks the toolkit's display), the break
// returns: the quit is under way on this very thread, further up, and fails that request alone.
void keepLostConnection(Display* display, void* lost) {
    keepRequestsHarmless(display);
    if (lost != nullptr) {
        // Xlib runs this at every request that meets the break, not once.
        if (static_cast<std::atomic<bool>*>(lost)->exchange(true)) return;
    } else if (xConnectionLostStatus != 0 && !(onMainThread() && mainThreadQuitting)) {
        leaveForLostConnection();
    }
    if (xConnectionLost) xConnectionLost();
}

}  // namespace

void leaveForLostConnection() {
    if (onMainThread()) {
        // Once: the toolkit's news of a break, met again while the program quits from here, ends
        // at once (the toolkit would end the process itself).
        if (xConnectionLostOnMainThread && !std::exchange(mainThreadQuitting, true)) xConnectionLostOnMainThread();
    } else if (xConnectionLost) {
        // The main thread's quit ends the process; this thread cannot go on meanwhile.
        xConnectionLost();
        std::this_thread::sleep_for(std::chrono::duration<double>(xConnectionLostGraceSeconds));
    }
    endAtOnce();
}

// The innermost trap of the display that covers the failed request keeps its first error.
void detail::trapXError(_XDisplay* display, unsigned long serial, int code) {
    TrapRegistry& registry = trapRegistry();
    std::lock_guard guard(registry.mutex);
    for (auto trap = registry.active.rbegin(); trap != registry.active.rend(); ++trap) {
        if ((*trap)->display_ != display || serial < (*trap)->firstSerial_) continue;
        if ((*trap)->error_ == 0) (*trap)->error_ = code;
        return;
    }
}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        reclaimXlibHandlers();
    });
}

void reclaimXlibHandlers() {
    XSetErrorHandler(handleXError);
    XSetIOErrorHandler(handleLostConnection);
}

void watchForLoss(_XDisplay* display, std::atomic<bool>* lost) {
    prepareXlib();
    XSetIOErrorExitHandler(display, keepLostConnection, lost);
    WatchedDisplays& registry = watchedDisplays();
    std::lock_guard guard(registry.mutex);
    registry.displays.insert(display);
}

void closeXDisplay(_XDisplay* display, bool lost) {
    if (!lost) {
        {
            WatchedDisplays& registry = watchedDisplays();
            std::lock_guard guard(registry.mutex);
            registry.displays.erase(display);
        }
        XCloseDisplay(display);
        return;
    }
    static std::mutex keptMutex;
    static auto* kept = new std::vector<Display*>;
    std::lock_guard guard(keptMutex);
    kept->push_back(display);
}

XErrorTrap::XErrorTrap(_XDisplay* display) : display_(display), firstSerial_((prepareXlib(), NextRequest(display))) {
    TrapRegistry& registry = trapRegistry();
    std::lock_guard guard(registry.mutex);
    registry.active.push_back(this);
}

XErrorTrap::~XErrorTrap() {
    TrapRegistry& registry = trapRegistry();
    std::lock_guard guard(registry.mutex);
    std::erase(registry.active, this);
}

int XErrorTrap::sync() {
    XSync(display_, False);
    std::lock_guard guard(trapRegistry().mutex);
    return error_;
}

namespace {

constexpr double defaultDoubleClickSeconds = 0.4;
// An XSETTINGS property larger than this is not read (a settings manager writes a few KiB).
constexpr long maximumSettingsLongs = 64 * 1024 / 4;
// Windows read from a stacking list: far more than a desktop shows, few enough to stay bounded.
constexpr long maximumStackedWindows = 4096;

class X11InputEvents final : public InputEvents {
public:
    explicit X11InputEvents(const std::string& displayName) {
        prepareXlib();
        display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
        if (display_ == nullptr) return;
        watchForLoss(display_, &lost_);
        hasXTest_ = hasXTest(display_);
        (void)connectionBroke(display_);
    }
    ~X11InputEvents() override {
        if (display_ == nullptr) return;
        // A break that only the extensions' requests met is Xlib's to meet before the display closes.
        if (!lost_) (void)connectionBroke(display_);
        closeXDisplay(display_, lost_);
    }
    X11InputEvents(const X11InputEvents&) = delete;
    X11InputEvents& operator=(const X11InputEvents&) = delete;

    bool isTrusted() override { return display_ != nullptr && hasXTest_ && !lost_; }

    std::optional<ScreenPoint> pointerLocation() override {
        if (display_ == nullptr) return std::nullopt;
        std::lock_guard guard(mutex_);
        if (lost_) return std::nullopt;
        return queryPointer();
    }

    bool postButton(int button, bool pressed, int /*clickState*/) override {
        if (!isTrusted() || button < 1) return false;
        std::lock_guard guard(mutex_);
        if (lost_) return false;
        if (pressed) {
            // The server drops a press of a button its XTest pointer holds down already: one a
            // poster pressed and never released, because it was killed between the two (an earlier
            // run of this program killed mid-click leaves it so). Released first, the press that
            // follows is a click again.
            if (syntheticButtonHeld(button)) {
                Log::line("synthetic-button-held", {{"button", button}, {"released", true}});
                (void)fakeButton(display_, button, false);
            }
            // The program's own windows must know this press for the program's (a click on the
            // review stack gives it the keys only when the user made it).
            if (const std::optional<ScreenPoint> at = queryPointer()) noteOwnButtonPress(button, *at);
        }
        const bool posted = fakeButton(display_, button, pressed);
        flushRequests(display_);
        return posted;
    }

    double doubleClickInterval() override {
        const std::optional<std::int32_t> milliseconds = settingsInteger("Net/DoubleClickTime");
        if (!milliseconds || *milliseconds <= 0) return defaultDoubleClickSeconds;
        return *milliseconds / 1000.0;
    }

    bool reducesMotion() override {
        const std::optional<std::int32_t> animations = settingsInteger("Gtk/EnableAnimations");
        return animations && *animations == 0;
    }

    // One integer of the settings manager's XSETTINGS property; none without a manager or
    // without that setting.
    std::optional<std::int32_t> settingsInteger(std::string_view name) {
        if (display_ == nullptr) return std::nullopt;
        std::lock_guard guard(mutex_);
        if (lost_) return std::nullopt;
        const auto selectionName = "_XSETTINGS_S" + std::to_string(DefaultScreen(display_));
        const Atom selection = XInternAtom(display_, selectionName.c_str(), False);
        const Window owner = XGetSelectionOwner(display_, selection);
        if (owner == None) return std::nullopt;
        const Atom settingsAtom = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(display_, owner, settingsAtom, 0, maximumSettingsLongs, False,
                                              settingsAtom, &type, &format, &items, &remaining, &data);
        std::optional<std::int32_t> value;
        if (status == Success && data != nullptr && format == 8 && type == settingsAtom)
            value = xsettingsInteger(std::span<const std::uint8_t>(data, items), name);
        if (data != nullptr) XFree(data);
        return value;
    }

    // --- keys ---
    bool postReturnKey() override {
        if (!isTrusted()) return false;
        std::lock_guard guard(mutex_);
        if (lost_) return false;
        const KeyCode code = XKeysymToKeycode(display_, XK_Return);
        if (code == 0) return false;
        // The keyboard guard must not take the program's own key for the user typing.
        noteOwnKeyPost(code);
        const bool pressed = fakeKey(display_, code, true);
        const bool released = fakeKey(display_, code, false);
        flushRequests(display_);
        return pressed && released;
    }

    // --- scrolling ---
    bool postScroll(std::int32_t pixels) override {
        if (!isTrusted() || pixels == 0) return false;
        std::lock_guard guard(mutex_);
        if (lost_) return false;
        if ((pixels > 0) != (scrollRemainder_ > 0)) scrollRemainder_ = 0;
        scrollRemainder_ += pixels;
        const std::int64_t steps = scrollRemainder_ / scrollPixelsPerWheelStep;
        scrollRemainder_ -= steps * scrollPixelsPerWheelStep;
        const unsigned int button = steps > 0 ? 4 : 5;
        bool posted = true;
        for (std::int64_t step = 0; step < (steps < 0 ? -steps : steps); ++step) {
            posted = fakeButton(display_, static_cast<int>(button), true) && posted;
            posted = fakeButton(display_, static_cast<int>(button), false) && posted;
        }
        if (steps != 0) flushRequests(display_);
        return posted;
    }

    // --- windows ---
    std::vector<StackedWindow> windowStack() override {
        if (display_ == nullptr) return {};
        std::lock_guard guard(mutex_);
        if (lost_) return {};
        std::vector<Window> order = clientStacking();
        if (order.empty()) order = rootChildren();
        std::vector<StackedWindow> stack;
        for (Window window : order) {
            if (auto described = describe(window)) stack.push_back(*described);
        }
        return stack;
    }

private:
    // Whether the XTest pointer through which this connection posts holds `button` down now. False
    // where it cannot be told (no XInput 2, no such device). The caller holds `mutex_`.
    bool syntheticButtonHeld(int button) {
        if (!xtestPointer_) xtestPointer_ = findXTestPointer();
        if (*xtestPointer_ < 0) return false;
        const auto device = queryInputDevices(display_, *xtestPointer_);
        if (!device || device->size() != 1) {
            // The device went (a master pointer removed): look for it again at the next press.
            xtestPointer_.reset();
            (void)connectionBroke(display_);
            return false;
        }
        const std::vector<bool>& down = device->front().buttonsDown;
        return button < static_cast<int>(down.size()) && down[static_cast<std::size_t>(button)];
    }

    // The XTest slave of the master pointer this client's synthetic events go through; -1 when the
    // server has no XInput 2 or no such device. The caller holds `mutex_`.
    int findXTestPointer() {
        const auto found = lookForXTestPointer();
        (void)connectionBroke(display_);
        return found;
    }

    int lookForXTestPointer() {
        if (!xinput2Opcode(display_)) return -1;
        // No client pointer yet (0) until the server picks one for this client's first pointer
        // request: the first master pointer it lists, which is the one it will pick.
        const std::optional<int> client = clientPointer(display_);
        const auto devices = queryInputDevices(display_, XIAllDevices);
        if (!client || !devices) return -1;
        int master = *client;
        for (const XInputDevice& device : *devices) {
            if (master > 0) break;
            if (device.use == XIMasterPointer) master = device.id;
        }
        for (const XInputDevice& device : *devices) {
            // The server names it after its master ("Virtual core XTEST pointer").
            if (device.use == XISlavePointer && device.attachment == master && device.name.find("XTEST") != std::string::npos) {
                return device.id;
            }
        }
        return -1;
    }

    // The pointer's root position; the caller holds `mutex_`.
    std::optional<ScreenPoint> queryPointer() {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &windowX, &windowY,
                           &mask))
            return std::nullopt;
        return ScreenPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
    }

    // A property of 32-bit items of `type`, at most `limit` of them; empty when the window has
    // none, it is of another type or format, or the window is gone.
    std::vector<unsigned long> longs(Window window, const char* name, Atom type, long limit) {
        Atom actualType = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, limit, False,
                                              type, &actualType, &format, &items, &remaining, &data);
        std::vector<unsigned long> values;
        if (status == Success && data != nullptr && actualType == type && format == 32) {
            // Xlib hands format-32 items as longs, whatever the width of long.
            const auto* first = reinterpret_cast<const unsigned long*>(data);
            values.assign(first, first + items);
        }
        if (data != nullptr) XFree(data);
        return values;
    }

    std::vector<Window> clientStacking() {
        const auto ids = longs(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, maximumStackedWindows);
        return std::vector<Window>(ids.begin(), ids.end());
    }

    std::vector<Window> rootChildren() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> order;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0 && children != nullptr) {
            order.assign(children, children + std::min<unsigned int>(count, maximumStackedWindows));
        }
        if (children != nullptr) XFree(children);
        return order;
    }

    std::optional<StackedWindow> describe(Window window) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) {
            return std::nullopt;
        }
        StackedWindow described;
        described.id = window;
        int rootX = 0, rootY = 0;
        Window child = 0;
        if (XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child) != 0) {
            described.bounds = ScreenRect{double(rootX), double(rootY), double(attributes.width), double(attributes.height)};
        }
        bool floats = attributes.override_redirect != 0;
        const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        for (unsigned long type : longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM, 32)) floats = floats || type == dock;
        const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
        for (unsigned long state : longs(window, "_NET_WM_STATE", XA_ATOM, 32)) floats = floats || state == above;
        described.layer = floats ? 1 : 0;
        const auto opacity = longs(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL, 1);
        if (opacity.size() == 1) described.opacity = double(opacity[0] & 0xFFFFFFFFUL) / 0xFFFFFFFFUL;
        return described;
    }

    Display* display_ = nullptr;
    bool hasXTest_ = false;
    std::mutex mutex_;  // serialises requests on display_
    // The connection broke: no request is made on display_ any more (checked under mutex_).
    std::atomic<bool> lost_ = false;
    std::optional<int> xtestPointer_;  // guarded by mutex_; the XTest pointer's id (-1: none), once looked for
    std::int64_t scrollRemainder_ = 0;  // pixels not yet making a wheel step; guarded by mutex_
};

// Reads the XSETTINGS wire format with every length checked against what is present.
class SettingsReader {
public:
    SettingsReader(std::span<const std::uint8_t> bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

    bool skip(std::uint64_t count) {
        if (count > bytes_.size() - offset_) return false;
        offset_ += static_cast<std::size_t>(count);
        return true;
    }
    std::optional<std::uint32_t> card(int width) {
        if (static_cast<std::size_t>(width) > bytes_.size() - offset_) return std::nullopt;
        std::uint32_t value = 0;
        for (int index = 0; index < width; ++index) {
            const std::uint32_t byte = bytes_[offset_ + (bigEndian_ ? index : width - 1 - index)];
            value = (value << 8) | byte;
        }
        offset_ += static_cast<std::size_t>(width);
        return value;
    }
    std::optional<std::string_view> text(std::uint32_t length) {
        if (length > bytes_.size() - offset_) return std::nullopt;
        std::string_view result(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
        offset_ += length;
        return result;
    }

private:
    std::span<const std::uint8_t> bytes_;
    bool bigEndian_;
    std::size_t offset_ = 0;
};

std::uint64_t padding(std::uint64_t length) { return (4 - length % 4) % 4; }

}  // namespace

std::optional<std::int32_t> xsettingsInteger(std::span<const std::uint8_t> property, std::string_view name) {
    if (property.size() < 12) return std::nullopt;
    if (property[0] > 1) return std::nullopt;
    SettingsReader reader(property, property[0] == 1);  // MSBFirst is 1
    if (!reader.skip(4) || !reader.card(4)) return std::nullopt;  // byte order and padding, serial
    const auto count = reader.card(4);
    if (!count) return std::nullopt;
    for (std::uint32_t index = 0; index < *count; ++index) {
        const auto type = reader.card(1);
        if (!type || !reader.skip(1)) return std::nullopt;
        const auto nameLength = reader.card(2);
        if (!nameLength) return std::nullopt;
        const auto settingName = reader.text(*nameLength);
        if (!settingName || !reader.skip(padding(*nameLength)) || !reader.card(4)) return std::nullopt;
        switch (*type) {
            case 0: {  // integer
                const auto value = reader.card(4);
                if (!value) return std::nullopt;
                if (*settingName == name) return static_cast<std::int32_t>(*value);
                break;
            }
            case 1: {  // string
                const auto length = reader.card(4);
                if (!length || !reader.skip(*length) || !reader.skip(padding(*length))) return std::nullopt;
                break;
            }
            case 2:  // colour: four 16-bit values
                if (!reader.skip(8)) return std::nullopt;
                break;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

bool desktopReducesMotion() { return InputEvents::openDisplay({})->reducesMotion(); }

InputEvents& InputEvents::shared() {
    static const std::unique_ptr<InputEvents> layer = openDisplay({});
    return *layer;
}

std::unique_ptr<InputEvents> InputEvents::openDisplay(const std::string& displayName) {
    return std::make_unique<X11InputEvents>(displayName);
}

}  // namespace burlix
