// Speed of the clip upkeep: BlockedClipCounts::scan over a year of day folders (365 "Blocked"
// folders of 200 clip names each, a mix of sounds and names that match none); the recolour and
// Orange passes over 20,000 clips whose tags are already right (100 day folders of 200 tagged
// clips); a harvest count over a day of 2,000 samples.
//
// Goals: one blocked scan under 50 ms; each tag pass under 2 s; the harvest count under 20 ms.
// Files go under $BURLIX_BENCH_DIR, else the temporary directory. Measured in the release build on
// tmpfs, on the shared 8-core machine (load average 8): recolour 419 ms, Orange 300 ms, harvest
// count 3.7 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Burlix/clips/BlockedClipCounts.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HarvestCount.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Platform/Clock.h"
#include "Platform/XAttr.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

fs::path benchBase() {
    const char* chosen = std::getenv("BURLIX_BENCH_DIR");
    return chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path();
}

fs::path makeLibrary() {
    const fs::path root = benchBase() / ("burlix-upkeep-bench-" + std::to_string(::getpid()));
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

// 20,000 clips tagged as the program tags them: nothing to recolour, no Orange.
fs::path makeTaggedLibrary() {
    const fs::path root = benchBase() / ("burlix-tagged-bench-" + std::to_string(::getpid()));
    const std::string tags = *FinderTags::encode({{"Korvath", 1}, {"Green", 2}, {"Speech", 7}});
    for (int day = 0; day < 100; ++day) {
        const fs::path folder = root / fmt::format("2025-{:02}-{:02}", day / 28 + 1, day % 28 + 1);
        fs::create_directories(folder / ".metadata");
        for (int clip = 0; clip < 200; ++clip) {
            const fs::path file = folder / fmt::format("10-{:02}-{:02}.{:03} pop.flac", clip / 60, clip % 60, clip);
            std::ofstream(file) << "audio";
            std::ofstream(folder / ".metadata" / file.filename().replace_extension(".json")) << "{}";
            (void)XAttr::set(file, FinderTags::attributeName, tags);
        }
    }
    return root;
}

const fs::path& taggedLibrary() {
    static const fs::path root = makeTaggedLibrary();
    return root;
}

void BM_RecolorUpToDateLibrary(benchmark::State& state) {
    for (auto _ : state) {
        auto result = FinderTags::recolorAutomaticTags(taggedLibrary(), [](std::int64_t, std::int64_t) {}, [] { return false; },
                                                       nullptr);
        if (result.changed + result.failed != 0) state.SkipWithError("the library was not up to date");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RecolorUpToDateLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OrangePassUpToDateLibrary(benchmark::State& state) {
    for (auto _ : state) {
        auto result = OrangeRetirement::run(taggedLibrary(), [](std::int64_t, std::int64_t) {}, [] { return false; }, nullptr);
        if (result.removed != 0 || !result.failed.empty()) state.SkipWithError("the library held Orange");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_OrangePassUpToDateLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HarvestCountOf2000Samples(benchmark::State& state) {
    static const fs::path clips = [] {
        const fs::path root = benchBase() / ("burlix-harvest-bench-" + std::to_string(::getpid())) / "Roviro Clips";
        const fs::path folder = Harvest::kindFolder(ClipHarvest::speech, root, Clock::system().now());
        fs::create_directories(folder);
        for (int sample = 0; sample < 2000; ++sample) std::ofstream(folder / fmt::format("sample {:04}.flac", sample)) << "x";
        return root;
    }();
    for (auto _ : state) {
        auto counted = Harvest::count(ClipHarvest::speech, clips, Clock::system().now());
        benchmark::DoNotOptimize(counted);
    }
}
BENCHMARK(BM_HarvestCountOf2000Samples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
