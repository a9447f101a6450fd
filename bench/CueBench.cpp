// Speed of the cues at the pointer and of the speech power meter: sampling the busiest ripple
// at one moment (goal under 5 µs), painting a 112-point cue frame (goal under 0.5 ms) and the
// 220-point template ripple of a loud pop (goal under 1 ms) offscreen, and one meter update
// with a full minute of windows behind it (goal under 2 µs). The held-sound cue's cost per frame
// on a private X display, with no compositor, with one that only announced itself and with a
// real one, for the program, for the server and for the compositor.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include "Burlix/controller/SpeechPowerMeterState.h"
#include "Burlix/ui/HeldSoundOverlay.h"
#include "Burlix/ui/cues/CueCanvas.h"
#include "Burlix/views/PopRippleScene.h"
#include "bench/BenchController.h"
#include "tests/support/XvfbDesktop.h"
#include "tests/support/XvfbDisplay.h"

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

// CPU seconds (user and system) that process `pid` has used so far.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int index = 3; index < 14 && fields >> field; ++index) {
    }
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

// Lets Qt run its event loop for `seconds`.
void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The held-sound cue of a hum, as a breathing halo (orbit:0) and as orbiting dots (orbit:1), on a
// private Xvfb with no compositor (compositor:0), with one that only announced itself
// (compositor:1: the program draws as under a compositor, and nothing else does) and with a real
// one, xcompmgr, that draws every window again through the Composite extension (compositor:2):
// each iteration lets the event loop run for one frame of the cue's motion (1/30 s), so the CPU
// column is what a frame costs the program, all threads counted; "serverMs" is the X server's CPU
// a frame. The cue runs for three seconds first: longer than any of its motions takes to come round.
void BM_HeldCueFrameOnXvfb(benchmark::State& state) {
    const std::int64_t composited = state.range(0);
    const HeldSoundCueStyle style = state.range(1) == 0 ? HeldSoundCueStyle::halo : HeldSoundCueStyle::orbit;
    test::XvfbDisplay display;
    if (!display.started()) {
        state.SkipWithError(display.problem().c_str());
        return;
    }
    std::optional<test::XTestWindow> announced;
    std::optional<test::XvfbCompositor> compositor;
    if (composited == 1) {
        announced.emplace(display.name(), 1, 1);
        announced->ownSelection("_NET_WM_CM_S0");
    } else if (composited == 2) {
        compositor.emplace(display);
        if (!compositor->started()) {
            state.SkipWithError(compositor->problem().c_str());
            return;
        }
    }
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    // The cue's lifetime runs on the main actor: one that never runs keeps it shown.
    MainActor::install(std::make_shared<ManualExecutor>());
    {
        HeldSoundOverlay overlay;
        overlay.reduceMotion = [] { return false; };
        overlay.update(RoviroSound::hum, style, 3600, QPoint(200, 200));
        runFor(3);
        const double serverBefore = cpuSecondsOf(display.pid());
        const double compositorBefore = compositor ? cpuSecondsOf(compositor->pid()) : 0;
        for (auto _ : state) runFor(HeldSoundOverlay::followInterval);
        state.counters["serverMs"] = (cpuSecondsOf(display.pid()) - serverBefore) * 1000 / double(state.iterations());
        if (compositor) {
            state.counters["compositorMs"] =
                (cpuSecondsOf(compositor->pid()) - compositorBefore) * 1000 / double(state.iterations());
        }
    }
    MainActor::install(nullptr);
}
BENCHMARK(BM_HeldCueFrameOnXvfb)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"compositor", "orbit"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150);

}  // namespace
}  // namespace burlix
