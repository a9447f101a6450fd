// Speed of the pop comparison journal: `record` on the main actor (goal under 50 µs: it builds,
// checks, encodes and hands the request to the journal's queue), the result step 2.4 s later
// (goal under 200 µs) and a result applied to a 4 s clip (goal under 60 ms, syncs aside: put
// $BURLIX_BENCH_DIR on a tmpfs to leave them out, on the disk to see them).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchFolder.h"
#include "Burlix/app/NativePopComparisonJournal.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "tests/Burlix/controller/RoviroMissFixture.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
namespace Journal = NativePopComparisonJournal;
using bench::BenchFolder;

RoviroMiss::State listening() { return test::listeningState("standard", 0.9f, 0.125); }

// A live worker's log as it looks 2.4 s after a pop: five seconds of frames, 15 ms apart.
std::shared_ptr<PopEvidenceLog> fullLog(double pop) {
    auto log = std::make_shared<PopEvidenceLog>();
    for (int frame = 0; frame < 334; ++frame) {
        const double at = pop - 2.6 + frame * 0.015;
        log->record(PopEvidence{frame, 0.1f, 80, PopHoldReasons::confidence}, at);
    }
    return log;
}

std::shared_ptr<RecognizerTimingTracker> busyTracker(double pop) {
    auto tracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    for (std::size_t index = 0; index < RecognizerTimingTracker::matchedLimit; ++index) {
        const double at = pop - 400 + static_cast<double>(index) * 2.0;
        tracker->submit(PopEventSource::native, at);
        tracker->submit(PopEventSource::roviro, at + 0.02);
    }
    return tracker;
}

// A recorder over a journal of its own, with a full evidence log and a busy timing tracker
// around one pop.
struct Recording {
    explicit Recording(const std::string& name) : folder(name) {}
    void record() { recorder.record(Uuid::random(), when, pop, live, log, tracker); }

    BenchFolder folder;
    PersistenceJournal journal{folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false};
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    Journal::Recorder recorder{journal, executor};
    double pop = 1000;
    std::shared_ptr<PopEvidenceLog> log = fullLog(pop);
    std::shared_ptr<RecognizerTimingTracker> tracker = busyTracker(pop);
    RoviroMiss::State live = listening();
    Clock::Date when = Clock::system().now();
};

void PopComparisonRecord(benchmark::State& state) {
    Recording recording("pop-comparison-record");
    for (auto _ : state) recording.record();
    // The loop has ended, and with it the timing: the drain is not measured.
    recording.journal.drain();
}
// Bounded: every record is a journal intent that the drain after the loop must take up.
BENCHMARK(PopComparisonRecord)->Unit(benchmark::kMicrosecond)->Iterations(5'000);

void PopComparisonResultStep(benchmark::State& state) {
    Recording recording("pop-comparison-result");
    for (auto _ : state) {
        state.PauseTiming();
        recording.record();
        state.ResumeTiming();
        recording.executor->advance(Journal::resultDelaySeconds);
    }
    // The loop has ended, and with it the timing: the drain is not measured.
    recording.journal.drain();
}
BENCHMARK(PopComparisonResultStep)->Unit(benchmark::kMicrosecond)->Iterations(2'000);

void PopComparisonResultAppliedToAFourSecondClip(benchmark::State& state) {
    BenchFolder folder("pop-comparison-apply");
    JournalClipReference::setFolderOverride(folder.path / "Roviro Clips");
    ClipMetadataRecovery::folderOverride = folder.path / "Recovery";
    ClipFileLock::folderLock = FinderTags::withClipFileLock;
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);

    Journal::Request request{Uuid::random(), Uuid::random(), Uuid::random(), Clock::system().now(), 1000, listening()};
    const fs::path clip =
        folder.path / "Roviro Clips" / FalsePositiveLog::dayName(request.when) / "pop-native.flac";
    fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    std::vector<float> samples(4 * 44'100);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        samples[index] = 0.1f * std::sin(static_cast<float>(index) * 0.05f);
    }
    if (!FLACWriter::writeMono(samples, 44'100, clip)) {
        state.SkipWithError("the clip could not be written");
        return;
    }
    const nlohmann::json sidecar{{"detectionID", request.detectionID.uuidString()},
                                 {"detectedAt", text::iso8601(request.when)},
                                 {"detectedAtSeconds", unixSeconds(request.when)},
                                 {"sound", "pop"},
                                 {"source", "native"}};
    FILE* file = std::fopen(CaptureLayout::metadataURL(clip).c_str(), "w");
    std::fputs(sidecar.dump().c_str(), file);
    std::fclose(file);
    JournalClipReference::changed(clip);

    const std::vector<PopEvidenceLog::Entry> evidence = fullLog(1000)->entries(1000, Journal::evidenceWindowSeconds);
    for (auto _ : state) {
        request.id = Uuid::random();  // a new comparison of the same clip each time
        if (!Journal::apply(Uuid::random(), request, false, evidence, journal, folder.path / "State")) {
            state.SkipWithError("the comparison did not apply");
            break;
        }
    }
    ClipFileLock::folderLock = nullptr;
    ClipMetadataRecovery::folderOverride.reset();
    JournalClipReference::setFolderOverride(std::nullopt);
}
BENCHMARK(PopComparisonResultAppliedToAFourSecondClip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
