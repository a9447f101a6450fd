// Speed of the clip-count scan over 10,000 sidecars in ten day folders, with the page cache warm
// (goal under 50 µs per sidecar): only each sidecar's tail is read and searched as text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Burlix/models/ModelUsage.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

// A sidecar as the clip writer lays it out: sorted keys, two spaces each, a few kilobytes.
std::string sidecar(int index) {
    std::string text = "{\n";
    text += "  \"audio\" : \"" + std::string(2000, 'a') + "\",\n";
    text += "  \"confidence\" : 0.93,\n";
    text += fmt::format("  \"detectionID\" : \"{:08X}-0000-4000-8000-000000000000\",\n", index);
    text += std::string("  \"model\" : \"") + (index % 4 == 0 ? "trained" : "standard") + "\",\n";
    if (index % 4 == 0) text += "  \"modelName\" : \"my_pops\",\n";
    text += "  \"source\" : \"roviro\",\n";
    text += "  \"transcript\" : \"" + std::string(1500, 't') + "\"\n}\n";
    return text;
}

void BM_ClipCountScan(benchmark::State& state) {
    bench::BenchFolder folder("usage-scan");
    const int sidecars = static_cast<int>(state.range(0));
    for (int index = 0; index < sidecars; ++index) {
        const auto day = folder.path / fmt::format("2026-12-{:02}", 1 + index % 10) / (index % 3 == 0 ? "Rejected" : "") /
                         ".metadata";
        std::filesystem::create_directories(day);
        std::ofstream(day / fmt::format("clip-{}.flac.json", index)) << sidecar(index);
    }
    (void)ModelUsage::scan(folder.path, [](std::int64_t, std::int64_t) {}, [] { return false; });  // warms the cache
    for (auto _ : state) {
        benchmark::DoNotOptimize(ModelUsage::scan(folder.path, [](std::int64_t, std::int64_t) {}, [] { return false; }));
    }
    state.counters["per_sidecar"] = benchmark::Counter(
        static_cast<double>(sidecars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClipCountScan)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
