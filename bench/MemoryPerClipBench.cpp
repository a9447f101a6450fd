// What the in-memory indexes of clips hold per clip, and what stays of them afterwards, measured as
// the heap in use (bench/HeapInUse.h).
//
// Goals: the clip index (at most 5,000 entries) under 300 bytes a clip and no byte a clip once
// full ("bytesPerClipAfterCap", over 5,000 more clips; it trims itself to its newest 4,000 when a
// recording passes 5,000); a capture ticket (the controller keeps the newest 2,048) under 1.5 KB
// before it has sidecar work; the journal's clip address index under 2 KB a clip while a day is built and nothing of the day once its lifetime is over;
// the microphone's block pool back to its retained blocks after a backlog. Files go under
// $BURLIX_BENCH_DIR, else the temporary directory.
//
// BM_CaptureLedgerPastItsCap: the shadow comparison's capture ledger given 1,024 completed
// captures, four times its cap, with the heap in use when it is full and at the end (goal: no
// byte a clip once full): "ledgerKiBAtCap", "ledgerKiBAtFourTimesCap",
// "ledgerBytesPerClipAfterCap", "ledgerCompleted".
//
//     scripts/bench --benchmark_filter='PerClip|CaptureLedger'
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/audio/AudioBlockPool.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/models/ShadowCaptureLedger.h"
#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/CaptureTicket.h"
#include "Platform/Dispatch.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"
#include "bench/BenchFolder.h"
#include "bench/HeapInUse.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using bench::heapInUse;

// A clips folder laid out as the program names clips: "<day>/<h.mm.ss>am pop <confidence>%.flac".
fs::path clipsDay(const bench::BenchFolder& folder) { return folder.path / "Documents/Roviro Clips/2026-12-15"; }
fs::path clipName(const fs::path& day, int clip) {
    return day / fmt::format("{}.{:02}.{:02}am pop {:.1f}%.flac", 10 + clip / 3600, clip / 60 % 60, clip % 60,
                             90.0 + clip % 100 / 10.0);
}

// Filled to its cap, then as far again: what a clip costs, and what a clip adds once it is full.
void BM_ClipIndexBytesPerClip(benchmark::State& state) {
    bench::BenchFolder folder("memory-clip-index");
    const fs::path day = clipsDay(folder);
    fs::create_directories(day);
    const auto base = std::chrono::system_clock::now();
    for (auto _ : state) {
        const int cap = int(ClipIndex::maximumEntries);
        const double before = heapInUse();
        double atCap = 0;
        auto index = std::make_unique<ClipIndex>();
        for (int entry = 0; entry < 2 * cap; ++entry) {
            index->record("pop", base + std::chrono::milliseconds(entry * 2000), clipName(day, entry), "native");
            if (entry + 1 == cap) atCap = heapInUse();
        }
        const double atEnd = heapInUse();
        state.counters["bytesPerClip"] = (atCap - before) / double(cap);
        state.counters["kiBAtCap"] = (atCap - before) / 1024;
        state.counters["kiBAtTwiceCap"] = (atEnd - before) / 1024;
        state.counters["bytesPerClipAfterCap"] = (atEnd - atCap) / double(cap);
        state.counters["entries"] =
            double(index->clips("pop", base, base + std::chrono::milliseconds(2 * cap * 2000)).size());
    }
}
BENCHMARK(BM_ClipIndexBytesPerClip)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CaptureLedgerPastItsCap(benchmark::State& state) {
    bench::BenchFolder folder("memory-capture-ledger");
    const fs::path day = clipsDay(folder);
    for (auto _ : state) {
        // Each live detection's capture ends with its clip; its comparison result has taken it.
        const int ledgerCap = int(ShadowCaptureLedger::maximumCompleted);
        auto ledger = std::make_unique<ShadowCaptureLedger>();
        const double before = heapInUse();
        double atCap = 0;
        for (int capture = 0; capture < 4 * ledgerCap; ++capture) {
            const fs::path clip = clipName(day, capture);
            ledger->whenComplete("pop", 100.0 + capture * 1.3, [](const std::optional<SavedPop>&) {});
            ledger->complete("pop", 100.0 + capture * 1.3,
                             SavedPop{clip, CaptureLayout::metadataURL(clip), 0.25f, -20.0f, std::nullopt});
            if (capture + 1 == ledgerCap) atCap = heapInUse();
        }
        const double atEnd = heapInUse();
        state.counters["ledgerKiBAtCap"] = (atCap - before) / 1024;
        state.counters["ledgerKiBAtFourTimesCap"] = (atEnd - before) / 1024;
        state.counters["ledgerBytesPerClipAfterCap"] = (atEnd - atCap) / (3 * ledgerCap);
        state.counters["ledgerCompleted"] = double(ledger->completedCount());
    }
}
BENCHMARK(BM_CaptureLedgerPastItsCap)->Unit(benchmark::kMillisecond)->Iterations(1);

// Tickets as the controller opens them, sharing one serial queue on its target, against the same
// tickets each given a serial queue of its own up front (what an idle queue on a target holds).
void BM_CaptureTicketBytes(benchmark::State& state) {
    constexpr int tickets = 2048;
    auto target = std::make_shared<ManualExecutor>();
    for (auto _ : state) {
        std::vector<std::shared_ptr<DetectionHistory::CaptureTicket>> kept;
        kept.reserve(tickets);
        const auto shared = std::make_shared<SerialQueue>("bench.capture-tickets", target);
        double before = heapInUse();
        for (int ticket = 0; ticket < tickets; ++ticket) {
            kept.push_back(std::make_shared<DetectionHistory::CaptureTicket>(std::string("Standard"),
                                                                             std::string("standard"), shared));
        }
        state.counters["bytesPerTicket"] = (heapInUse() - before) / tickets;
        kept.clear();
        before = heapInUse();
        for (int ticket = 0; ticket < tickets; ++ticket) {
            kept.push_back(std::make_shared<DetectionHistory::CaptureTicket>(
                std::string("Standard"), std::string("standard"),
                std::make_shared<SerialQueue>("bench.capture-ticket", target)));
        }
        state.counters["bytesPerTicketWithItsQueue"] = (heapInUse() - before) / tickets;
    }
}
BENCHMARK(BM_CaptureTicketBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClipAddressIndexBytesPerClip(benchmark::State& state) {
    const int clips = int(state.range(0));
    bench::BenchFolder folder("memory-address-index");
    const fs::path root = folder.path / "Documents/Roviro Clips";
    const fs::path day = clipsDay(folder);
    fs::create_directories(day / CaptureLayout::metadataFolderName);
    for (int clip = 0; clip < clips; ++clip) {
        const fs::path audio = clipName(day, clip);
        std::ofstream(audio) << "fLaC";
        std::ofstream(CaptureLayout::metadataURL(audio))
            << fmt::format(R"({{"sound":"pop","detectionID":"{}","detectedAtSeconds":{}.25,"journalPathIDs":["{}"]}})",
                           Uuid::random().uuidString(), 1'797'000'000 + clip * 2,
                           JournalClipReference::hash(fmt::format("2026-12-14/old {}.flac", clip)));
    }
    FakeClock clock;
    for (auto _ : state) {
        const double before = heapInUse();
        {
            JournalClipAddressIndex index(5, 4, 20'000, [&clock] { return clock.uptime(); });
            benchmark::DoNotOptimize(index.detectionCandidates(root, "2026-12-15", Uuid::random()));
            state.counters["bytesPerClipWhileBuilt"] = (heapInUse() - before) / double(clips);
            // Any operation after the day's lifetime (here a change elsewhere) lets the day go.
            clock.advance(5);
            index.changed(root / "2026-12-16/a.flac", root);
            state.counters["bytesLeftAfterLifetime"] = heapInUse() - before;
        }
        // What stays once the index itself is gone is not the index's (the process's own caches).
        state.counters["bytesLeftWithoutTheIndex"] = heapInUse() - before;
    }
}
BENCHMARK(BM_ClipAddressIndexBytesPerClip)->Arg(2'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AudioBlockPoolAfterABacklog(benchmark::State& state) {
    const std::vector<float> buffer(480, 0.0f);  // 10 ms at 48 kHz
    for (auto _ : state) {
        AudioBlockPool pool;
        const double before = heapInUse();
        std::vector<AudioBlockPool::Block*> backlog;
        for (int index = 0; index < 1000; ++index) backlog.push_back(pool.take(buffer, index));  // 10 s behind
        for (AudioBlockPool::Block* block : backlog) pool.give(block);
        state.counters["blocksKept"] = double(pool.blockCount());
        state.counters["bytesKept"] = heapInUse() - before;
    }
}
BENCHMARK(BM_AudioBlockPoolAfterABacklog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace burlix
