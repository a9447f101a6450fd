// Speed of the clip pipeline's intake: 2 minutes of 48 kHz microphone audio in 10 ms blocks
// (480 samples) through `PopAudioPipeline::process`: resampling to 44.1 kHz, the rolling buffer
// and both template recognisers, with one pending capture collecting post-trigger audio at a
// time (harvest captures, so the spool's disk writes stay out of the figure). The counter "rtf"
// is the real-time factor on one core (goal: under 0.01).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Burlix/clips/PopAudioPipeline.h"

namespace burlix {
namespace {

constexpr double kInputRate = 48'000;
constexpr std::size_t kBlock = 480;
constexpr double kSeconds = 120;

const std::vector<float>& microphone() {
    static const std::vector<float> samples = [] {
        std::mt19937 engine(3);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> out(static_cast<std::size_t>(kSeconds * kInputRate));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kInputRate;
            const double phase = std::fmod(t, 2.0);
            double value = 0.0005 * normal(engine);
            if (phase < 0.01) value += 0.3 * normal(engine) * std::exp(-phase / 0.002);
            if (phase >= 0.3 && phase < 0.9) value += 0.03 * normal(engine);
            if (phase >= 1.0 && phase < 1.5) value += 0.1 * std::sin(2 * std::numbers::pi * 440 * t);
            out[i] = static_cast<float>(value);
        }
        return out;
    }();
    return samples;
}

void intake(benchmark::State& state) {
    const auto& samples = microphone();
    double busySeconds = 0;
    std::size_t detections = 0;
    for (auto _ : state) {
        PopAudioPipeline::Configuration configuration;
        configuration.inputSampleRate = kInputRate;
        configuration.clipsRoot = std::filesystem::temp_directory_path() / "burlix-bench-clips";
        configuration.save = [](PopAudioPipeline::PendingCapture) {};
        PopAudioPipeline pipeline(std::move(configuration));
        pipeline.onDetection = [&](const PopDetection&) { ++detections; };
        double time = 1000;
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            const std::size_t count = std::min(kBlock, samples.size() - at);
            if (pipeline.pendingCaptures.empty()) {
                PopAudioPipeline::PendingCapture capture;
                capture.harvest = HarvestInfo{};
                capture.remainingPostSamples = 19'845;
                pipeline.pendingCaptures.push_back(std::move(capture));
            }
            time += static_cast<double>(count) / kInputRate;
            pipeline.process(std::span<const float>(samples).subspan(at, count), time);
        }
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    benchmark::DoNotOptimize(detections);
    state.counters["rtf"] = busySeconds / (static_cast<double>(state.iterations()) * kSeconds);
}
BENCHMARK(intake)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
