// Speed of the Verdicts tab over a log of 500 records whose clips lie in 30 day folders, each
// clip tagged, with warm caches (the log decoded and the clips' folders read before):
// - the load's background half: reading the log, finding each clip and reading its tags
//   (goal under 150 ms, off the main actor);
// - publishing the result to the tab on the main actor: the model's tables and the count
//   (goal under 5 ms);
// - the tab's first paint once published: the visible rows made, laid out and painted (goal
//   under 30 ms, on the main actor).
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory; the clips'
// tags need a file system with user extended attributes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QPixmap>

#include "bench/BenchFolder.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/views/VerdictClipActions.h"
#include "Burlix/review/VerdictLog.h"
#include "Burlix/ui/verdicts/VerdictsView.h"
#include "Burlix/views/VerdictsModel.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

constexpr double kFirstDay = 1772366400.0;  // 2026-03-01T12:00:00Z
constexpr int kRecords = 500;
constexpr int kDays = 30;

// 500 tagged clips with sidecars over 30 day folders and one log line each, the main actor and
// the background work on manual executors so that each half can be timed alone.
struct FiveHundredClips {
    bench::BenchFolder folder{"verdicts"};
    fs::path clips = folder.path / "Roviro Clips";
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
    bool ready = false;

    FiveHundredClips() {
        JournalClipReference::setFolderOverride(clips);
        VerdictLog::setURLOverride(folder.path / "verdicts.jsonl");
        MainActor::install(main);
        PersistenceFlush::setBackgroundTarget(background);
        const std::vector<float> click(2'205, 0.05f);
        std::string log;
        static const DetectionVerdict verdicts[] = {DetectionVerdict::truePositive, DetectionVerdict::falsePositive,
                                                    DetectionVerdict::unsure};
        for (int index = 0; index < kRecords; ++index) {
            const double seconds = kFirstDay + (index % kDays) * 86'400.0 + index * 7.0;
            const Clock::Date detectedAt = *dateFromUnixSeconds(seconds);
            const Uuid detection = Uuid::random();
            const fs::path clip = clips / FalsePositiveLog::dayName(detectedAt) / fmt::format("clip {:03}.flac", index);
            fs::create_directories(clip.parent_path());
            if (!FLACWriter::writeMono(click, 44'100, clip)) return;
            fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
            const json::Value sidecar = {{"sound", "cluck"}, {"detectionID", detection.uuidString()},
                                         {"detectedAtSeconds", seconds}, {"model", "standard"}};
            if (!DurableIO::write(*json::compact(sidecar), CaptureLayout::metadataURL(clip))) return;
            const DetectionVerdict verdict = verdicts[index % 3];
            std::vector<FinderTags::Tag> tags;
            FalsePositiveLog::applyVerdict(verdict, tags);
            if (!FinderTags::write(tags, clip)) return;
            JournalClipReference::changed(clip);

            VerdictRecord record;
            record.sound = "cluck";
            record.detectedAt = detectedAt;
            record.detectedAtSeconds = seconds;
            record.model = "standard";
            record.confidence = 0.93456f;
            record.given = verdict;
            record.at = *dateFromUnixSeconds(seconds + 60);
            record.detectionID = detection;
            record.clipReference = JournalClipReference::make(clip);
            log += *json::compact(record.toJSON(VerdictRecord::Times::iso)) + "\n";
        }
        if (!DurableIO::write(log, VerdictLog::url())) return;
        // Warm: the log decoded once, every day folder and sidecar read once.
        for (const VerdictRecord& record : VerdictLog::recent(kRecords)) (void)VerdictsModel::clipLocation(record);
        ready = true;
    }
    ~FiveHundredClips() {
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
        VerdictLog::setURLOverride(std::nullopt);
        JournalClipReference::setFolderOverride(std::nullopt);
    }
};

void BM_VerdictsLoadOffTheMainActor(benchmark::State& state) {
    FiveHundredClips home;
    if (!home.ready) return state.SkipWithError("the clips could not be made (user xattrs?)");
    auto model = VerdictsModel::make();
    for (auto _ : state) {
        model->load();
        home.background->runUntilIdle();  // read, find, tags
        state.PauseTiming();
        home.main->runUntilIdle();
        if (model->records().size() != kRecords || !model->missing().empty() || model->current().size() != kRecords) {
            const std::string why = fmt::format("wrong load: {} records, {} missing, {} verdicts", model->records().size(),
                                                model->missing().size(), model->current().size());
            state.SkipWithError(why.c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_VerdictsLoadOffTheMainActor)->Unit(benchmark::kMillisecond);

// The tab offscreen at the main window's content size; `paint` times its first paint after each
// publication instead of the publication itself.
void tabBenchmark(benchmark::State& state, bool paint) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    FiveHundredClips home;
    if (!home.ready) return state.SkipWithError("the clips could not be made (user xattrs?)");
    auto view = std::make_unique<VerdictsView>(VerdictsModel::make(), VerdictClipActions::make());
    view->resize(560, 640);
    view->show();
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        view->model().load();
        home.background->runUntilIdle();
        if (paint) {
            home.main->runUntilIdle();
            state.ResumeTiming();
            QApplication::processEvents();  // the visible rows are made in this turn
            QPixmap painted = view->grab();
            benchmark::DoNotOptimize(painted);
        } else {
            state.ResumeTiming();
            home.main->runUntilIdle();  // the tables and the count
        }
        state.PauseTiming();
        if (view->model().records().size() != kRecords || !view->model().missing().empty()) {
            state.SkipWithError("wrong load");
            break;
        }
        QApplication::processEvents();
        state.ResumeTiming();
    }
    view.reset();
    home.main->runUntilIdle();
}

void BM_VerdictsPublishToTheTab(benchmark::State& state) { tabBenchmark(state, false); }
BENCHMARK(BM_VerdictsPublishToTheTab)->Unit(benchmark::kMillisecond);

void BM_VerdictsTabFirstPaint(benchmark::State& state) { tabBenchmark(state, true); }
BENCHMARK(BM_VerdictsTabFirstPaint)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
