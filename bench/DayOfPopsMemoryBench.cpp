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
// BM_DayOfPopsTicketsAndClipIndex/N: the two bounded stores that fill slowest, over N pops (a pop
// every 4 s, each with its clip): the capture tickets the controller keeps (its newest 2,048
// registrations, each ticket opened, recorded and completed with its clip as the native pop
// intake does, on a journal of its own whose handlers settle every state at once) and a clip
// index of its own, told of each clip. Counters:
//   ticketBytesPerPopFirstHour, ticketBytesPerPopAfterFirstHour, ticketBytesPerPopPastBound
//                                the heap added per pop while its ticket is made and its states are
//                                applied, over pops 1–900, 901–2,048 (the registry filling) and
//                                2,049 to N
//   bytesPerKeptTicket           what the registry's tickets hold at the end (the heap freed when
//                                the registry is emptied), per ticket
//   clipIndexBytesPerPopFirstHour, clipIndexBytesPerPopAfterFirstHour, clipIndexBytesPerPopPastBound
//                                the heap the index's recordings added (all made first, with
//                                nothing else running), over pops 1–900, 901–5,000 (the index
//                                filling) and 5,001 to N
//   dayAddsKiB                   what the two add after the first hour until both are full
//
//     scripts/bench --benchmark_filter=DayOfPops
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory (a tmpfs makes
// every sync free).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Dispatch.h"
#include "bench/BenchController.h"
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

// Empties the controller's ticket registry: the tickets it alone kept are freed.
void dropTickets(BurlixController& controller) {
    decltype(controller.detectionTickets) tickets;
    decltype(controller.detectionOrder) order;
    order.swap(controller.detectionOrder);
    tickets.swap(controller.detectionTickets);
}

void BM_DayOfPopsTicketsAndClipIndex(benchmark::State& state) {
    const std::int64_t pops = state.range(0);
    constexpr std::int64_t keptTickets = 2'048;
    constexpr std::int64_t indexed = std::int64_t(ClipIndex::maximumEntries);
    for (auto _ : state) {
        bench::BenchFolder folder("tickets-and-clip-index");
        const fs::path root = folder.path / "Roviro Clips";
        const fs::path day = root / DetectionHistory::dayName(*dateFromUnixSeconds(kEight));
        fs::create_directories(day / CaptureLayout::metadataFolderName);
        JournalClipReference::setFolderOverride(root);
        {
            PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
            for (std::string_view kind : {DetectionHistory::CaptureTicket::cardKind,
                                          DetectionHistory::CaptureTicket::actionKind, DetectionHistory::journalKind}) {
                journal.registerHandler(kind, [](const Uuid&, std::string_view) { return true; });
            }
            bench::BenchController bench;
            BurlixController& controller = *bench.controller;
            const auto sidecarWork = std::make_shared<ManualExecutor>();
            const std::shared_ptr<IntakeTickets> tickets = Intake::captureTickets(&journal, sidecarWork);
            const std::optional<std::string> modelName = Intake::clipModelName(std::nullopt, RoviroModelChoice::standard);
            ClipIndex index;

            // The clip index first, on its own: no other thread allocates meanwhile.
            const auto dateOf = [](std::int64_t pop) { return *dateFromUnixSeconds(kEight + kPopEvery * double(pop)); };
            const auto clipOf = [&day](std::int64_t pop) {
                const std::int64_t ms = std::int64_t(kPopEvery * double(pop) * 1000);
                SavedPop clip;
                clip.audioURL = day / fmt::format("pop {:02}-{:02}-{:02}.{:03} 0.93.flac", 8 + ms / 3'600'000,
                                                  ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
                clip.metadataURL = CaptureLayout::metadataURL(clip.audioURL);
                return clip;
            };
            std::map<std::int64_t, std::pair<double, double>> at;  // pops → ticket heap, index heap
            {
                const double before = heapInUse();
                for (std::int64_t pop = 1; pop <= pops; ++pop) {
                    index.record("pop", dateOf(pop), clipOf(pop).audioURL, "native");
                    if (pop == kFirstHour || pop == keptTickets || pop == indexed || pop == pops) {
                        at[pop].second = heapInUse() - before;
                    }
                }
            }
            const double before = heapInUse();
            for (std::int64_t pop = 1; pop <= pops; ++pop) {
                const SavedPop clip = clipOf(pop);
                // The sidecar names its capture, as a saved pop's does: the ticket's clip reference
                // carries it.
                {
                    std::ofstream sidecar(clip.metadataURL);
                    sidecar << fmt::format(R"({{"captureJournalID":"{}","sound":"pop"}})", Uuid::random().uuidString());
                }
                const std::shared_ptr<IntakeTicket> ticket = tickets->open("standard", modelName);
                ticket->disposition(false, "detection processing");
                controller.registerCapture(ticket, RoviroSound::pop, kPopEvery * double(pop));
                DetectionRecordFields record;
                record.sound = "pop";
                record.detectedAt = dateOf(pop);
                record.confidence = 0.93f;
                record.power = 41.5f;
                record.model = "standard";
                record.outcome = "accepted";
                record.mouseIdleSeconds = 0.8;
                record.latencySeconds = 0.12;
                ticket->record(std::move(record));
                ticket->complete(&clip);
                journal.drain();
                sidecarWork->runUntilIdle();
                journal.drain();
                if (pop == kFirstHour || pop == keptTickets || pop == indexed || pop == pops) {
                    at[pop].first = heapInUse() - before;
                }
            }
            const double heldBefore = heapInUse();
            const std::size_t kept = controller.detectionTickets.size();
            dropTickets(controller);
            sidecarWork->runUntilIdle();
            const double held = heldBefore - heapInUse();

            const auto per = [&](std::int64_t from, std::int64_t to, bool ofTickets) {
                if (!at.contains(from) || !at.contains(to) || to <= from) return 0.0;
                const auto value = [&](std::int64_t point) {
                    return ofTickets ? at[point].first : at[point].second;
                };
                return (value(to) - value(from)) / double(to - from);
            };
            state.counters["ticketBytesPerPopFirstHour"] = at[kFirstHour].first / double(kFirstHour);
            state.counters["ticketBytesPerPopAfterFirstHour"] = per(kFirstHour, keptTickets, true);
            state.counters["ticketBytesPerPopPastBound"] = per(keptTickets, pops, true);
            state.counters["bytesPerKeptTicket"] = kept > 0 ? held / double(kept) : 0;
            state.counters["clipIndexBytesPerPopFirstHour"] = at[kFirstHour].second / double(kFirstHour);
            state.counters["clipIndexBytesPerPopAfterFirstHour"] = per(kFirstHour, indexed, false);
            state.counters["clipIndexBytesPerPopPastBound"] = per(indexed, pops, false);
            state.counters["dayAddsKiB"] =
                (at[keptTickets].first - at[kFirstHour].first + at[indexed].second - at[kFirstHour].second) / 1024;
        }
        JournalClipReference::setFolderOverride(std::nullopt);
    }
}
BENCHMARK(BM_DayOfPopsTicketsAndClipIndex)->Arg(10'800)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace burlix
