#include "Burlix/models/ShadowScoreboardStore.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Log.h"

namespace burlix {
namespace {

using Boards = std::map<std::string, ShadowScoreboard>;

// Stored data that does not decode, as a whole, counts as no boards.
Boards decode(const std::optional<UserDefaults::Value::Data>& data) {
    if (!data) return {};
    auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!document || !document->is_object()) return {};
    Boards boards;
    for (const auto& [pair, value] : document->items()) {
        auto board = ShadowScoreboard::fromJSON(value);
        if (!board) return {};
        boards.insert_or_assign(pair, std::move(*board));
    }
    return boards;
}

std::optional<UserDefaults::Value::Data> encode(const Boards& boards) {
    json::Value document = json::Value::object();
    for (const auto& [pair, board] : boards) document[pair] = board.toJSON();
    auto text = json::compact(document);
    if (!text) return std::nullopt;
    return UserDefaults::Value::Data(text->begin(), text->end());
}

}  // namespace

ShadowScoreboardStore::ShadowScoreboardStore(std::shared_ptr<Executor> queue, double delaySeconds,
                                             UserDefaults* standard,
                                             std::function<HistoryPersistence::ScoreboardStore*()> history)
    : queue_(std::move(queue)), delaySeconds_(delaySeconds), standard_(standard), history_(std::move(history)) {}

ShadowScoreboardStore& ShadowScoreboardStore::shared() {
    // Never destroyed: a scheduled write may still run while the process exits.
    static ShadowScoreboardStore* const store = [] {
        static SerialQueue* const queue = new SerialQueue(std::string(Bundle::identifier) + ".shadow-scoreboards");
        return new ShadowScoreboardStore(queue->executor(), defaultDelaySeconds, &UserDefaults::standard(),
                                         [] { return &HistoryPersistence::ScoreboardStore::shared(); });
    }();
    return *store;
}

std::optional<ShadowScoreboard> ShadowScoreboardStore::historyBoard(const std::string& pair) const {
    HistoryPersistence::ScoreboardStore* store = history();
    if (store == nullptr) return std::nullopt;
    return store->loadScoreboard(pair, store->journalStateFolder());
}

void ShadowScoreboardStore::save(const ShadowScoreboard& board, const std::string& pair, UserDefaults& defaults,
                                 std::function<void(bool)> onAdmitted) {
    const bool standard = isStandard(defaults);
    if (standard) {
        if (HistoryPersistence::ScoreboardStore* store = history()) store->saveScoreboard(board, pair, onAdmitted);
    }
    bool wasScheduled = false;
    {
        std::lock_guard guard(lock_);
        Store& store = stores_[&defaults];
        ++store.revision;
        store.pending.insert_or_assign(pair, Pending{board, store.revision});
        wasScheduled = std::exchange(scheduled_, true);
    }
    if (!standard && onAdmitted) onAdmitted(true);
    if (!wasScheduled) queue_->postAfter(delaySeconds_, [this] { writePending(); });
}

ShadowScoreboard ShadowScoreboardStore::load(const std::string& pair, UserDefaults& defaults) {
    const bool standard = isStandard(defaults);
    if (standard) {
        if (auto board = historyBoard(pair)) return *board;
    }
    std::uint64_t revision = 0;
    {
        std::lock_guard guard(lock_);
        Store& store = stores_[&defaults];
        if (auto pending = store.pending.find(pair); pending != store.pending.end()) return pending->second.board;
        revision = store.revision;
    }
    // A save that lands while the defaults are read wins; then read again.
    for (;;) {
        ShadowScoreboard board;
        if (auto found = standard ? historyBoard(pair) : std::nullopt) {
            board = std::move(*found);
        } else {
            Boards boards = read(defaults);
            if (auto stored = boards.find(pair); stored != boards.end()) board = std::move(stored->second);
        }
        std::lock_guard guard(lock_);
        Store& store = stores_[&defaults];
        if (auto pending = store.pending.find(pair); pending != store.pending.end()) return pending->second.board;
        if (store.revision == revision) return board;
        revision = store.revision;
    }
}

std::optional<ShadowScoreboard> ShadowScoreboardStore::loadAdmitted(const std::string& pair, UserDefaults& defaults) {
    if (isStandard(defaults)) {
        HistoryPersistence::ScoreboardStore* store = history();
        return store != nullptr ? store->loadAdmittedScoreboard(pair) : std::nullopt;
    }
    return load(pair, defaults);
}

ShadowScoreboardStore::Boards ShadowScoreboardStore::read(UserDefaults& defaults) {
    std::optional<UserDefaults::Value::Data> data = defaults.data(defaultsKey);
    {
        std::lock_guard guard(lock_);
        Store& store = stores_[&defaults];
        if (store.persisted && store.persisted->data == data) return store.persisted->boards;
    }
    Boards boards = decode(data);
    std::lock_guard guard(lock_);
    stores_[&defaults].persisted = Decoded{std::move(data), boards};
    return boards;
}

bool ShadowScoreboardStore::writePending() {
    return CPULedger::shared().measure(CPULedger::journal, [this] { return writeEachPending(); });
}

bool ShadowScoreboardStore::writeEachPending() {
    struct Snapshot {
        UserDefaults* defaults;
        std::map<std::string, Pending> pending;
    };
    std::vector<Snapshot> snapshots;
    {
        std::lock_guard guard(lock_);
        scheduled_ = false;
        for (auto& [defaults, store] : stores_) {
            if (!store.pending.empty()) snapshots.push_back({defaults, store.pending});
        }
    }
    bool succeeded = true;
    for (const Snapshot& snapshot : snapshots) {
        Boards boards = read(*snapshot.defaults);
        for (const auto& [pair, pending] : snapshot.pending) boards.insert_or_assign(pair, pending.board);
        std::optional<UserDefaults::Value::Data> data = encode(boards);
        if (!data || !snapshot.defaults->set(defaultsKey, *data)) {
            // The boards stay pending for the next write or flush.
            Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::shadowScoreboardSave,
                                                  PosixError{data ? EIO : EINVAL}, std::nullopt));
            succeeded = false;
            continue;
        }
        std::lock_guard guard(lock_);
        Store& store = stores_[snapshot.defaults];
        store.persisted = Decoded{std::move(data), std::move(boards)};
        for (const auto& [pair, written] : snapshot.pending) {
            auto pending = store.pending.find(pair);
            // A pair saved again meanwhile stays pending for the next write.
            if (pending != store.pending.end() && pending->second.revision == written.revision) {
                store.pending.erase(pending);
            }
        }
    }
    return succeeded;
}

bool ShadowScoreboardStore::hasPending() {
    std::lock_guard guard(lock_);
    for (const auto& [defaults, store] : stores_) {
        if (!store.pending.empty()) return true;
    }
    return false;
}

void ShadowScoreboardStore::flush(std::function<void(bool)> done) {
    queue_->post([this, done = std::move(done)] {
        do {
            if (!writePending()) {
                done(false);
                return;
            }
        } while (hasPending());
        done(true);
    });
}

}  // namespace burlix
