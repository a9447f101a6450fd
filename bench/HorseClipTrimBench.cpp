// The horse clip trim's costs: a dry run over a library of 10,000 extended lone-call clips (each
// classified from its sidecar and the first 42 bytes of its FLAC), and an apply that trims 100
// of them (the cut, the write-once backup of clip and sidecar, the sidecar record), both as the
// "trim-extended-horse" command runs them.
//
// Goals: the dry run under 5 s; the apply of 100 candidates under 10 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/HorseClipTrim.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

constexpr int rate = 44'100;

void writeBytes(const fs::path& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// One extended clip's audio: 0.35 s before the call, 1.3 s after it (0.6 s at capture).
std::string extendedClipBytes(const fs::path& scratch) {
    std::vector<float> samples(static_cast<std::size_t>(std::lround(1.65 * rate)));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.03f);
    const fs::path file = scratch / "extended.flac";
    if (!FLACWriter::writeMono(samples, rate, file)) std::abort();
    auto bytes = readFileContents(file, std::int64_t{1} << 24);
    if (!bytes) std::abort();
    fs::remove(file);
    return std::move(*bytes);
}

// `count` extended lone calls filed in "Horse Singles", 500 a day.
void writeLibrary(const fs::path& clips, int count, const std::string& audio) {
    for (int index = 0; index < count; ++index) {
        const fs::path folder = clips / fmt::format("2026-{:02}-{:02}", 1 + index / 500 / 28, 1 + index / 500 % 28) / "Horse Singles";
        if (index % 500 == 0) fs::create_directories(folder / ".metadata");
        const std::string name = fmt::format("{:02}.{:02}.{:02}pm horse call {}", 1 + index / 3600 % 12, index / 60 % 60, index % 60, index);
        writeBytes(folder / (name + ".flac"), audio);
        const nlohmann::json sidecar{{"sound", "horse_call"},
                                     {"detectedAtSeconds", 1'795'000'000.0 + index},
                                     {"sequence", {{"outcome", "lone"}}},
                                     {"preTriggerSeconds", 0.35},
                                     {"postTriggerSeconds", 1.3},
                                     {"soundAreas", {{0.3, 0.6}}},
                                     {"extended", {{"originalPostTriggerSeconds", 0.6}, {"reason", "lone call: through the call window"}}}};
        writeBytes(folder / ".metadata" / (name + ".json"), sidecar.dump(2));
    }
}

void BM_TrimDryRunOver10000Clips(benchmark::State& state) {
    bench::BenchFolder folder("horse-trim-preview");
    const fs::path clips = folder.path / "Roviro Clips";
    writeLibrary(clips, 10'000, extendedClipBytes(folder.path));
    for (auto _ : state) {
        const auto report = HorseClipTrim::run(clips, true, false, [] { return false; }, {});
        if (report.clips != 10'000) state.SkipWithError("not every clip was a candidate");
    }
}
BENCHMARK(BM_TrimDryRunOver10000Clips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TrimApplyOf100Candidates(benchmark::State& state) {
    bench::BenchFolder folder("horse-trim-apply");
    const std::string audio = extendedClipBytes(folder.path);
    const fs::path clips = folder.path / "Roviro Clips";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(clips);
        writeLibrary(clips, 100, audio);
        state.ResumeTiming();
        const auto report = HorseClipTrim::run(clips, false, false, [] { return false; }, {});
        if (report.applied != 100) state.SkipWithError(report.error.value_or("not every candidate was trimmed").c_str());
    }
}
BENCHMARK(BM_TrimApplyOf100Candidates)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
