// Speed of the write-ahead journal: durable submissions of small payloads, alone and from eight
// threads at once, measured beside SQLite doing the same work on the same disk; and the replay
// of a 10,000-record file.
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory: put it on the
// disk being measured (a tmpfs makes every sync free and the figures meaningless).
//
// The yardstick is SQLite in WAL mode with synchronous=FULL, one transaction (one sync of the
// log) per row of the same 64-byte payload, in the same folder; each submitter thread has its
// own connection, as each of the application's threads has its own path into the journal.
// BM_DurableRowsAgainstSQLite reports rows per second of both and their ratio ("ratio" > 1: the
// journal is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/persistence/JournalRecordFile.h"
#include "Burlix/persistence/PersistenceJournal.h"

namespace burlix {
namespace {

std::filesystem::path benchRoot() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    const std::filesystem::path base = chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
    return base / ("burlix-journal-bench-" + std::to_string(::getpid()));
}

// A fresh journal folder, removed with its content when the object goes away.
struct BenchFolder {
    BenchFolder() { std::filesystem::remove_all(path); }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path = benchRoot();
};

const std::string kSmallPayload(64, 'p');  // a typical small JSON document

// One durable submission per iteration. Every 500 the journal starts over in a fresh folder
// (outside the timing), so the file stays at its usual size instead of growing to its limit.
void BM_JournalDurableAppend(benchmark::State& state) {
    BenchFolder folder;
    std::unique_ptr<PersistenceJournal> journal;
    int inFile = 500;
    for (auto _ : state) {
        if (inFile == 500) {
            state.PauseTiming();
            journal.reset();
            std::filesystem::remove_all(folder.path);
            journal = std::make_unique<PersistenceJournal>(folder.path, PersistenceJournal::sharedMaximumBytes, false);
            inFile = 0;
            state.ResumeTiming();
        }
        if (!journal->appendSynchronously("bench", kSmallPayload, Uuid::random())) state.SkipWithError("append failed");
        ++inFile;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalDurableAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole life of a change its store applies itself: durable intent, then durable completion.
void BM_JournalAppendAndComplete(benchmark::State& state) {
    BenchFolder folder;
    PersistenceJournal journal(folder.path, PersistenceJournal::sharedMaximumBytes, false);
    for (auto _ : state) {
        auto id = journal.appendSynchronously("bench", kSmallPayload, Uuid::random());
        if (!id || !journal.completeSynchronously(*id)) state.SkipWithError("journal failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAppendAndComplete)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- against SQLite ------------------------------------------------------------------------

// Runs `rows` calls of `work` spread over `submitters` threads that start together; the rows
// per second, or 0 when a call failed.
double rowsPerSecond(int submitters, int rows, const std::function<bool(int submitter)>& work) {
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    std::chrono::steady_clock::time_point start;
    for (int submitter = 0; submitter < submitters; ++submitter) {
        threads.emplace_back([&, submitter] {
            ready.fetch_add(1);
            while (ready.load() < submitters + 1) std::this_thread::yield();
            for (int row = submitter; row < rows; row += submitters) {
                if (!work(submitter)) failed = true;
            }
        });
    }
    while (ready.load() < submitters) std::this_thread::yield();
    start = std::chrono::steady_clock::now();
    ready.fetch_add(1);
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? 0 : rows / seconds;
}

// One SQLite connection to the database at `path`: WAL, synchronous=FULL, the journal's table.
class SQLiteConnection {
public:
    explicit SQLiteConnection(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 60'000);
        ok_ = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
              exec("CREATE TABLE IF NOT EXISTS intents(id TEXT PRIMARY KEY, kind TEXT, at REAL, payload BLOB)") &&
              sqlite3_prepare_v2(db_, "INSERT INTO intents VALUES(?1, 'bench', ?2, ?3)", -1, &insert_, nullptr) == SQLITE_OK;
    }
    ~SQLiteConnection() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    bool ok() const { return ok_; }

    // One row, in a transaction of its own (autocommit): durable when this returns.
    bool insert(const std::string& payload) {
        const std::string id = Uuid::random().uuidString();
        const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        sqlite3_bind_text(insert_, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert_, 2, at);
        sqlite3_bind_blob(insert_, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        const bool done = sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        return done;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    bool ok_ = false;
};

// Durable submissions of the 64-byte payload from `submitters` threads (the argument): the
// journal's blocking `submitDurably` against SQLite inserts. Each round writes 400 rows to a
// fresh journal and a fresh database in the same folder, so neither grows beyond its usual size.
void BM_DurableRowsAgainstSQLite(benchmark::State& state) {
    const int submitters = static_cast<int>(state.range(0));
    constexpr int kRows = 400;
    BenchFolder folder;
    double rows = 0;
    double journalSeconds = 0;
    double sqliteSeconds = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(folder.path);
        std::filesystem::create_directories(folder.path);
        double journalRate = 0;
        {
            PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
            journalRate = rowsPerSecond(submitters, kRows, [&](int) {
                return journal.submitDurably("bench", kSmallPayload, Uuid::random()).has_value();
            });
        }
        double sqliteRate = 0;
        {
            std::vector<std::unique_ptr<SQLiteConnection>> connections;
            for (int submitter = 0; submitter < submitters; ++submitter) {
                connections.push_back(std::make_unique<SQLiteConnection>(folder.path / "bench.db"));
                if (!connections.back()->ok()) state.SkipWithError("sqlite could not be opened");
            }
            sqliteRate = rowsPerSecond(submitters, kRows,
                                       [&](int submitter) { return connections[submitter]->insert(kSmallPayload); });
        }
        if (journalRate == 0 || sqliteRate == 0) {
            state.SkipWithError("a durable write failed");
            break;
        }
        rows += kRows;
        journalSeconds += kRows / journalRate;
        sqliteSeconds += kRows / sqliteRate;
        state.SetIterationTime(kRows / journalRate);
    }
    if (journalSeconds > 0 && sqliteSeconds > 0) {
        state.counters["journal_rows/s"] = rows / journalSeconds;
        state.counters["sqlite_rows/s"] = rows / sqliteSeconds;
        state.counters["ratio"] = sqliteSeconds / journalSeconds;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_DurableRowsAgainstSQLite)->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// --- replay --------------------------------------------------------------------------------

// Opening a journal whose file holds 10,000 pending intents and replaying it: the load, the
// reload of the replay and one scheduling pass over all of them (no handler is registered, so
// the pass measures the bookkeeping, not the handlers).
void BM_JournalReplay10000Records(benchmark::State& state) {
    BenchFolder folder;
    std::filesystem::create_directories(folder.path);
    {
        std::ofstream file(folder.path / "intents.ndjson", std::ios::binary);
        const auto now = std::chrono::system_clock::now();
        for (std::uint64_t order = 1; order <= 10'000; ++order) {
            file << *JournalRecordFile::encode(
                {PersistenceJournal::Intent{Uuid::random(), "bench", now, kSmallPayload, order}, std::nullopt});
        }
    }
    std::filesystem::permissions(folder.path, std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder.path / "intents.ndjson",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (auto _ : state) {
        PersistenceJournal journal(folder.path, PersistenceJournal::sharedMaximumBytes, false);
        journal.replay();
        journal.drain();
        if (journal.status().count != 10'000) state.SkipWithError("replay lost intents");
    }
}
BENCHMARK(BM_JournalReplay10000Records)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
