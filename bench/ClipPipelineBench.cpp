// Speed of the clip pipeline's intake: 2 minutes of 48 kHz microphone audio in 10 ms blocks
// (480 samples) through `PopAudioPipeline::process`: resampling to 44.1 kHz, the rolling buffer
// and both template recognisers, with one pending capture collecting post-trigger audio at a
// time (harvest captures, so the spool's disk writes stay out of the figure). The counter "rtf"
// is the real-time factor on one core (goal: under 0.01).
//
// Speed of saving: a spooled capture of 1.25 s (and 4 s) of 44.1 kHz audio around a pop saved as
// a clip in a fresh folder: analysis, hash, FLAC, comments, tag, sidecar, link and the spool's
// record. Syncs to the disk are left out of the figure (they cost what the disk costs); goal for
// 1.25 s: under 25 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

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

void save(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) / 100;
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("burlix-bench-save-" + Uuid::random().uuidString());
    std::filesystem::create_directories(root);
    const SystemCallOverride noSyncs(bench::skipSyncs);
    PopAudioPipeline::Configuration configuration;
    configuration.clipsRoot = root;
    configuration.save = [](PopAudioPipeline::PendingCapture) {};
    PopAudioPipeline pipeline(configuration);
    PopAudioPipeline::SaveContext context;
    context.clipsRoot = root;
    context.inputSampleRate = kInputRate;

    std::mt19937 engine(5);
    std::normal_distribution<float> normal(0.0f, 0.001f);
    PopAudioPipeline::PendingCapture capture;
    capture.source = PopEventSource::roviro;
    capture.detectedAt = std::chrono::system_clock::now();
    capture.triggerSampleOffset = 15'434;
    capture.samples.resize(static_cast<std::size_t>(seconds * 44'100));
    for (std::size_t i = 0; i < capture.samples.size(); ++i) {
        const auto after = static_cast<double>(i) - 15'434.0;
        capture.samples[i] = normal(engine) + (after >= 0 && after < 441 ? 0.3f * std::exp(static_cast<float>(-after / 88)) : 0.0f);
    }
    for (auto _ : state) {
        state.PauseTiming();
        capture.spoolID = Uuid::random();
        capture.detectionID = capture.spoolID;
        pipeline.checkpoint(capture);
        CaptureSpool::checkpoint();
        state.ResumeTiming();
        auto saved = PopAudioPipeline::save(capture, context);
        if (!saved) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(saved);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(save)->Arg(125)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace burlix
