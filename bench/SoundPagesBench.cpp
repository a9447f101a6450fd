// Speed of the sound pages: the "Blocks" summary over 20 sounds (goal under 50 µs), and a sound
// page with many blocker candidates refreshing after one publication of the sound settings
// (goal under 1 ms), offscreen.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <QApplication>

#include "Burlix/ui/sounds/RoviroSoundContentView.h"
#include "Burlix/views/BlockerPageModel.h"
#include "Platform/Dispatch.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

void BM_BlockedSummaryOver20Sounds(benchmark::State& state) {
    BlockerPageModel::SummaryInputs inputs;
    inputs.speechGate = SpeechGate::model;
    inputs.cluckRecognizing = true;
    for (int index = 0; index < 20; ++index) {
        const RoviroSound sound("sound_" + std::to_string(index));
        RoviroSoundSettings settings;
        settings.blockedBy = RoviroSoundSet{RoviroSound::speech, RoviroSound::background};
        settings.blockDurationSeconds = 0.015f * float(index);
        if (index % 3 == 0) settings.speechGate = "silero";
        inputs.sounds.push_back({sound, settings, index % 4 != 0});
    }
    for (auto _ : state) benchmark::DoNotOptimize(BlockerPageModel::blockedSummary(RoviroSound::speech, inputs));
}
BENCHMARK(BM_BlockedSummaryOver20Sounds)->Unit(benchmark::kMicrosecond);

// The page on a headless controller, each iteration one publication and the turn that follows.
void measurePageRefresh(benchmark::State& state, ManualExecutor& main) {
    bench::BenchController host;
    // The largest shipped model: 14 blocker candidates beside the page's sound.
    host.controller->roviroModel.set(RoviroModelChoice::experimental);
    RoviroSoundContentView page(host.controller, RoviroSound::horseCall);
    page.resize(720, 1400);
    page.show();
    QApplication::processEvents();
    float block = 0;
    for (auto _ : state) {
        RoviroSoundSettings settings = host.controller->settingsFor(RoviroSound::horseCall);
        block = block > 1 ? 0 : block + 0.015f;
        settings.blockDurationSeconds = block;
        host.controller->setRoviroSoundSettings(settings, RoviroSound::horseCall, false);
        main.runUntilIdle();
        QApplication::processEvents();  // the one refresh of the turn
    }
    state.counters["refreshes"] = page.refreshes();
}

void BM_SoundPageRefreshAfterAPublication(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    measurePageRefresh(state, *main);
    main->runUntilIdle();
    MainActor::install(nullptr);
}
BENCHMARK(BM_SoundPageRefreshAfterAPublication)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
