// Speed of the duplicate-doubles inventory: the scan of a day of 200 one-second clips, and a dry
// run over ten such days (the control reply and the settings page wait for it).
//
// Goals: a day's scan under 1 s; a dry run over ten days under 10 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A day of 200 one-second 24-bit clips at 44.1 kHz, each with its embedded metadata and sidecar.
void writeDay(const fs::path& day, int dayIndex) {
    fs::create_directories(day / ".metadata");
    std::vector<float> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const fs::path plain = day / ".plain.flac";
    if (!FLACWriter::writeMono(samples, 44100, plain)) std::abort();
    auto read = readFileContents(plain, std::int64_t{1} << 24);
    if (!read) std::abort();
    const std::string bytes = std::move(*read);
    fs::remove(plain);
    for (int clip = 0; clip < 200; ++clip) {
        const std::string id = fmt::format("{:08X}-0000-4000-8000-{:012X}", dayIndex, clip);
        const std::string name = fmt::format("horse_call-20240105-10{:02d}{:02d}-000-0A1B{:04X}.flac", clip / 60, clip % 60, clip);
        json::Value sidecar{{"sound", "horse_call"},
                            {"detectionID", id},
                            {"detectedAtSeconds", 10.0 * clip},
                            {"preTriggerSeconds", 0.5},
                            {"postTriggerSeconds", 0.5},
                            {"source", "live"},
                            {"model", "standard"},
                            {"inputDevice", {{"uid", "mic"}}}};
        auto tagged = FLACMetadata::replacingVorbisComments(
            bytes, {"BURLIX_METADATA_JSON=" + json::Value{{"detectionID", id}}.dump()}, 1024);
        if (!tagged) std::abort();
        writeBytes(day / name, tagged->data);
        writeBytes(day / ".metadata" / (fs::path(name).stem().string() + ".json"), sidecar.dump(2));
    }
}

void BM_ScanDayOf200Clips(benchmark::State& state) {
    bench::BenchFolder folder("dedupe-scan");
    const fs::path day = folder.path / "2024-01-05";
    writeDay(day, 0);
    for (auto _ : state) {
        auto scan = DuplicateDoubles::scan(day);
        if (!scan || scan->evidence.size() != 200) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_ScanDayOf200Clips)->Unit(benchmark::kMillisecond);

void BM_DryRunOverTenDays(benchmark::State& state) {
    bench::BenchFolder folder("dedupe-run");
    const fs::path clips = folder.path / "clips";
    for (int day = 0; day < 10; ++day) writeDay(clips / fmt::format("2024-01-{:02d}", day + 1), day);
    for (auto _ : state) {
        const auto report = DuplicateDoubles::run(clips, folder.path / "state", true, std::nullopt, [] { return false; });
        if (report.error || report.skipped != 0) state.SkipWithError("dry run failed");
    }
}
BENCHMARK(BM_DryRunOverTenDays)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
