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
// Threads: the fields below `lock_` are the thread's own; `cancelled_` is shared under `lock_`.
// Changes reach the guard through `update`, which takes the guard's lock.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Burlix/guards/RoviroContextState.h"

namespace burlix {

class KeyboardActivitySource;

class RoviroKeyboardMonitor {
public:
    using Change = std::function<void(RoviroContextState&)>;
    using Open = std::function<std::unique_ptr<KeyboardActivitySource>()>;

    // `open` makes the key source; null: the display `displayName` (empty: $DISPLAY).
    RoviroKeyboardMonitor(std::function<double()> clock, std::function<void(const Change&)> update,
                          std::string displayName = {}, Open open = {});
    // Cancels and waits for the thread (at most one 0.25 s wait).
    ~RoviroKeyboardMonitor();
    RoviroKeyboardMonitor(const RoviroKeyboardMonitor&) = delete;
    RoviroKeyboardMonitor& operator=(const RoviroKeyboardMonitor&) = delete;

    void start();
    // Ends the thread's current wait at once; the thread then leaves.
    void cancel();

private:
    void run();
    void pass();
    void receive(int keyCode, bool pressed);
    void restoreHolds(bool available);
    bool isCancelled();

    const std::function<double()> clock_;
    const std::function<void(const Change&)> update_;
    const Open open_;
    int wake_ = -1;  // eventfd written by cancel
    std::thread thread_;

    std::mutex lock_;
    bool cancelled_ = false;  // guarded by lock_

    std::unique_ptr<KeyboardActivitySource> source_;  // the thread's
    double rearmAt_ = 0;                              // the thread's
    std::set<std::int64_t> heldKeys_;                 // the thread's
};

}  // namespace burlix
