// The speech veto's cost for one lone horse call: `judge` of a 1.65 s clip (0.35 s before the
// call, 1.3 s after it, as an extended clip is) scored in eight phases with the standard model.
// It runs on the journal's queue for every lone call, so it must not hold the queue long.
//
// Goal: under 80 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "Burlix/clips/HorseSingleSpeech.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void BM_JudgeLoneCall(benchmark::State& state) {
    bench::BenchFolder folder("horse-single");
    constexpr int rate = 44'100;
    // A quiet room, then a lip trill of 0.3 s from 0.35 s in.
    std::vector<float> samples(static_cast<std::size_t>(1.65 * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        samples[i] = 0.002f * static_cast<float>(static_cast<int>(i * 7919 % 200) - 100) / 100.0f;
        if (t >= 0.35 && t < 0.65) {
            samples[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 30 * t)));
        }
    }
    const fs::path clip = folder.path / "12.00.00pm horse call.flac";
    if (!FLACWriter::writeMono(samples, rate, clip)) {
        state.SkipWithError("cannot write the clip");
        return;
    }
    const auto loaded = loadBundled(RoviroModelChoice::standard);
    if (!loaded || !*loaded) {
        state.SkipWithError("no standard model");
        return;
    }
    const std::shared_ptr<const RoviroModel> model = *loaded;
    for (auto _ : state) {
        const auto verdict = HorseSingleSpeech::judge(clip, model);
        if (!verdict) state.SkipWithError("no verdict");
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_JudgeLoneCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
