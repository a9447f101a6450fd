#pragma once
// ShadowScoreboardStore: where the controller loads and saves the scoreboard of each live/shadow
// pair. The boards of a user-defaults object live in it under "shadowScoreboards", one data
// value holding a JSON object from pair key to scoreboard. Saving is cheap enough for every
// comparison result: a save only replaces the pair's pending board, and the first save that
// finds no write scheduled schedules one write `delay` seconds later, which writes every board
// pending by then. For the process's standard user defaults every save is first handed to the
// history store's journal (HistoryPersistence::ScoreboardStore), and loads ask it first.
//
// Threads: any thread. `lock_` guards `stores_` and `scheduled_` and is never held while
// encoding, decoding, touching the defaults or calling the history store or a callback. Writes
// run on `queue` one at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace HistoryPersistence {
class ScoreboardStore;
}

class ShadowScoreboardStore {
public:
    static constexpr std::string_view defaultsKey = "shadowScoreboards";
    static constexpr double defaultDelaySeconds = 0.4;

    // `standard` is the defaults object whose boards also go through the history store that
    // `history` gives (asked only for that object; none: no such object). Both must outlive the
    // store.
    ShadowScoreboardStore(std::shared_ptr<Executor> queue, double delaySeconds, UserDefaults* standard = nullptr,
                          std::function<HistoryPersistence::ScoreboardStore*()> history = {});
    ShadowScoreboardStore(const ShadowScoreboardStore&) = delete;
    ShadowScoreboardStore& operator=(const ShadowScoreboardStore&) = delete;

    // The process's store: a "shadow-scoreboards" queue, 0.4 s, the standard user defaults with
    // the shared history store. Made on first use.
    static ShadowScoreboardStore& shared();

    // Keeps `board` as the pair's pending board and schedules a write unless one is scheduled.
    // `onAdmitted` hears whether the save is durable: from the history store for the standard
    // defaults (on its queue), at once with true for any other. Returns at once.
    void save(const ShadowScoreboard& board, const std::string& pair, UserDefaults& defaults,
              std::function<void(bool admitted)> onAdmitted = {});
    // The pair's board: the history store's for the standard defaults, else the pending board,
    // else the stored one, else an empty board.
    ShadowScoreboard load(const std::string& pair, UserDefaults& defaults);
    // For the standard defaults, the board the history store last admitted for the pair (none
    // before any); for any other, `load`.
    std::optional<ShadowScoreboard> loadAdmitted(const std::string& pair, UserDefaults& defaults);
    // Writes what is pending, again while saves arrive during a write; `done` (on `queue`) is
    // true once nothing is pending, false as soon as a write fails.
    void flush(std::function<void(bool)> done);

private:
    using Boards = std::map<std::string, ShadowScoreboard>;
    struct Pending {
        ShadowScoreboard board;
        std::uint64_t revision = 0;
    };
    struct Decoded {
        std::optional<UserDefaults::Value::Data> data;
        Boards boards;
    };
    struct Store {
        std::map<std::string, Pending> pending;
        std::optional<Decoded> persisted;
        std::uint64_t revision = 0;
    };

    bool isStandard(const UserDefaults& defaults) const { return &defaults == standard_; }
    HistoryPersistence::ScoreboardStore* history() const { return history_ ? history_() : nullptr; }
    std::optional<ShadowScoreboard> historyBoard(const std::string& pair) const;
    // The stored boards, decoded only when the stored bytes changed since last read or written.
    Boards read(UserDefaults& defaults);
    // True when every write succeeded. Its processor time is charged to the CPU ledger's
    // "journal" bucket.
    bool writePending();
    bool writeEachPending();
    bool hasPending();

    const std::shared_ptr<Executor> queue_;
    const double delaySeconds_;
    UserDefaults* const standard_;
    const std::function<HistoryPersistence::ScoreboardStore*()> history_;
    std::mutex lock_;
    std::map<UserDefaults*, Store> stores_;  // guarded by lock_
    bool scheduled_ = false;                 // guarded by lock_
};

}  // namespace burlix
