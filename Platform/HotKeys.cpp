#include "Platform/HotKeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/XModifiers.h"

namespace burlix {

namespace {

// The modifier mask that holds the key `keysym` in the keyboard's modifier map (its lowest, when
// several do); 0 when none does.
unsigned int modifierOf(Display* display, KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0) return 0;
    const auto map = readModifierMap(display);
    if (!map) return 0;
    const unsigned int masks = (*map)[code];
    return masks & (~masks + 1);
}

class UnavailableHotKeys final : public HotKeys {
public:
    int registerSuperKey(std::string_view, std::function<void()>) override { return noDisplay; }
    void unregister() override {}
    bool isRegistered() override { return false; }
};

class X11HotKeys final : public HotKeys {
public:
    // Takes `display`, open.
    explicit X11HotKeys(Display* display) : display_(display), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // A held key then repeats as presses alone, which the reader passes over, instead of
        // release and press pairs that would each look like a new press.
        XkbSetDetectableAutoRepeat(display_, True, nullptr);
        // Losing the display (the server quit) ends the hot key, and the program hears of it.
        watchForLoss(display_, &lost_);
        events_ = std::thread([this] { readEvents(); });
    }
    ~X11HotKeys() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake();
        events_.join();
        // Closing the connection releases its grabs.
        closeXDisplay(display_, lost_);
        if (wake_ >= 0) ::close(wake_);
    }
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    int registerSuperKey(std::string_view keyName, std::function<void()> pressed) override {
        int status = 0;
        {
            std::lock_guard guard(mutex_);
            if (lost_) return noDisplay;
            if (registered_) return 0;
            keysym_ = XStringToKeysym(std::string(keyName).c_str());
            pressed_ = std::move(pressed);
            status = grabLocked();
            registered_ = status == 0;
        }
        // Replies read while grabbing may have brought events along: the reader looks again.
        wake();
        return status;
    }

    void unregister() override {
        {
            std::lock_guard guard(mutex_);
            if (!registered_) return;
            registered_ = false;
            if (lost_) return;  // the grabs went with the connection
            ungrabLocked();
            XSync(display_, False);
            keyDown_ = false;
        }
        wake();
    }

    bool isRegistered() override {
        std::lock_guard guard(mutex_);
        return registered_ && !lost_;
    }

private:
    struct Grab {
        KeyCode code;
        unsigned int modifiers;
    };

    // Grabs the key with Super, alone and with the locks, on every screen's root window, as the
    // keyboard maps them now, in place of the grabs held before (released in the same batch of
    // requests, so that the key is never long without a grab); on a refusal releases what it
    // grabbed and answers the error. Holds mutex_.
    int grabLocked() {
        const KeyCode code = keysym_ == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym_);
        if (code == 0) {
            // The key left the keyboard: nothing stays grabbed for it.
            ungrabLocked();
            XSync(display_, False);
            return noSuchKey;
        }
        unsigned int super = modifierOf(display_, XK_Super_L);
        if (super == 0) super = Mod4Mask;  // the usual home of Super when the map names none
        const unsigned int numLock = modifierOf(display_, XK_Num_Lock);
        std::vector<unsigned int> combinations{super, super | LockMask};
        if (numLock != 0 && numLock != super && numLock != LockMask)
            combinations.insert(combinations.end(), {super | numLock, super | LockMask | numLock});

        XErrorTrap trap(display_);
        ungrabLocked();
        for (unsigned int modifiers : combinations) {
            for (int screen = 0; screen < ScreenCount(display_); ++screen) {
                XGrabKey(display_, code, modifiers, RootWindow(display_, screen), False, GrabModeAsync, GrabModeAsync);
            }
            grabs_.push_back({code, modifiers});
        }
        const int error = trap.sync();
        if (error != 0) {
            ungrabLocked();
            XSync(display_, False);
        }
        return error;
    }

    // Releases every grab made; the server ignores a release of what another client holds.
    void ungrabLocked() {
        for (const Grab& grab : grabs_) {
            for (int screen = 0; screen < ScreenCount(display_); ++screen) {
                XUngrabKey(display_, grab.code, grab.modifiers, RootWindow(display_, screen));
            }
        }
        grabs_.clear();
    }

    void wake() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    // The event thread: handles what the connection has, then sleeps until the server sends
    // more or a caller wakes it.
    void readEvents() {
        pollfd watched[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (stopping_ || lost_) return;
                while (!lost_ && XPending(display_) > 0) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    handleLocked(event);
                }
            }
            if (::poll(watched, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
            if (watched[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
        }
    }

    // Holds mutex_, so that `unregister` returning means no press is being posted.
    void handleLocked(XEvent& event) {
        switch (event.type) {
            case KeyPress:
                if (!registered_ || grabs_.empty() || event.xkey.keycode != grabs_.front().code) return;
                if (keyDown_) return;  // key repeat
                keyDown_ = true;
                MainActor::async([pressed = pressed_] { pressed(); });
                return;
            case KeyRelease:
                if (!grabs_.empty() && event.xkey.keycode == grabs_.front().code) keyDown_ = false;
                return;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                if (registered_ && event.xmapping.request != MappingPointer) {
                    // The key or Super may sit elsewhere now: grab what the new mapping names.
                    registered_ = grabLocked() == 0;
                    keyDown_ = false;
                }
                return;
            default:
                return;
        }
    }

    Display* const display_;
    const int wake_;  // an eventfd that wakes the event thread
    std::thread events_;
    std::mutex mutex_;  // serialises requests on display_ and guards everything below
    bool stopping_ = false;
    std::atomic<bool> lost_ = false;  // the connection broke: nothing more is read or grabbed
    bool registered_ = false;
    KeySym keysym_ = NoSymbol;
    std::function<void()> pressed_;
    std::vector<Grab> grabs_;  // the combinations grabbed, each on every screen
    bool keyDown_ = false;     // the hot key is held: further presses are its repeat
};

}  // namespace

std::unique_ptr<HotKeys> HotKeys::openDisplay(const std::string& displayName) {
    prepareXlib();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (display == nullptr) return std::make_unique<UnavailableHotKeys>();
    return std::make_unique<X11HotKeys>(display);
}

}  // namespace burlix
