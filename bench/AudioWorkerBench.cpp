// The microphone's road into the native recogniser: the cost of handing one 512-sample buffer to
// the mailbox on the audio thread (goal: under 1 µs), and the native worker over 10 minutes of
// 48 kHz audio with the standard model and one live compound, fed in 512-sample buffers and
// drained as it goes (counter "rtf", the real-time factor on one core; goal: under 0.01).
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Burlix/audio/NativeRoviroAudioMailbox.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "BurlixCore/library/BundledRoviroModel.h"

namespace burlix {
namespace {

constexpr std::size_t kBuffer = 512;
constexpr double kRate = 48000;

void BM_MailboxEnqueue512(benchmark::State& state) {
    NativeRoviroAudioMailbox mailbox(NativeRoviroAudioMailbox::boundFor(kRate), true);
    const std::vector<float> buffer(kBuffer, 0.25f);
    double clock = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        clock += double(kBuffer) / kRate;
        benchmark::DoNotOptimize(mailbox.enqueue(buffer, clock));
        // A worker keeping up: every few buffers one batch is taken.
        if (++count % 4 == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(mailbox.takeBatch());
            mailbox.finishDraining();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_MailboxEnqueue512);

// Ten minutes at 48 kHz: quiet room noise with a pop-like click and a tone every two seconds.
std::vector<float> tenMinutes() {
    const auto samples = static_cast<std::size_t>(600 * kRate);
    std::vector<float> audio(samples);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    for (auto& sample : audio) sample = noise(generator);
    for (std::size_t start = 0; start + 2 * std::size_t(kRate) <= samples; start += 2 * std::size_t(kRate)) {
        for (std::size_t i = 0; i < 480; ++i) {
            audio[start + 10000 + i] += 0.5f * std::exp(-float(i) / 60.0f) * (i % 2 == 0 ? 1.0f : -1.0f);
        }
        for (std::size_t i = 0; i < 9600; ++i) {
            audio[start + 40000 + i] += 0.1f * float(std::sin(2 * std::numbers::pi * 600 * double(i) / kRate));
        }
    }
    return audio;
}

void BM_WorkerTenMinutes48k(benchmark::State& state) {
    const auto audio = tenMinutes();
    double busySeconds = 0;
    std::size_t detections = 0;
    for (auto _ : state) {
        auto executor = std::make_shared<ManualExecutor>();
        NativeRoviroProcessingWorker worker(CPULedger::liveRecognizer, executor, executor->fakeClock());
        NativeRoviroProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = kRate;
        configuration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
        configuration.callbacks.onDetection = [&](const RoviroDetection&, double, RoviroModelChoice) { ++detections; };
        configuration.callbacks.onStatus = [](const NativeRoviroWorkerStatus&, RoviroModelChoice) {};
        worker.configure(configuration);
        ShadowCompositeConfiguration compound;
        compound.definition.name = "pop_cluck";
        compound.definition.components = {"pop", "cluck"};
        compound.definition.pairWindowMs = {100, 400};
        compound.components = {{"pop", {0.8f, 20, 2, 45, 120}}, {"cluck", {0.8f, 20, 2, 45, 120}}};
        worker.setLiveCompounds({compound}, Uuid::random(), [](const auto&, const auto&, const Uuid&) {}, nullptr);
        executor->runUntilIdle();
        const auto started = std::chrono::steady_clock::now();
        double clock = 1000;
        for (std::size_t start = 0; start + kBuffer <= audio.size(); start += kBuffer) {
            clock += double(kBuffer) / kRate;
            worker.process(std::vector<float>(audio.begin() + std::ptrdiff_t(start),
                                              audio.begin() + std::ptrdiff_t(start + kBuffer)),
                           clock);
            executor->runUntilIdle();
        }
        busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        worker.stop();
    }
    state.counters["rtf"] = busySeconds / (double(state.iterations()) * 600);
    state.counters["detections"] = double(detections) / double(state.iterations());
}
BENCHMARK(BM_WorkerTenMinutes48k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace burlix
