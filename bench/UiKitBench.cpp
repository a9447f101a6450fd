// Speed of the window kit's models and rows: one append to a sound's plot history holding 180
// samples (goal under 20 µs), one live-monitor frame with 17 sounds (goal under 5 µs), and
// refreshing every settings section of the horse call after one publication of the settings
// (goal under 2 ms), offscreen.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <QApplication>

#include "Burlix/controller/CluckHistory.h"
#include "Burlix/controller/RoviroLiveState.h"
#include "Burlix/settings/SettingDescriptor.h"
#include "Burlix/ui/SettingsRows.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

void BM_HistoryAppendAtCapacity(benchmark::State& state) {
    bench::BenchController host;
    CluckHistory history(host.publications);
    // 60 samples of each outcome class: every further append drops one of its class.
    double at = 0;
    for (int i = 0; i < 60; ++i) {
        history.append(0.9f, 100, at += 0.1, {}, i + 1, false);
        history.append(0.6f, 40, at += 0.1, CluckRejectionReasons::power, std::nullopt, false);
        history.append(0.7f, 60, at += 0.1, {}, std::nullopt, true);
    }
    for (auto _ : state) {
        history.append(0.6f, 40, at += 0.1, CluckRejectionReasons::power, std::nullopt, false);
        benchmark::DoNotOptimize(history.recognitions->size());
    }
}
BENCHMARK(BM_HistoryAppendAtCapacity);

void BM_LiveStateFrameWith17Sounds(benchmark::State& state) {
    bench::BenchController host;
    RoviroLiveState live(host.publications);
    RoviroLiveFrame frame;
    frame.power = 40;
    float value = 0.05f;
    for (const RoviroSound& sound : RoviroSound::builtIn()) {
        frame.probabilities.insert_or_assign(sound, value);
        frame.peakProbabilities.insert_or_assign(sound, value + 0.1f);
        frame.lastMatchFrames.insert_or_assign(sound, 3);
        value += 0.05f;
    }
    frame.matching.insert(RoviroSound::hum);
    double at = 0;
    for (int i = 0; i < 100; ++i) live.update(frame, at += 0.105);  // a full window, as the monitor keeps it
    for (auto _ : state) {
        ++frame.frameIndex;
        live.update(frame, at += 0.105);
    }
}
BENCHMARK(BM_LiveStateFrameWith17Sounds);

void BM_HorseCallSectionsAfterOnePublication(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    bench::BenchController host;
    std::vector<std::unique_ptr<SettingsSection>> sections;
    for (SettingDescriptor::Section section : allSections()) {
        sections.push_back(std::make_unique<SettingsSection>("Section", host.controller, RoviroSound::horseCall, section));
    }
    auto settings = *host.controller->roviroSoundSettings;
    for (auto _ : state) {
        host.controller->roviroSoundSettings.set(settings);
        QCoreApplication::processEvents();  // one refresh of every section
    }
    sections.clear();
}
BENCHMARK(BM_HorseCallSectionsAfterOnePublication)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
