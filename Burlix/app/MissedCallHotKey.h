#pragma once
// MissedCallHotKey: the one system-wide Super+E that records a missed call. The program switches
// it by the stored setting (`MissedCall::isHotKeyEnabled`) at launch and after a settings import,
// and by the new value when the settings toggle or the control socket's preference changes.
// While it is registered, Super+E reaches no other program and each press runs the press
// handler on the main actor. Without a display it cannot register: the failure is logged and
// the program runs on without it.
//
// Every member may be called from any thread (the program calls them on the main actor); state
// behind one mutex.
#include <functional>
#include <memory>
#include <optional>

namespace burlix {

class HotKeys;

class MissedCallHotKey {
public:
    // Logged with the registration's status when it fails: the X error (10, another client holds
    // Super+E), or -1 without a display.
    static constexpr const char* registrationFailedFormat = "[Burlix] Couldn't register Super+E for missed calls: %d";

    // The program's one instance, on $DISPLAY; made on first use and never released.
    static MissedCallHotKey& shared();
    // An instance on the hot keys that `open` makes, called at the first registration (tests
    // open a private display).
    explicit MissedCallHotKey(std::function<std::unique_ptr<HotKeys>()> open);
    ~MissedCallHotKey();
    MissedCallHotKey(const MissedCallHotKey&) = delete;
    MissedCallHotKey& operator=(const MissedCallHotKey&) = delete;

    // Registers Super+E when `on` (nothing more when it is registered; a failed registration is
    // tried again); releases it when not (nothing when it is not registered).
    void setEnabled(bool on);
    bool isRegistered() const;
    // The status of the last failed registration; none after a successful one. Releasing the
    // hot key keeps it.
    std::optional<int> registrationError() const;
    // What a press does, on the main actor; a press while none is set does nothing.
    void setPressHandler(std::function<void()> handler);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace burlix
