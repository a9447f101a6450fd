// The journal's work per detection as a run goes on: 2,000 detections made the way the program
// makes them, with the real handlers of "detection-history", "card-state" and "action-state"
// applying each on the journal's queues. A detection's capture ticket journals its record, its
// card disposition and its action while the capture runs; then its clip and sidecar are saved in
// the day's folder (as the clip pipeline saves them, telling the clip index) and the ticket is
// completed, which journals the states that name the clip and the final record. Detections come
// 1.3 s apart on the clip index's clock, as pops do in a live run.
//
// The figure is the CPU time the ledger's "journal" bucket gained per detection (what the
// program's `cpu` command reports), over the first hundred detections and over the last hundred
// ("first100_us", "last100_us", "ratio" = last / first): the journal's work per detection must
// not grow with the detections and clips a run has made. A second run over the same home starts
// where a restart would ("restart" 1): the day folder, the day file and the journal state as the
// first run left them.
//
// BM_ClipIndexDayBuild is what a clip lookup costs that must list its day: the build of a day of
// 100 to 2,000 such clips.
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory; syncs return at
// once (the figures are CPU time, and 2,000 detections of synced writes take long on a busy disk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/BenchFolder.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using bench::BenchFolder;
using DetectionHistory::CaptureTicket;

constexpr int kDetections = 2'000;
constexpr int kMeasured = 100;
constexpr double kSpacingSeconds = 1.3;
constexpr double kFirstDetection = 1772366400.0;  // 2026-03-01T12:00:00Z

// The home of one run: the clips root, the detections folder and the journal state folder.
struct Home {
    fs::path clips, detections, journalState, journal;
    explicit Home(const fs::path& root)
        : clips(root / "Roviro Clips"), detections(root / "Detections"), journalState(root / "Journal State"),
          journal(root / "Journal") {}
};

DetectionHistory::Record recordAt(Clock::Date when) {
    DetectionHistory::Record r;
    r.sound = "pop";
    r.detectedAt = when;
    r.confidence = 0.93f;
    r.power = 40;
    r.model = "standard";
    r.outcome = "acted";
    r.reason = "no action";
    r.mouseIdleSeconds = 2.5;
    r.latencySeconds = 0.12;
    return r;
}

// Saves the detection's clip and sidecar as the clip pipeline does, and tells the clip index.
CaptureTicket::Clip saveClip(const Home& home, const Uuid& detectionID, Clock::Date when, int number) {
    const std::string day = DetectionHistory::dayName(when);
    const fs::path clip = home.clips / day / fmt::format("{} {:05d} pop 93%.flac", day, number);
    fs::create_directories(clip.parent_path() / ".metadata");
    (void)DurableIO::write(std::string(4096, 'f'), clip);
    const double seconds = unixSeconds(when);
    json::Value sidecar = {
        {"sound", "pop"},
        {"detectedAt", text::iso8601(when)},
        {"detectedAtSeconds", seconds},
        {"detectionID", detectionID.uuidString()},
        {"captureJournalID", Uuid::random().uuidString()},
        {"model", "standard"},
        {"modelName", "Standard"},
        {"confidence", 0.93},
        {"power", 40},
        {"outcome", "acted"},
        {"tags", json::Value::array()},
        {"tagHistory", json::Value::array({json::Value{{"at", text::iso8601(when)}, {"source", "scan"},
                                                       {"tags", json::Value::array()}}})},
        {"recognizer", {{"threshold", 0.93}, {"windowSeconds", 0.25}, {"preTriggerSeconds", 1.0},
                        {"postTriggerSeconds", 0.5}, {"sampleRate", 48000}}},
    };
    (void)DurableIO::write(*json::pretty(sidecar), CaptureLayout::metadataURL(clip));
    JournalClipReference::changed(clip);
    return CaptureTicket::Clip{clip, CaptureLayout::metadataURL(clip), std::nullopt};
}

// One run of `kDetections` detections over `home`; the journal CPU time of each detection.
std::vector<std::uint64_t> run(const Home& home, int firstNumber, double& indexUptime) {
    PersistenceJournal journal(home.journal, PersistenceJournal::sharedMaximumBytes, false);
    journal.registerHandler(DetectionHistory::journalKind, [&](const Uuid& id, std::string_view payload) {
        return DetectionHistory::applyJournalRecord(id, payload, home.detections, &journal);
    });
    journal.registerHandler(CaptureTicket::actionKind, [&](const Uuid& id, std::string_view payload) {
        return CaptureTicket::applyJournalAction(id, payload, home.journalState, &journal);
    });
    journal.registerHandler(CaptureTicket::cardKind, [&](const Uuid& id, std::string_view payload) {
        return CaptureTicket::applyJournalCard(id, payload, home.journalState, &journal);
    });
    journal.markHandlersRegistered();
    journal.replay();
    journal.drain();

    auto queue = std::make_shared<SerialQueue>("bench.capture-ticket");
    std::vector<std::uint64_t> costs;
    for (int i = 0; i < kDetections; ++i) {
        const int number = firstNumber + i;
        indexUptime += kSpacingSeconds;
        const Clock::Date when = *dateFromUnixSeconds(kFirstDetection + number * kSpacingSeconds);
        const std::uint64_t before = CPULedger::shared().totals(CPULedger::journal).cpuNanoseconds;

        auto ticket = std::make_shared<CaptureTicket>(std::string("Standard"), std::string("standard"), queue, &journal);
        ticket->record(recordAt(when));
        ticket->disposition(false, "no card");
        ticket->setAction("performed", std::nullopt, std::nullopt);
        journal.drain();
        ticket->complete(saveClip(home, ticket->id(), when, number));
        journal.drain();

        costs.push_back(CPULedger::shared().totals(CPULedger::journal).cpuNanoseconds - before);
    }
    // Every state and record of every detection applied: nothing waits in the journal.
    if (journal.status().count != 0) std::fprintf(stderr, "journal still holds %lld intents\n", static_cast<long long>(journal.status().count));
    // The tickets' sidecar work ends before the journal goes.
    std::latch flushed{1};
    CaptureTicket::flushPersistence(nullptr, [&flushed] { flushed.count_down(); });
    flushed.wait();
    return costs;
}

double meanMicroseconds(const std::vector<std::uint64_t>& costs, std::size_t from, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = from; i < from + count; ++i) total += costs[i];
    return static_cast<double>(total) / static_cast<double>(count) / 1000.0;
}

void BM_JournalCostPerDetection(benchmark::State& state) {
    const bool restart = state.range(0) != 0;
    // The figure is CPU time; syncs that return at once only spare the run's waiting.
    const SystemCallOverride noSyncs(bench::skipSyncs);
    BenchFolder folder("journal-per-detection");
    const Home home(folder.path);
    JournalClipReference::setFolderOverride(home.clips);
    // The clip lock as the program installs it at launch; clips stay where they are saved.
    ClipFileLock::folderLock = FinderTags::withClipFileLock;
    ClipFileLock::currentLocation = [](const fs::path& clip) -> std::optional<fs::path> { return clip; };
    double indexUptime = 0;
    JournalClipAddressIndex::setSharedUptimeOverride([&indexUptime] { return indexUptime; });
    std::vector<std::uint64_t> costs;
    for (auto _ : state) {
        costs = run(home, 0, indexUptime);
        // A restart a while later: a new journal over what the first run left.
        if (restart) {
            indexUptime += 60;
            costs = run(home, kDetections, indexUptime);
        }
    }
    JournalClipAddressIndex::setSharedUptimeOverride(nullptr);
    ClipFileLock::folderLock = nullptr;
    ClipFileLock::currentLocation = nullptr;
    JournalClipReference::setFolderOverride(std::nullopt);
    const double first = meanMicroseconds(costs, 0, kMeasured);
    const double last = meanMicroseconds(costs, costs.size() - kMeasured, kMeasured);
    state.counters["first100_us"] = first;
    state.counters["last100_us"] = last;
    state.counters["ratio"] = first > 0 ? last / first : 0;
}
BENCHMARK(BM_JournalCostPerDetection)->ArgName("restart")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// What a lookup costs that the recent clips cannot answer: the build of a day of `state.range(0)`
// clips saved as above (listing the day, reading every sidecar), as each detection's states paid
// every few detections before a detection's clip was found among the clips saved lately.
void BM_ClipIndexDayBuild(benchmark::State& state) {
    const SystemCallOverride noSyncs(bench::skipSyncs);
    BenchFolder folder("clip-index-day");
    const Home home(folder.path);
    JournalClipReference::setFolderOverride(home.clips);
    const int clips = static_cast<int>(state.range(0));
    std::optional<JournalClipReference> reference;
    for (int number = 0; number < clips; ++number) {
        const Clock::Date when = *dateFromUnixSeconds(kFirstDetection + number * kSpacingSeconds);
        reference = JournalClipReference::make(saveClip(home, Uuid::random(), when, number).audioURL);
    }
    double uptime = 0;
    JournalClipAddressIndex index(5, 4, 20'000, [&uptime] { return uptime; });
    for (auto _ : state) {
        uptime += 5;  // the day built before has expired
        if (!index.resolve(*reference, home.clips).url) state.SkipWithError("the clip was not found");
    }
    JournalClipReference::setFolderOverride(std::nullopt);
}
BENCHMARK(BM_ClipIndexDayBuild)->ArgName("clips")->Arg(100)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
