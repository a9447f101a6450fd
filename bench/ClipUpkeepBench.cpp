// Speed of the clip upkeep: BlockedClipCounts::scan over a year of day folders (365 "Blocked"
// folders of 200 clip names each, a mix of sounds and names that match none).
//
// Goal: one scan in under 50 ms. Files go under $BURLIX_BENCH_DIR, else the temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Burlix/clips/BlockedClipCounts.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

fs::path makeLibrary() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    const fs::path base = chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path();
    const fs::path root = base / ("burlix-upkeep-bench-" + std::to_string(::getpid()));
    const char* sounds[] = {"pop", "cluck", "hiss", "horse call", "speech", "unknownsound"};
    for (int day = 0; day < 365; ++day) {
        const fs::path blocked = root / fmt::format("2025-{:02}-{:02}", day / 28 + 1, day % 28 + 1) / "Blocked";
        fs::create_directories(blocked);
        for (int clip = 0; clip < 200; ++clip) {
            std::ofstream(blocked / fmt::format("10-{:02}-{:02}.{:03} {} blocked.flac", clip / 60, clip % 60, clip,
                                                sounds[clip % 6]));
        }
    }
    return root;
}

void BM_BlockedClipCountsScan(benchmark::State& state) {
    static const fs::path root = makeLibrary();
    for (auto _ : state) {
        auto counts = BlockedClipCounts::scan(root, "2025-06-01");
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_BlockedClipCountsScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
