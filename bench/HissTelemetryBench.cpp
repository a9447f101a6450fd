// Speed of the hiss telemetry: an ordinary frame that publishes nothing (goal under 0.5 µs, no
// allocation once the ring is full), a snapshot with 240 frames of history (goal under 20 µs),
// and the live control trace drawn over 240 frames at 600 × 118 (goal under 2 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/HissTelemetryModel.h"
#include "Burlix/ui/hiss/HissHistoryChart.h"

namespace burlix {
namespace {

HissDetectorFrame frameAt(std::int64_t index) {
    HissDetectorFrame frame;
    frame.frameIndex = index;
    frame.matchScore = 4 + float(index % 9);
    frame.brightnessHz = 6000 + float(index % 50) * 80;
    frame.proposedSpeed = 0.2f + float(index % 7) * 0.1f;
    frame.isActive = index % 90 < 40;
    return frame;
}

void BM_IngestUnpublished(benchmark::State& state) {
    CPULedger ledger{0.0};
    CPULedgerPublications publications{ledger};
    HissTelemetryModel model(true, publications);
    model.ingest(frameAt(1));  // the first frame publishes; the page is hidden
    for (std::int64_t index = 2; index <= 241; ++index) model.ingest(frameAt(index));  // the ring is full
    std::int64_t offset = 0;
    for (auto _ : state) {
        // Within one hidden interval of the last publication: nothing is published.
        offset = offset == 300 ? 0 : offset + 1;
        model.ingest(frameAt(2 + offset));
    }
}
BENCHMARK(BM_IngestUnpublished)->Unit(benchmark::kNanosecond);

void BM_SnapshotWith240Frames(benchmark::State& state) {
    CPULedger ledger{0.0};
    CPULedgerPublications publications{ledger};
    HissTelemetryModel model(true, publications);
    for (std::int64_t index = 1; index <= 240; ++index) model.ingest(frameAt(index));
    for (auto _ : state) model.publish(true);
}
BENCHMARK(BM_SnapshotWith240Frames)->Unit(benchmark::kMicrosecond);

void BM_TracePaint240Frames(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    std::vector<HissDetectorFrame> frames;
    for (std::int64_t index = 1; index <= 240; ++index) frames.push_back(frameAt(index));
    QImage image(600, 118, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        HissHistoryPlot::draw(painter, 600, 118, frames, 5);
    }
}
BENCHMARK(BM_TracePaint240Frames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
