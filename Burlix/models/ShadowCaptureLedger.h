#pragma once
// ShadowCaptureLedger: the clips of the live model's detections, kept for the shadow comparison.
// A live detection's clip capture ends (saved or not) independently of the comparison result
// that asks for it; whichever comes first, the ledger hands the clip over once both happened.
//
// Main actor only. Waiting entries have no time limit, but at most `maximumWaiting` wait: a live
// detection whose capture never ends must not make the ledger grow for the whole session. The
// newest wait; what gives way is said in the log ("shadow-capture-waits-dropped", once per
// episode of a full ledger, with a count).
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Burlix/clips/PopAudioPipeline.h"
#include "Platform/LogOnce.h"

namespace burlix {

class ShadowCaptureLedger {
public:
    // How many completed entries stay (the oldest go first).
    static constexpr std::size_t maximumCompleted = 256;
    // How many entries may wait for their capture; beyond, the oldest waiting one is forgotten
    // and its callbacks never run.
    static constexpr std::size_t maximumWaiting = 256;

    using Callback = std::function<void(const std::optional<SavedPop>& clip)>;

    // `waitingBound`: how many entries may wait (tests reach the bound with a small one).
    explicit ShadowCaptureLedger(std::size_t waitingBound = maximumWaiting) : waitingBound_(waitingBound) {}

    // The capture of the live detection of `sound` at `at` (uptime seconds, compared exactly)
    // ended with `clip` (none: nothing saved). Calls the callbacks waiting for it, in the order
    // they were added; an entry already completed calls nothing and is completed again.
    void complete(const std::string& sound, double at, std::optional<SavedPop> clip);
    // `callback` gets the clip at once when the capture has ended, else when it ends.
    void whenComplete(const std::string& sound, double at, Callback callback);

    std::size_t completedCount() const { return completed_.size(); }
    std::size_t waitingCount() const { return waiting_.size(); }

private:
    using Key = std::pair<std::string, double>;
    using Waiting = std::vector<Callback>;
    using Completed = std::optional<SavedPop>;

    std::map<Key, std::variant<Waiting, Completed>> entries_;
    std::deque<Key> completed_;  // in the order the entries completed
    std::deque<Key> waiting_;    // the waiting entries, oldest first
    std::size_t waitingBound_;
    DropTally dropsLog_{"shadow-capture-waits-dropped"};
};

}  // namespace burlix
