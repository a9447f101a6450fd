#pragma once
// RoviroKeyboardMonitor: turns every key press, key release and modifier change in the user's
// session into typing activity in the context guard's state, so that pops are held while the
// user types. It listens to raw key events on a connection of its own, on its own thread
// ("Burlix keyboard context"), and every 0.25 s re-reads which of the keys it believes held are
// still down, catching releases it missed. Keys the program posts itself never count.
//
// Without a display (or without XInput 2) typing is unavailable and opening is retried every 2 s
// on the monitor's clock.
//
// Threads: what the thread uses lives in a core that the thread shares, so that the monitor may
// be destroyed from its own thread (the last owner letting go inside an update): the thread then
// leaves once the update returns, and `releasedThreads` joins it. Changes reach the guard through
// `update`, which takes the guard's lock.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Burlix/guards/RoviroContextState.h"

namespace burlix {

class BackgroundThreads;
class KeyboardActivitySource;

class RoviroKeyboardMonitor {
public:
    using Change = std::function<void(RoviroContextState&)>;
    using Open = std::function<std::unique_ptr<KeyboardActivitySource>()>;

    // `open` makes the key source; null: the display `displayName` (empty: $DISPLAY).
    RoviroKeyboardMonitor(std::function<double()> clock, std::function<void(const Change&)> update,
                          std::string displayName = {}, Open open = {});
    // Cancels and waits for the thread (at most one 0.25 s wait); from the thread itself, hands
    // the wait to `releasedThreads`.
    ~RoviroKeyboardMonitor();
    RoviroKeyboardMonitor(const RoviroKeyboardMonitor&) = delete;
    RoviroKeyboardMonitor& operator=(const RoviroKeyboardMonitor&) = delete;

    void start();
    // Ends the thread's current wait at once; the thread then leaves.
    void cancel();

    // Where the threads of monitors destroyed from their own thread are joined. Never destroyed;
    // the quit waits for it (`stopAndWait`).
    static BackgroundThreads& releasedThreads();

private:
    struct Core;

    const std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace burlix
