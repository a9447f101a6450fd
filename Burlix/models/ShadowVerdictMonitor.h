#pragma once
// ShadowVerdictMonitor: who was right, per sound, by the user's verdicts on the current shadow
// pair's disagreement clips, kept current while the shadow section is on screen. A watch reads
// the counts at once, again every interval while no read runs, and after every verdict-log
// change; at most one read is in flight, and requests that arrive during it lead to exactly one
// more. A read begun for an earlier watch never reaches `verdicts`.
//
// Main actor only; the program's reader reads the clips through the runner it is given (the
// settings window's background threads, which the program waits for before it exits).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Published.h"

namespace burlix {

class ShadowVerdictMonitor : public std::enable_shared_from_this<ShadowVerdictMonitor> {
public:
    using Counts = std::map<std::string, ShadowScoreboard::Verdicts>;
    // Reads a board's counts and hands them to `done` on the main actor.
    using Reader = std::function<void(ShadowScoreboard board, std::function<void(Counts)> done)>;
    // Where change notices come from: `observe` registers a main-actor observer and gives its
    // token, `remove` takes it back.
    struct Notifications {
        std::function<std::uint64_t(std::function<void()>)> observe;
        std::function<void(std::uint64_t)> remove;
        static Notifications verdictLog();
    };

    // Reads `ShadowScoreboard::verdicts()` of a copy of the board through `runInBackground`, off
    // the main actor (in place when it is empty).
    static Reader defaultReader(std::function<void(std::function<void()>)> runInBackground);
    static std::shared_ptr<ShadowVerdictMonitor> make(Notifications notifications, Reader read);
    ~ShadowVerdictMonitor();
    ShadowVerdictMonitor(const ShadowVerdictMonitor&) = delete;
    ShadowVerdictMonitor& operator=(const ShadowVerdictMonitor&) = delete;

    // Watches `board`, polling every `interval` seconds, until `stop` or the next `watch`.
    // Empties `verdicts` at once.
    void watch(ShadowScoreboard board, double interval);
    // Ends the current watch: the board is released and `verdicts` keeps its value.
    void stop();
    bool isWatching() const { return board_.has_value(); }

    // The last counts read for the watched board; empty at the start of every watch.
    Published<Counts> verdicts;

private:
    ShadowVerdictMonitor(Notifications notifications, Reader read);
    void requestRefresh();
    void readNext();
    void poll(std::int64_t generation, double interval);

    Notifications notifications_;
    Reader read_;
    std::optional<std::uint64_t> observer_;
    std::optional<ShadowScoreboard> board_;
    std::int64_t generation_ = 0;  // watches started so far
    bool refreshPending_ = false;  // a read was asked for and has not begun
    bool reading_ = false;         // the read loop runs
};

}  // namespace burlix
