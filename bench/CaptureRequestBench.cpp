// Speed of the template processing worker's two hot paths, run on a manual executor so that
// each figure is the work on the worker queue itself:
// - `captureRequest`: a capture request with the longest lookback (8 s) cut from a full rolling
//   buffer (goal: under 500 µs). The request is a harvest sample, which the spool never writes,
//   so the figure holds no disk work; it is taken out of the pipeline again between iterations.
// - `processBuffer`: one 10 ms buffer of 48 kHz microphone audio through the worker with both
//   template recognisers off: the CPU ledger's scope, resampling and the rolling buffer
//   (goal: under 50 µs).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace {

constexpr double kInputRate = 48'000;
constexpr std::size_t kBlock = 480;

struct Bench {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> saves = std::make_shared<ManualExecutor>(clock);
    RecorderActivity recorder;
    std::shared_ptr<PopProcessingWorker> worker;
    std::vector<float> block = std::vector<float>(kBlock);
    double time = 1000;

    Bench() {
        PopProcessingWorker::Environment environment;
        environment.queueTarget = queue;
        environment.saveExecutor = saves;
        environment.clock = clock.get();
        environment.recorder = &recorder;
        environment.save = [](PopAudioPipeline::PendingCapture) {};
        environment.isEcho = [](const std::string&, double) { return false; };
        worker = PopProcessingWorker::make(std::move(environment));
        PopProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = kInputRate;
        configuration.nativeDetectionEnabled = false;
        configuration.hissDetectionEnabled = false;
        configuration.recordingsRoot = std::filesystem::temp_directory_path() / "burlix-bench-clips";
        worker->configure(std::move(configuration));
        std::mt19937 engine(5);
        std::normal_distribution<float> normal(0.0f, 0.01f);
        for (float& sample : block) sample = normal(engine);
    }

    void feed(double seconds) {
        for (double fed = 0; fed < seconds; fed += 0.01) {
            time += 0.01;
            worker->process(block, time);
        }
        queue->runUntilIdle();
    }
};

void captureRequest(benchmark::State& state) {
    Bench bench;
    bench.feed(9);
    HarvestInfo harvest;
    harvest.recorder = "background";
    for (auto _ : state) {
        PopProcessingWorker::CaptureRequest request;
        request.triggerUptime = bench.time - 8;
        request.harvest = harvest;
        bench.worker->capture(std::move(request));
        bench.queue->runUntilIdle();
        state.PauseTiming();
        bench.worker->pipeline()->waitingCaptures.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(captureRequest)->Unit(benchmark::kMicrosecond);

void processBuffer(benchmark::State& state) {
    Bench bench;
    bench.feed(9);
    for (auto _ : state) {
        bench.time += 0.01;
        bench.worker->process(bench.block, bench.time);
        bench.queue->runUntilIdle();
    }
}
BENCHMARK(processBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
