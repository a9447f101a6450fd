#pragma once
// System-wide hot keys: a key pressed with Super that reaches this program wherever the keyboard
// focus is, and no other program while the program holds it. Backed by X11 passive key grabs on
// the root window, over a connection of the layer's own whose events a thread of its own reads.
//
// The key is grabbed with Super's modifier as the keyboard maps it now (the modifier that holds
// Super_L), alone and with Caps Lock and Num Lock, so that a lit lock light does not let the key
// through; a change of the keyboard mapping grabs anew. Key repeat while the key is held makes
// no further presses.
//
// Without a display the layer reports itself unavailable: registration answers `noDisplay`.
//
// Every member may be called from any thread; each instance serialises its use of the display.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace burlix {

class HotKeys {
public:
    // What a registration answers when no display could be opened.
    static constexpr int noDisplay = -1;
    // What it answers when the keyboard has no key for the key name (an X BadValue).
    static constexpr int noSuchKey = 2;

    virtual ~HotKeys() = default;

    // Grabs Super+`keyName` (an X key name, "e") for this layer's one hot key. While it holds,
    // every press runs `pressed` on the main actor (`MainActor::async`). Answers 0 when the
    // grab holds; the X error code when the server refused it (10, BadAccess: another client
    // holds the combination), with nothing left grabbed; `noSuchKey`; `noDisplay`. While a
    // registration holds, a further call changes nothing and answers 0.
    virtual int registerSuperKey(std::string_view keyName, std::function<void()> pressed) = 0;
    // Releases every grab of the hot key; nothing when none holds. Presses already posted to the
    // main actor still run.
    virtual void unregister() = 0;
    virtual bool isRegistered() = 0;

    // A layer on the display `displayName` (empty: $DISPLAY). Never null: when the display cannot
    // be opened the layer is unavailable.
    static std::unique_ptr<HotKeys> openDisplay(const std::string& displayName);
};

}  // namespace burlix
