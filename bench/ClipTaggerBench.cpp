// The template clip tagger's costs: a pass over 10,000 clips that a pass already tagged (goal
// under 5 s: each clip's sidecar and tags are read, nothing is written), and the pop score of a
// 4 s clip at 44.1 kHz with the standard model (goal under 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/KorvathClipTagger.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/AudioFile.h"
#include "Platform/UserDefaults.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void BM_TaggerPassWithNothingToDo(benchmark::State& state) {
    bench::BenchFolder folder("tagger-pass");
    const KorvathClipTagger::Library library{folder.path / "Roviro Clips", folder.path / "Detections"};
    const int clips = static_cast<int>(state.range(0));
    for (int index = 0; index < clips; ++index) {
        const fs::path day = library.clips / fmt::format("2026-11-{:02}", 1 + index % 20);
        const fs::path clip = day / fmt::format("{:05} pop korvath.flac", index);
        fs::create_directories(day / ".metadata");
        std::ofstream(clip) << "fLaC";
        nlohmann::json sidecar{{"source", "native"},
                               {"sound", "pop"},
                               {"detectedAtSeconds", 1795000000.0 + index},
                               {"confidence", 0.93},
                               {"roviroMiss", {{"reason", "rescored"}, {"summary", "Roviro 12.0% < 93.0% cutoff"}}}};
        if (const auto comment = ClipComments::commentText(sidecar)) sidecar["finderComment"] = *comment;
        std::ofstream(CaptureLayout::metadataURL(clip)) << sidecar.dump(2);
        (void)FinderTags::write({{"Disagree", 3}}, clip);
    }
    const UserDefaults defaults;
    for (auto _ : state) {
        const auto result = KorvathClipTagger::tagAll({}, {}, nullptr, defaults, library);
        if (!result || result->skipped != clips) state.SkipWithError("the pass did something");
    }
    state.counters["per_clip"] = benchmark::Counter(static_cast<double>(clips),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaggerPassWithNothingToDo)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PopScore(benchmark::State& state) {
    bench::BenchFolder folder("pop-score");
    constexpr int rate = 44100;
    std::vector<float> samples(4 * rate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A quiet room with a pop 0.35 s in.
        samples[i] = 0.001f * static_cast<float>(static_cast<int>(i * 7919 % 200) - 100) / 100.0f;
        if (i >= static_cast<std::size_t>(0.34 * rate) && i < static_cast<std::size_t>(0.36 * rate)) {
            samples[i] += i % 2 == 0 ? 0.4f : -0.4f;
        }
    }
    const fs::path clip = folder.path / "clip.flac";
    if (!AudioFile::write(clip, samples, rate, 1, AudioFile::Format::flac24)) {
        state.SkipWithError("cannot write the clip");
        return;
    }
    const auto model = loadBundled(RoviroModelChoice::standard);
    if (!model || !*model) {
        state.SkipWithError("no standard model");
        return;
    }
    const auto& labels = (*model)->labels();
    const auto pop = static_cast<std::size_t>(std::find(labels.begin(), labels.end(), "pop") - labels.begin());
    for (auto _ : state) benchmark::DoNotOptimize(KorvathClipTagger::popScore(clip, **model, pop));
}
BENCHMARK(BM_PopScore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
