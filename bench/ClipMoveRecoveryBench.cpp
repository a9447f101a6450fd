// Speed of the crash-safe clip moves and the clip index.
//
// Goals: a recovery walk of a day folder of 20,000 clips with their sidecars, none holding a plan,
// in under 1 s; a lookup in a full clip index (5,000 entries) in under 50 µs; a move reported to
// a full clip index (which looks at the entries that may be the moved clip) in under 1 ms. Files go under
// $BURLIX_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void BM_RecoveryWalkOfABusyDay(benchmark::State& state) {
    bench::BenchFolder folder("clip-moves");
    const fs::path day = folder.path / "2026-03-04";
    fs::create_directories(day / CaptureLayout::metadataFolderName);
    for (int clip = 0; clip < 20000; ++clip) {
        const fs::path audio = day / fmt::format("10-{:02}-{:02}.{:03} pop.flac", clip / 3600, clip / 60 % 60, clip % 1000);
        std::ofstream(audio) << "fLaC";
        std::ofstream(CaptureLayout::metadataURL(audio)) << R"({"sound":"pop","detectionID":"6F1C3E0A-7B42-4D59-9E1D-2C8B5A7F0E31"})";
    }
    FakeClock clock;
    for (auto _ : state) {
        // Each walk 5 s after the last, so that every iteration walks.
        clock.advanceTo(clock.uptime() + ClipMoveRecovery::walkSpacingSeconds);
        ClipMoveRecovery::recoverIfNeeded(day, clock);
    }
}
BENCHMARK(BM_RecoveryWalkOfABusyDay)->Unit(benchmark::kMillisecond);

void BM_LookupInAFullClipIndex(benchmark::State& state) {
    bench::BenchFolder folder("clip-index");
    ClipIndex index;
    const auto base = std::chrono::system_clock::now();
    const fs::path clip = folder.path / "clip.flac";
    std::ofstream(clip) << "fLaC";
    for (std::size_t entry = 0; entry < ClipIndex::maximumEntries; ++entry) {
        index.record(entry % 2 == 0 ? "pop" : "cluck", base + std::chrono::milliseconds(entry * 20), clip, "native");
    }
    const auto asked = base + std::chrono::milliseconds(4000 * 20);
    for (auto _ : state) {
        auto found = index.lookup("pop", asked, folder.path);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LookupInAFullClipIndex)->Unit(benchmark::kMicrosecond);

void BM_MoveInAFullClipIndex(benchmark::State& state) {
    bench::BenchFolder folder("clip-index-moves");
    const fs::path day = folder.path / "2026-03-04";
    fs::create_directories(day);
    ClipIndex index;
    const auto base = std::chrono::system_clock::now();
    for (std::size_t entry = 0; entry < ClipIndex::maximumEntries; ++entry) {
        const fs::path audio = day / fmt::format("10-{:02}-{:02}.{:03} pop.flac", entry / 3600, entry / 60 % 60, entry % 1000);
        index.record("pop", base + std::chrono::milliseconds(entry * 20), audio, "native");
    }
    const fs::path first = day / "10-00-00.000 pop.flac";
    const fs::path renamed = day / "10-00-00.000 pop (kept).flac";
    for (auto _ : state) {
        index.moved(first, renamed);
        index.moved(renamed, first);
    }
}
BENCHMARK(BM_MoveInAFullClipIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
