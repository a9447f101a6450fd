// The echo guard's costs: a quiet output chunk (resampling and the tail only), loud output
// recognised with the standard model (as a real-time factor), and a question asked while the
// guard is inactive.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Burlix/audio/OutputReferenceProcessor.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

constexpr double outputRate = 48000;
constexpr std::size_t chunkFrames = 480;  // 10 ms, as the tap delivers

std::shared_ptr<const RoviroModel> standardModel() {
    static std::shared_ptr<const RoviroModel> model = [] {
        auto loaded = loadBundled(RoviroModelChoice::standard);
        return loaded ? std::shared_ptr<const RoviroModel>(*loaded) : nullptr;
    }();
    return model;
}

void BM_QuietOutputChunk(benchmark::State& state) {
    const auto model = standardModel();
    if (!model) return state.SkipWithError("the standard model did not load");
    OutputReferenceProcessor processor(model, RoviroModelChoice::standard, outputRate);
    const std::vector<float> silence(chunkFrames, 0.0f);
    double end = 1000;
    for (int i = 0; i < 100; ++i) processor.process(silence, end += 0.01, -INFINITY, -80);  // into skipping
    for (auto _ : state) {
        benchmark::DoNotOptimize(processor.process(silence, end += 0.01, -INFINITY, -80));
    }
}
BENCHMARK(BM_QuietOutputChunk);

void BM_LoudOutputRecognised(benchmark::State& state) {
    const auto model = standardModel();
    if (!model) return state.SkipWithError("the standard model did not load");
    OutputReferenceProcessor processor(model, RoviroModelChoice::standard, outputRate);
    std::mt19937 engine(9);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> loud(chunkFrames * 100);
    for (auto& sample : loud) sample = normal(engine);
    double end = 1000;
    std::size_t offset = 0;
    for (auto _ : state) {
        const std::span<const float> chunk(loud.data() + offset, chunkFrames);
        offset = (offset + chunkFrames) % loud.size();
        benchmark::DoNotOptimize(processor.process(chunk, end += 0.01, -14, -80));
    }
    // Seconds of work per second of output audio.
    state.counters["realTimeFactor"] = benchmark::Counter(double(state.iterations()) * 0.01,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoudOutputRecognised);

void BM_IgnoreWhileInactive(benchmark::State& state) {
    UserDefaults defaults;
    SystemOutputEcho::Environment environment;
    environment.defaults = &defaults;
    SystemOutputEcho echo(OutputEchoMatcher{}, false, false, 0, std::move(environment));
    const std::string label = "pop";
    double at = 1000;
    for (auto _ : state) benchmark::DoNotOptimize(echo.ignore(label, at += 0.001));
}
BENCHMARK(BM_IgnoreWhileInactive);

}  // namespace
}  // namespace burlix
