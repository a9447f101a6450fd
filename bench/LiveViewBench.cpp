// Speed of the Live sounds page, offscreen: one redraw of the monitor with fourteen lanes of six
// seconds' history at 900 × 560 (the model recomputed and what changed painted; goal under
// 2 ms), and counting a warehouse day folder of 1,000 clips (goal under 20 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include <QApplication>

#include "Burlix/clips/HarvestCount.h"
#include "Burlix/ui/live/RoviroLiveView.h"
#include "Platform/Text.h"
#include "bench/BenchController.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

void BM_LiveMonitorRedraw14Lanes(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    bench::BenchController host;
    const std::vector<RoviroSound> sounds{RoviroSound::pop,     RoviroSound::cluck,     RoviroSound::hiss,
                                          RoviroSound::hum,     RoviroSound::shush,     RoviroSound::horseCall,
                                          RoviroSound::rollingR, RoviroSound::gulp,     RoviroSound::guttural,
                                          RoviroSound::zzh,     RoviroSound::bell,      RoviroSound::speech,
                                          RoviroSound::background};
    RoviroLiveState& live = host.controller->liveSounds;
    const double now = 1000;
    std::int64_t index = 0;
    for (double t = now - 7; t <= now - 0.05; t += 0.105, index += 7) {
        RoviroLiveFrame frame;
        frame.frameIndex = index;
        frame.power = 600;
        frame.winner = "cluck";
        for (std::size_t s = 0; s < sounds.size(); ++s) {
            const float value = float(0.5 + 0.5 * std::sin(t * (0.7 + 0.23 * double(s)) + double(s)));
            frame.probabilities.insert_or_assign(sounds[s], value);
            frame.thresholds.insert_or_assign(sounds[s], RoviroLiveThreshold{0.6f, 20});
            if (value >= 0.6f) {
                frame.matching.insert(sounds[s]);
                frame.lastMatchFrames.insert_or_assign(sounds[s], index);
            }
        }
        live.update(frame, t);
        if (index % 70 == 0) live.recordDetection(sounds[std::size_t(index / 70) % 11], t, RoviroLiveDetection::Outcome::recognized);
    }

    // A redraw as the page's clock makes it: the model recomputed at a later moment, then what
    // changed painted into the window's backing store.
    double shownAt = now;
    RoviroLiveView::Options options;
    options.now = [&shownAt] { return shownAt; };
    options.toggles.defaults = &host.standard;
    RoviroLiveView view(host.controller, options);
    view.setSounds(sounds);
    view.resize(900, 560);
    view.show();
    QCoreApplication::processEvents();
    int tick = 0;
    for (auto _ : state) {
        shownAt = now + 0.033 * double(tick++ % 10);
        view.refresh();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_LiveMonitorRedraw14Lanes)->Unit(benchmark::kMicrosecond);

void BM_HarvestCountOfADayFolderWith1000Clips(benchmark::State& state) {
    bench::BenchFolder folder("harvest-count");
    const std::filesystem::path clips = folder.path / "Roviro Clips";
    const Clock::Date now = std::chrono::system_clock::now();
    const std::filesystem::path day = folder.path / "Roviro Warehouse" / text::dayString(now) / "Background";
    std::filesystem::create_directories(day);
    for (int i = 0; i < 1000; ++i) std::ofstream(day / ("sample " + std::to_string(i) + ".flac")) << "fLaC";
    for (auto _ : state) {
        const HarvestCount count = Harvest::count(ClipHarvest::background, clips, now);
        benchmark::DoNotOptimize(count.today);
    }
}
BENCHMARK(BM_HarvestCountOfADayFolderWith1000Clips)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
