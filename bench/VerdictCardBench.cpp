// Speed of the catch-up card: painting the front card with its texts, buttons and a 64-bar
// waveform into an image of its size (goal under 1 ms), and the waveform's peaks of a 10 s clip
// at 48 kHz read from its FLAC file in blocks (goal under 5 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include <QApplication>
#include <QImage>

#include "bench/BenchFolder.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/ui/stack/VerdictCardView.h"
#include "Platform/AudioFile.h"

namespace burlix {
namespace {

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

// A cluck's card waiting for its verdict, twelve seconds old, and the waveform of its clip.
struct CluckCard {
    CluckCard() {
        CatchUpStackItem::Item item;
        item.sound = "cluck";
        item.detectedAt = *dateFromUnixSeconds(kNoon);
        item.model = "standard";
        item.confidence = 0.93f;
        item.buttons = {DetectionVerdict::falsePositive, DetectionVerdict::unsure, DetectionVerdict::truePositive};
        item.note = "shadow says no";
        for (int index = 0; index < 64; ++index) peaks.push_back(float(0.2 + 0.8 * std::abs(std::sin(index / 5.0))));
        card.now = [] { return *dateFromUnixSeconds(kNoon + 12); };
        card.showItem(item, 3);
    }
    std::vector<float> peaks;
    VerdictCardView card;
};

void BM_PaintVerdictCard(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    CluckCard cluck;
    VerdictCardView& card = cluck.card;
    const std::vector<float>& peaks = cluck.peaks;
    card.setPeaks(peaks, 0.4);
    card.resize(300, 144);
    card.ensurePolished();
    QImage image(card.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_PaintVerdictCard)->Unit(benchmark::kMicrosecond);

// A clip's waveform arriving on a card already on screen (the window's own repaint, with its
// trigger's mark moving): the player's strip is painted, not the whole face.
void BM_WaveformArrivesOnAShownCard(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    CluckCard cluck;
    VerdictCardView& card = cluck.card;
    const std::vector<float>& peaks = cluck.peaks;
    card.resize(300, 144);
    card.show();
    QApplication::processEvents();
    bool later = false;
    for (auto _ : state) {
        card.setPeaks(peaks, later ? 0.5 : 0.4);
        later = !later;
        QApplication::processEvents();
    }
}
BENCHMARK(BM_WaveformArrivesOnAShownCard)->Unit(benchmark::kMicrosecond);

void BM_PeaksOfTenSecondsAt48kHz(benchmark::State& state) {
    bench::BenchFolder folder("verdict-card");
    const auto clip = folder.path / "clip.flac";
    std::vector<float> tone(480'000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(double(i) * 0.05)) * float(i % 9'600) / 9'600;
    if (!AudioFile::write(clip, tone, 48'000, 1, AudioFile::Format::flac24)) {
        state.SkipWithError("cannot write the clip");
        return;
    }
    for (auto _ : state) {
        auto peaks = CatchUpStack::peaks(clip, 64);
        if (peaks.size() != 64) state.SkipWithError("no peaks");
        benchmark::DoNotOptimize(peaks);
    }
}
BENCHMARK(BM_PeaksOfTenSecondsAt48kHz)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
