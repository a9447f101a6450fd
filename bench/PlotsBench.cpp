// Speed of the plots, offscreen: drawing the recognition plot of a continuous sound with 180
// samples (goal under 2 ms), and one hover search over those samples (goal under 20 µs).
#include <benchmark/benchmark.h>

#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Burlix/ui/plots/CluckRecognitionPlot.h"
#include "Burlix/views/RecognitionPlotModel.h"

namespace burlix {
namespace {

// 180 samples of a held sound: accepted starts, ongoing samples and rejected candidates.
std::vector<CluckRecognition> fullWindow() {
    std::vector<CluckRecognition> samples;
    for (int index = 0; index < 180; ++index) {
        CluckRecognition sample;
        sample.id = index + 1;
        sample.confidence = 0.6f + 0.4f * float((index * 37) % 101) / 101.0f;
        sample.power = 20 + 280 * float((index * 53) % 97) / 97.0f;
        sample.detectedAt = index * 0.1;
        if (index % 3 == 1) sample.isOngoing = true;
        if (index % 3 == 2) sample.rejectionReasons = CluckRejectionReasons(std::uint8_t(1u << (index % 8)));
        if (index % 3 == 0) sample.cluckNumber = index / 3 + 1;
        samples.push_back(sample);
    }
    return samples;
}

void BM_RecognitionPlotDrawing180Samples(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    CluckRecognitionPlot plot(RoviroSound::hum, {});
    plot.setInputs(fullWindow(), 0.8f, 120, true);
    plot.resize(640, 420);
    plot.ensurePolished();
    plot.show();
    QCoreApplication::processEvents();
    QImage image(plot.chart()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        plot.chart()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_RecognitionPlotDrawing180Samples)->Unit(benchmark::kMicrosecond);

void BM_HoverSearch180Samples(benchmark::State& state) {
    RecognitionPlotModel model(RoviroSound::hum);
    model.update(fullWindow(), 0.8f, 120, true);
    const PlotRect area{40, 10, 560, 300};
    double x = area.x;
    for (auto _ : state) {
        // A pointer sweeping the plot, so that the hovered sample keeps changing.
        x = x >= area.x + area.width ? area.x : x + 7;
        benchmark::DoNotOptimize(model.hover(PlotPoint{x, area.y + 150}, area));
    }
}
BENCHMARK(BM_HoverSearch180Samples);

}  // namespace
}  // namespace burlix
