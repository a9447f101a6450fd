// Speed of the template pop and hiss recognisers over 10 minutes of 44.1 kHz audio fed in 10 ms
// blocks (441 samples), as the clip pipeline feeds them: a repeating mix of clicks, hiss-band
// noise, tones and near silence. The counter "rtf" is the real-time factor on one core (goal:
// under 0.005 for each recogniser). The analysis run measures `analyze` over one 10-minute block.
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/KorvathPopDetector.h"

namespace burlix {
namespace {

constexpr double kRate = 44100.0;
constexpr std::size_t kBlock = 441;
constexpr double kSeconds = 600;

const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        std::mt19937 engine(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> out(static_cast<std::size_t>(kSeconds * kRate));
        double smoothed = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double phase = std::fmod(t, 2.0);  // a 2 s pattern
            const float noise = normal(engine);
            double value = 0.0005 * noise;  // room
            if (phase < 0.01) value += 0.3 * noise * std::exp(-phase / 0.002);                    // click
            if (phase >= 0.3 && phase < 0.9) value += 0.05 * (noise - smoothed);                   // hiss-ish
            if (phase >= 1.0 && phase < 1.5) value += 0.1 * std::sin(2 * std::numbers::pi * 440 * t);  // tone
            smoothed = 0.7 * smoothed + 0.3 * noise;
            out[i] = static_cast<float>(value);
        }
        return out;
    }();
    return samples;
}

template <typename Recogniser>
void feedAll(benchmark::State& state) {
    const auto& samples = tenMinutes();
    double busySeconds = 0;
    std::size_t results = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        Recogniser recogniser;
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            const std::size_t count = std::min(kBlock, samples.size() - at);
            results += recogniser.process(std::span<const float>(samples).subspan(at, count)).size();
        }
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    benchmark::DoNotOptimize(results);
    state.counters["rtf"] = busySeconds / (static_cast<double>(state.iterations()) * kSeconds);
}

void BM_KorvathPopTenMinutes(benchmark::State& state) { feedAll<KorvathPopDetector>(state); }
BENCHMARK(BM_KorvathPopTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KorvathHissTenMinutes(benchmark::State& state) { feedAll<KorvathHissDetector>(state); }
BENCHMARK(BM_KorvathHissTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KorvathPopAnalyzeTenMinutes(benchmark::State& state) {
    const auto& samples = tenMinutes();
    double busySeconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        KorvathPopDetector detector;
        benchmark::DoNotOptimize(detector.analyze(samples).size());
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["rtf"] = busySeconds / (static_cast<double>(state.iterations()) * kSeconds);
}
BENCHMARK(BM_KorvathPopAnalyzeTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace burlix
