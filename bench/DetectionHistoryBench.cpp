// Speed of the detection history and the capture tickets: merging one record into a day file of
// 5,000 lines (goal under 50 ms, syncs included; once as a file another program wrote, once as
// the file this process last wrote, as the program meets it from pop to pop), a record into a day
// of 1,000 to 20,000 lines written here (its cost should not grow with the day), finding a clip by
// sound and time in a day of 2,000 clips (goal under 1 ms) and a ticket's record, disposition
// and completion (goal under 100 µs; the journal writes afterwards, on its own queue).
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory: put it on the
// disk being measured (a tmpfs makes every sync free).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/BenchFolder.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionHistory.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using bench::BenchFolder;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z
// Tickets per timed batch: pausing the timer around each ticket's drain would cost more than the
// ticket itself.
constexpr int kBatch = 64;

// Seconds per ticket of a batched benchmark.
benchmark::Counter perItem(const benchmark::State& state) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

DetectionHistory::Record record(double unix) {
    DetectionHistory::Record r;
    r.detectionID = Uuid::random();
    r.sound = "pop";
    r.detectedAt = *dateFromUnixSeconds(unix);
    r.detectedAtSeconds = unix;
    r.confidence = 0.9f;
    r.power = 40;
    r.model = "standard";
    r.outcome = "acted";
    r.reason = "no action";
    return r;
}

// A day of `count` journalled detection lines, one a second from noon.
std::string dayOfLines(std::int64_t count) {
    std::string lines;
    for (std::int64_t i = 0; i < count; ++i) {
        const double at = kNoon + static_cast<double>(i);
        json::Value line = record(at).toJSON(DetectionHistory::Record::DateForm::iso8601);
        line["journalIntentID"] = Uuid::random().uuidString();
        line["journalVersion"] = at;
        lines += line.dump() + "\n";
    }
    return lines;
}

std::string fullDay() { return dayOfLines(5'000); }

void BM_ApplyIntoAFullDayFile(benchmark::State& state) {
    BenchFolder folder("detection-history");
    const fs::path day = folder.path / (DetectionHistory::dayName(*dateFromUnixSeconds(kNoon)) + ".ndjson");
    const std::string lines = fullDay();
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(day, std::ios::trunc) << lines;
        const auto payload = DetectionHistory::journalRecord(record(kNoon + 30), false)->toJSON().dump();
        state.ResumeTiming();
        benchmark::DoNotOptimize(DetectionHistory::applyJournalRecord(Uuid::random(), payload, folder.path));
    }
}
BENCHMARK(BM_ApplyIntoAFullDayFile)->Unit(benchmark::kMillisecond);

// The day file as the program meets it from pop to pop: already holding `state.range(0)` lines,
// last written by this process. A record of a new detection (`state.range(1)` 0), or the second
// journalling of the day's last detection, as a capture ticket makes it when its clip is saved (1).
void BM_NextApplyIntoADayFileWrittenHere(benchmark::State& state) {
    BenchFolder folder("detection-history-day");
    const fs::path day = folder.path / (DetectionHistory::dayName(*dateFromUnixSeconds(kNoon)) + ".ndjson");
    std::ofstream(day, std::ios::trunc) << dayOfLines(state.range(0));
    const bool second = state.range(1) != 0;
    // The first record reads the file whole; the timed ones meet it as written here.
    const auto first = DetectionHistory::journalRecord(record(kNoon + 30), false)->toJSON().dump();
    if (!DetectionHistory::applyJournalRecord(Uuid::random(), first, folder.path)) {
        state.SkipWithError("the first apply failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto payload = *DetectionHistory::journalRecord(record(kNoon + 30), false);
        if (second) {
            (void)DetectionHistory::applyJournalRecord(Uuid::random(), payload.toJSON().dump(), folder.path);
            payload.version += 1;
            payload.record.outcome = "late";
        }
        const std::string text = payload.toJSON().dump();
        state.ResumeTiming();
        benchmark::DoNotOptimize(DetectionHistory::applyJournalRecord(Uuid::random(), text, folder.path));
    }
}
BENCHMARK(BM_NextApplyIntoADayFileWrittenHere)
    ->ArgNames({"lines", "second"})
    ->ArgsProduct({{1'000, 5'000, 20'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_FindClipInABusyDay(benchmark::State& state) {
    BenchFolder folder("clip-lookup");
    const fs::path dayFolder = folder.path / DetectionHistory::dayName(*dateFromUnixSeconds(kNoon));
    fs::create_directories(dayFolder / ".metadata");
    for (int i = 0; i < 2'000; ++i) {
        const double at = kNoon + i * 10.0;
        const fs::path clip = dayFolder / fmt::format("2026-03-01 {:05d} pop 90%.flac", i);
        std::ofstream(clip) << "fLaC";
        json::Value sidecar = {{"detectedAt", text::iso8601(*dateFromUnixSeconds(at))}, {"detectedAtSeconds", at}};
        std::ofstream(CaptureLayout::metadataURL(clip)) << sidecar.dump();
    }
    FalsePositiveLog::ClipQuery query;
    query.sound = "pop";
    query.clips = folder.path;
    int i = 0;
    for (auto _ : state) {
        query.detectedAt = *dateFromUnixSeconds(kNoon + (i++ % 2'000) * 10.0);
        auto found = FalsePositiveLog::findClip(query);
        if (!found) state.SkipWithError("no clip found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindClipInABusyDay)->Unit(benchmark::kMicrosecond);

void BM_TicketRecordDispositionComplete(benchmark::State& state) {
    BenchFolder folder("capture-ticket");
    JournalClipReference::setFolderOverride(folder.path);
    const fs::path clip = folder.path / "2026-03-01" / "2026-03-01 12-00-00 pop 90%.flac";
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    // Intents that complete at once, so that the journal file stays small between iterations.
    for (std::string_view kind : {DetectionHistory::journalKind, DetectionHistory::CaptureTicket::cardKind,
                                  DetectionHistory::CaptureTicket::actionKind}) {
        journal.registerHandler(kind, [](const Uuid&, std::string_view) { return true; });
    }
    auto queue = std::make_shared<SerialQueue>("bench.capture-ticket");
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            auto ticket = std::make_shared<DetectionHistory::CaptureTicket>(std::string("Standard"),
                                                                            std::string("standard"), queue, &journal);
            ticket->record(record(kNoon));
            ticket->disposition(true, std::nullopt);
            ticket->complete(DetectionHistory::CaptureTicket::Clip{clip, CaptureLayout::metadataURL(clip), std::nullopt});
        }
        state.PauseTiming();
        journal.drain();
        state.ResumeTiming();
    }
    state.counters["perTicket"] = perItem(state);
    JournalClipReference::setFolderOverride(std::nullopt);
}
BENCHMARK(BM_TicketRecordDispositionComplete)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
