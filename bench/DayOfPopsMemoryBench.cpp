// What a day of pops leaves in memory through the detection history: one new detection's record
// after another merged into its day file by the real apply handler, a pop every 4 s from 08:00,
// as the journal applies them in the running program. The history keeps an index of where each
// detection's line lies so that a record costs a line, not the day; the index keeps the newest
// `DetectionHistory::indexedLinesPerDayFile` (1,024) detections of a file, so from there on a pop
// should leave nothing behind (goal: no byte a detection past the bound, and the same time per
// record at the end of the day as after its first hour).
//
// BM_DayOfPopsHeapPerDetection/N: N detections into one day file (N = 10,800, twelve hours of a
// pop every 4 s), with the heap in use (bench/HeapInUse.h):
//   bytesPerDetectionFirstHour   over detections 1–900 (the first hour)
//   bytesPerDetectionAfter       over detections 2,049 to N (long past the bound)
//   heapKiBAfterFirstHour, heapKiBAtEnd   the heap the run added, after 900 detections and at the end
//   usPerRecordFirstHour, usPerRecordAtEnd   wall time per record over the first and the last 100
//   indexedLines                 detections the day file is indexed for at the end
//
//     scripts/bench --benchmark_filter=DayOfPops
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory (a tmpfs makes
// every sync free).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/review/DetectionHistory.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"
#include "bench/BenchFolder.h"
#include "bench/HeapInUse.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using bench::heapInUse;

constexpr double kEight = 1772352000.0;  // 2026-03-01T08:00:00Z
constexpr double kPopEvery = 4.0;
constexpr std::int64_t kFirstHour = 900;

std::string payloadOf(std::int64_t detection) {
    const double at = kEight + kPopEvery * double(detection);
    DetectionHistory::Record record;
    record.detectionID = Uuid::random();
    record.sound = "pop";
    record.detectedAt = *dateFromUnixSeconds(at);
    record.detectedAtSeconds = at;
    record.confidence = 0.93f;
    record.power = 41.5f;
    record.model = "standard";
    record.outcome = "acted";
    auto payload = *DetectionHistory::journalRecord(record, false);
    payload.version = at + 0.05;
    return payload.toJSON().dump();
}

void BM_DayOfPopsHeapPerDetection(benchmark::State& state) {
    const std::int64_t detections = state.range(0);
    for (auto _ : state) {
        bench::BenchFolder folder("day-of-pops");
        const fs::path day = folder.path / (DetectionHistory::dayName(*dateFromUnixSeconds(kEight)) + ".ndjson");
        double before = 0, afterFirstHour = 0, atBound = 0;
        double firstHourSeconds = 0, lastSeconds = 0;
        for (std::int64_t detection = 0; detection < detections; ++detection) {
            const std::string payload = payloadOf(detection);
            if (detection == 0) before = heapInUse();
            const auto started = std::chrono::steady_clock::now();
            if (!DetectionHistory::applyJournalRecord(Uuid::random(), payload, folder.path)) {
                state.SkipWithError("a record did not apply");
                return;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (detection >= kFirstHour - 100 && detection < kFirstHour) firstHourSeconds += seconds;
            if (detection >= detections - 100) lastSeconds += seconds;
            if (detection + 1 == kFirstHour) afterFirstHour = heapInUse();
            if (detection + 1 == 2 * std::int64_t(DetectionHistory::indexedLinesPerDayFile)) atBound = heapInUse();
        }
        const double atEnd = heapInUse();
        const double past = double(detections - 2 * std::int64_t(DetectionHistory::indexedLinesPerDayFile));
        state.counters["bytesPerDetectionFirstHour"] = (afterFirstHour - before) / double(kFirstHour);
        state.counters["bytesPerDetectionAfter"] = past > 0 ? (atEnd - atBound) / past : 0;
        state.counters["heapKiBAfterFirstHour"] = (afterFirstHour - before) / 1024;
        state.counters["heapKiBAtEnd"] = (atEnd - before) / 1024;
        state.counters["usPerRecordFirstHour"] = firstHourSeconds / 100 * 1e6;
        state.counters["usPerRecordAtEnd"] = lastSeconds / 100 * 1e6;
        state.counters["indexedLines"] = double(DetectionHistory::indexedLines(day));
    }
}
BENCHMARK(BM_DayOfPopsHeapPerDetection)->Arg(10'800)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace burlix
