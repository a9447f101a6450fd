// Speed of the cues at the pointer and of the speech power meter: sampling the busiest ripple
// at one moment (goal under 5 µs), painting a 112-point cue frame (goal under 0.5 ms) and the
// 220-point template ripple of a loud pop (goal under 1 ms) offscreen, and one meter update
// with a full minute of windows behind it (goal under 2 µs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Burlix/controller/SpeechPowerMeterState.h"
#include "Burlix/ui/cues/CueCanvas.h"
#include "Burlix/views/PopRippleScene.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

// The template recogniser's ripple of a loud pop with a poor match: three layers, jagged rings.
CueScene loudNativeRipple(double side) {
    const PopVisualizationDynamics dynamics(PopVisualizationSignal{-10, 8});
    return PopRippleScene::build(PopEventSource::native, side, {180, 1, 1}, dynamics, false);
}

void BM_SampleBusiestRipple(benchmark::State& state) {
    const CueScene scene = loudNativeRipple(220);
    double t = 0;
    for (auto _ : state) {
        t = t > 0.6 ? 0 : t + 0.0167;
        benchmark::DoNotOptimize(scene.sample(t));
    }
}
BENCHMARK(BM_SampleBusiestRipple);

// One frame of a canvas, mid-animation, into a transparent image of its size.
void paintFrames(benchmark::State& state, CueScene scene) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    CueCanvas canvas(std::move(scene));
    canvas.freezeAt(0.12);
    QImage image(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        canvas.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_PaintCueFrame112(benchmark::State& state) {
    paintFrames(state, PopRippleScene::build(PopEventSource::roviro, PopRippleScene::cursorCueSide, {}, {}, false));
}
BENCHMARK(BM_PaintCueFrame112)->Unit(benchmark::kMicrosecond);

void BM_PaintNativeRipple220(benchmark::State& state) { paintFrames(state, loudNativeRipple(220)); }
BENCHMARK(BM_PaintNativeRipple220)->Unit(benchmark::kMicrosecond);

void BM_MeterUpdateWithAFullMinute(benchmark::State& state) {
    bench::BenchController host;
    SpeechPowerMeterState meter(host.publications);
    RoviroLiveFrame frame;
    double at = 1000;
    // A minute of live frames (one every 0.105 s), every third one speech.
    int index = 0;
    const auto next = [&] {
        frame.power = 20.0f + float(index % 97) * 7;
        frame.probabilities.insert_or_assign(RoviroSound::speech, index % 3 == 0 ? 0.9f : 0.1f);
        ++index;
        at += 0.105;
    };
    for (int i = 0; i < 572; ++i) {
        next();
        meter.update(frame, at, 0.5f);
    }
    for (auto _ : state) {
        next();
        meter.update(frame, at, 0.5f);
    }
    state.counters["samples"] = double(meter.stats().speech.size() + meter.stats().room.size());
}
BENCHMARK(BM_MeterUpdateWithAFullMinute);

}  // namespace
}  // namespace burlix
