// Speed of one shadow day event on a busy day: a day of 1,000 disagreements, each with its own
// colour-tagged clip, takes one more event through the journal handler (fold into the state,
// attachments folded in, verdicts resolved from 1,000 clips' tags, state and day file written).
// The steps are also measured alone to show their shares.
//
// Goal: the whole event under 50 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/models/ShadowDayVerdicts.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/XAttr.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;

constexpr int kEvents = 1000;

struct BusyDay {
    // Outside the user's folders: BURLIX_BENCH_DIR, else the temporary folder (which must hold
    // user extended attributes for the tags to count).
    fs::path base = (std::getenv("BURLIX_BENCH_DIR") ? fs::path(std::getenv("BURLIX_BENCH_DIR"))
                                                      : fs::temp_directory_path()) /
                    ("burlix-shadow-day-bench-" + std::to_string(::getpid()));
    fs::path clips = base / "Roviro Clips";
    fs::path shadows = base / "Shadows";
    fs::path state = base / "Journal State";
    JournalEventState journalState{Day::fresh("2026-01-05", "expanded", true), 0, {}};

    BusyDay() {
        fs::remove_all(base);
        fs::create_directories(clips / "2026-01-05");
        JournalClipReference::setFolderOverride(clips);
        const std::string colours[] = {"Red", "Green", "Yellow"};
        for (int index = 0; index < kEvents; ++index) {
            const fs::path clip = clips / "2026-01-05" / ("pop-" + std::to_string(index) + ".flac");
            DurableIO::write("fLaC", clip).value();
            (void)XAttr::set(clip, FinderTags::attributeName, *FinderTags::encode({{colours[index % 3], 0}}));
            const double uptime = 100 + index;
            JournalEvent event{.day = "2026-01-05", .model = "expanded", .primary = true, .live = "standard",
                               .sound = "pop", .outcome = index % 2 ? Outcome::liveOnly : Outcome::shadowOnly,
                               .when = std::chrono::system_clock::now(), .uptime = uptime, .confidence = 0.8f};
            journalState.apply(event, Uuid::random());
            Attachment attachment{.eventID = Uuid::random(), .model = "expanded", .sound = "pop", .uptime = uptime,
                                  .outcome = event.outcome, .clip = *JournalClipReference::make(clip)};
            DurableIO::write(*json::compact(attachment.toJSON()),
                             attachmentFolder(state, "2026-01-05") / attachmentFileName(attachment))
                .value();
        }
        DurableIO::write(*json::compact(journalState.toJSON()), stateFileURL(state, "2026-01-05", "expanded")).value();
    }
    ~BusyDay() {
        JournalClipReference::setFolderOverride(std::nullopt);
        fs::remove_all(base);
    }
    std::string payload(double uptime) const {
        JournalEvent event{.day = "2026-01-05", .model = "expanded", .primary = true, .live = "standard",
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

}  // namespace
}  // namespace burlix
