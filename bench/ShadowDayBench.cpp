// Speed of one shadow day event on a busy day: a day of 1,000 disagreements, each with its own
// colour-tagged clip, takes one more event through the journal handler (fold into the state,
// attachments folded in, verdicts resolved from 1,000 clips' tags, state and day file written).
// The steps are also measured alone to show their shares.
//
// Goal: the whole event under 50 ms.
//
// BM_ShadowDayRefreshKeepsNoHeap: the 600 s refresh of today's and yesterday's day files (the
// log reads them into memory and asks the journal to re-project each; the journal's handler reads
// the state, folds the attachments, resolves 1,000 clips' tags and writes the day file), run
// `range(0)` times on that busy day, with the heap in use (bench/HeapInUse.h) and the bytes the
// allocator holds from the system (goal: no byte kept per refresh once the first has loaded the
// day; between refreshes the heap moves by the clip address index of the day, which the journal
// builds for a few seconds and lets go on its next use):
//   heapBeforeFirstKiB, heapAfterFirstKiB, heapAfterHalfKiB, heapAfterLastKiB  before the first
//                                         refresh, after it, after half of them, after the last
//   heapKeptPerRefreshBytes               over the second half
//   heapLowestKiBSecondHalf, heapHighestKiBSecondHalf  the range after each of the second half
//   heldAfterFirstKiB, heldAfterLastKiB   the allocator's arenas and mappings (mallinfo2 arena +
//                                         hblkhd): its high-water mark, reused by later refreshes
//   dayFileKiB                            the size of the day file that is re-projected
//   dayInMemoryKiB                        the heap that day takes once read (the log keeps it)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/models/ShadowDayVerdicts.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Text.h"
#include "Platform/XAttr.h"
#include "bench/HeapInUse.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;

constexpr int kEvents = 1000;

struct BusyDay {
    std::string dayName;
    // Outside the user's folders: BURLIX_BENCH_DIR, else the temporary folder (which must hold
    // user extended attributes for the tags to count).
    fs::path base = (std::getenv("BURLIX_BENCH_DIR") ? fs::path(std::getenv("BURLIX_BENCH_DIR"))
                                                      : fs::temp_directory_path()) /
                    ("burlix-shadow-day-bench-" + std::to_string(::getpid()));
    fs::path clips = base / "Roviro Clips";
    fs::path shadows = base / "Shadows";
    fs::path state = base / "Journal State";
    JournalEventState journalState{Day::fresh(dayName, "expanded", true), 0, {}};

    explicit BusyDay(std::string named = "2026-01-05") : dayName(std::move(named)) {
        fs::remove_all(base);
        fs::create_directories(clips / dayName);
        JournalClipReference::setFolderOverride(clips);
        const std::string colours[] = {"Red", "Green", "Yellow"};
        for (int index = 0; index < kEvents; ++index) {
            const fs::path clip = clips / dayName / ("pop-" + std::to_string(index) + ".flac");
            DurableIO::write("fLaC", clip).value();
            (void)XAttr::set(clip, FinderTags::attributeName, *FinderTags::encode({{colours[index % 3], 0}}));
            const double uptime = 100 + index;
            JournalEvent event{.day = dayName, .model = "expanded", .primary = true, .live = "standard",
                               .sound = "pop", .outcome = index % 2 ? Outcome::liveOnly : Outcome::shadowOnly,
                               .when = std::chrono::system_clock::now(), .uptime = uptime, .confidence = 0.8f};
            journalState.apply(event, Uuid::random());
            Attachment attachment{.eventID = Uuid::random(), .model = "expanded", .sound = "pop", .uptime = uptime,
                                  .outcome = event.outcome, .clip = *JournalClipReference::make(clip)};
            DurableIO::write(*json::compact(attachment.toJSON()),
                             attachmentFolder(state, dayName) / attachmentFileName(attachment))
                .value();
        }
        DurableIO::write(*json::compact(journalState.toJSON()), stateFileURL(state, dayName, "expanded")).value();
    }
    ~BusyDay() {
        JournalClipReference::setFolderOverride(std::nullopt);
        fs::remove_all(base);
    }
    std::string payload(double uptime) const {
        JournalEvent event{.day = dayName, .model = "expanded", .primary = true, .live = "standard",
                           .sound = "pop", .outcome = Outcome::liveOnly, .when = std::chrono::system_clock::now(),
                           .uptime = uptime, .confidence = 0.8f};
        return *json::compact(event.toJSON());
    }
};

void BM_ShadowDayEventOnBusyDay(benchmark::State& state) {
    BusyDay day;
    double uptime = 5000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(applyJournalEvent(Uuid::random(), day.payload(uptime += 1), day.shadows, day.state, nullptr));
    }
}
BENCHMARK(BM_ShadowDayEventOnBusyDay)->Unit(benchmark::kMillisecond);

void BM_ShadowDayFoldAttachments(benchmark::State& state) {
    BusyDay day;
    for (auto _ : state) {
        Day copy = day.journalState.day;
        benchmark::DoNotOptimize(applyAttachments(copy, day.state));
    }
}
BENCHMARK(BM_ShadowDayFoldAttachments)->Unit(benchmark::kMillisecond);

void BM_ShadowDayResolve(benchmark::State& state) {
    BusyDay day;
    Day folded = day.journalState.day;
    (void)applyAttachments(folded, day.state);
    for (auto _ : state) benchmark::DoNotOptimize(resolve(folded, std::chrono::system_clock::now()));
}
BENCHMARK(BM_ShadowDayResolve)->Unit(benchmark::kMillisecond);

void BM_ShadowDayWriteStateAndDayFile(benchmark::State& state) {
    BusyDay day;
    const Day resolved = resolve(day.journalState.day, std::chrono::system_clock::now());
    for (auto _ : state) {
        (void)DurableIO::write(*json::compact(day.journalState.toJSON()), stateFileURL(day.state, "2026-01-05", "expanded"));
        (void)DurableIO::write(*encodeDayFile(resolved), dayFileURL(day.shadows, "2026-01-05", "expanded"));
    }
}
BENCHMARK(BM_ShadowDayWriteStateAndDayFile)->Unit(benchmark::kMillisecond);

// What the allocator holds from the system: its arenas and its own mappings.
double heapHeld() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.arena + info.hblkhd);
}

void BM_ShadowDayRefreshKeepsNoHeap(benchmark::State& state) {
    const int refreshes = int(state.range(0));
    for (auto _ : state) {
        // The refresh reads today's and yesterday's files: the busy day is today.
        BusyDay day(text::dayString(ShadowDay::now()));
        if (!projectEventState(day.journalState, day.shadows, day.state)) state.SkipWithError("no day file");
        PersistenceJournal journal(day.base / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        journal.registerHandler("shadow-day-refresh", [&day](const Uuid&, std::string_view payload) {
            auto parsed = json::parse(payload);
            if (!parsed) return false;
            auto refresh = Refresh::fromJSON(*parsed);
            return refresh && refreshJournalDay(refresh->day, refresh->model, day.shadows, day.state);
        });
        ShadowDayLog log(day.shadows, &journal);
        // One pass of the log's refresh timer.
        const auto refresh = [&] {
            const Date present = ShadowDay::now();
            log.refreshPersisted(text::dayString(present), journal);
            log.refreshPersisted(text::dayString(present - std::chrono::seconds(86400)), journal);
            log.save();
            journal.drain();
        };
        const double heapBefore = bench::heapInUse();
        refresh();
        const double heapFirst = bench::heapInUse();
        const double heldFirst = heapHeld();
        double heapHalf = heapFirst;
        double lowest = heapFirst, highest = heapFirst;
        for (int index = 2; index <= refreshes; ++index) {
            refresh();
            const double heap = bench::heapInUse();
            if (index == refreshes / 2) heapHalf = heap;
            if (index > refreshes / 2) {
                lowest = std::min(lowest, heap);
                highest = std::max(highest, heap);
            }
        }
        const double heapLast = bench::heapInUse();
        state.counters["heapBeforeFirstKiB"] = heapBefore / 1024;
        state.counters["heapAfterFirstKiB"] = heapFirst / 1024;
        state.counters["heapAfterHalfKiB"] = heapHalf / 1024;
        state.counters["heapAfterLastKiB"] = heapLast / 1024;
        state.counters["heapLowestKiBSecondHalf"] = lowest / 1024;
        state.counters["heapHighestKiBSecondHalf"] = highest / 1024;
        state.counters["heapKeptPerRefreshBytes"] = (heapLast - heapHalf) / double(refreshes - refreshes / 2);
        state.counters["heldAfterFirstKiB"] = heldFirst / 1024;
        state.counters["heldAfterLastKiB"] = heapHeld() / 1024;
        state.counters["dayFileKiB"] =
            double(std::filesystem::file_size(dayFileURL(day.shadows, day.dayName, "expanded"))) / 1024;
        // Of the first refresh's step, the share of the day the log keeps in memory.
        const double heapWithoutDay = bench::heapInUse();
        const std::optional<Day> held = readDayFile(day.shadows, day.dayName, "expanded").value_or(std::nullopt);
        state.counters["dayInMemoryKiB"] = (bench::heapInUse() - heapWithoutDay) / 1024;
        if (!held) state.SkipWithError("no day file");
        if (journal.status().count != 0) state.SkipWithError("a refresh was not applied");
    }
}
BENCHMARK(BM_ShadowDayRefreshKeepsNoHeap)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
