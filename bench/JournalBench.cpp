// Speed of the write-ahead journal: durable submissions of small payloads (append, fsync of the
// file, fsync of the folder) and the replay of a 10,000-record file.
//
// The journal folder lies under $BURLIX_BENCH_DIR, else the system's temporary directory: put it
// on the disk being measured (a tmpfs makes fsync free and the figures meaningless).
//
// For comparison, SQLite on the same disk in WAL mode with synchronous=FULL, one transaction
// (one fdatasync) per row of the same 64-byte payload, timed by the shell:
//   sqlite3 bench.db 'PRAGMA journal_mode=WAL;' \
//       'CREATE TABLE intents(id TEXT PRIMARY KEY, kind TEXT, at REAL, payload BLOB);'
//   P=$(printf 'p%.0s' $(seq 64))
//   { echo 'PRAGMA synchronous=FULL;'
//     for i in $(seq 2000); do
//       echo "INSERT INTO intents VALUES('$(cat /proc/sys/kernel/random/uuid)','bench',$i.5,'$P');"
//     done; } > inserts.sql
//   time sqlite3 bench.db < inserts.sql
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
