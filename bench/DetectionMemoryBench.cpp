// What a detection leaves behind: detected clucks handed to the controller one by one as the
// native intake hands them over (with a capture ticket, whose capture ends without a clip), each
// offered as a verdict card that nobody judges, through the real catch-up stack, capture tickets,
// recovered offers and detection journal on a journal of their own, on the disk under test.
//
// BM_DetectionsLeaveBoundedMemory: reported after the first 100 and after the last of `range(0)`
// detections (10,000: goal within a few MB of the first figure, and the same journal cost per
// detection at both points):
//   rssAt100MiB, rssAtEndMiB    resident memory of the process (from /proc/self/statm)
//   rssGrowthMiB                the difference
//   rssAt2500MiB, rssGrowthAfter2500MiB  the same after 2,500 detections (runs of more), when the
//                               controller keeps its most tickets (2,048) and the stack its most
//                               cards (500): what grows after that point is not bounded by either
//   bytesPer…, cpuMsPer…        bytes the process wrote (/proc/self/io "wchar"; the journal and
//                               its handlers are the only writers) and CPU time of all its threads,
//                               per detection, averaged over detections 51–100 and over the last 50
//   cards                       cards on the stack at the end
//   journalPending, journalRejected  intents still waiting at the end, and those set aside
//   stateFiles                  files in "Journal State/Cards" and "Actions" at the end (one per
//                               detection until pruned)
//
// BM_HeapKeptPerDetection: the heap (bench/HeapInUse.h) each detection leaves in use, over
// detections 101–600, while the tickets and the stack fill, and over detections 3,001–3,500,
// after every bound is reached (goal: no byte a detection once the bounds are reached):
//   heapBytesPerDetectionFilling, heapBytesPerDetectionAfterBounds
//   tickets                     capture tickets the controller keeps at the end (at most 2,048)
//   cards                       cards on the stack at the end (at most 500)
//
// BM_UnjudgedCardsCostStaysFlat: a day of unjudged pops, 2,000 offers, with the CPU time per offer
// (all threads, averaged over the 50 offers before each point), the bytes written per offer and
// the resident memory at 100, 500 (a full stack) and 2,000 offers: "cpuMsPerOfferAt…",
// "bytesPerOfferAt…", "rssAt…MiB" (goal: the same CPU per offer at all three points, and memory
// flat from 500 on, under 120 MB).
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/controller/DetectionJournal.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/review/DetectionHistory.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Burlix/review/VerdictLog.h"
#include "bench/BenchFolder.h"
#include "bench/DetectionFixture.h"
#include "bench/HeapInUse.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

using bench::BenchFolder;

// The real stack behind the controller's card port, as the program puts it there.
struct StackCards final : VerdictCardStack {
    std::shared_ptr<CatchUpStack> stack;
    std::int64_t admitted = 0;
    void pushDurably(VerdictCard card, std::function<void(bool)> didAdmit) override {
        CatchUpStackItem::Item item;
        item.sound = card.sound;
        item.detectedAt = card.detectedAt;
        item.confidence = card.confidence;
        for (const std::string& button : card.buttons) {
            if (auto verdict = fromRawValue<DetectionVerdict>(button)) item.buttons.push_back(*verdict);
        }
        item.model = card.model;
        item.calls = card.calls;
        item.modelName = card.modelName;
        item.detectionID = card.detectionID;
        item.detectedAtSeconds = card.detectedAtSeconds;
        if (card.sequenceIdentities) {
            std::vector<CatchUpStackItem::MemberIdentity> members;
            for (const VerdictCard::MemberIdentity& member : *card.sequenceIdentities) {
                members.push_back({member.detectedAt, member.model, member.modelName, member.detectionID, member.detectedAtSeconds});
            }
            item.sequenceIdentities = std::move(members);
        }
        item.idleSeconds = card.idleSeconds;
        stack->pushDurably(std::move(item), [this, didAdmit = std::move(didAdmit)](bool durable) {
            admitted += durable ? 1 : 0;
            didAdmit(durable);
        });
    }
};

double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes handed to write() by the process so far.
double bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

double cpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The figures of a run at one of its points: resident memory and heap in use there, and the CPU
// time and bytes written per detection over the 50 detections before it.
struct Point {
    double rssMiB = 0;
    double heapBytes = 0;
    double cpuMsPerDetection = 0;
    double bytesPerDetection = 0;
};

// What a run of detections left.
struct Run {
    std::map<int, Point> points;
    std::int64_t admitted = 0;
    std::size_t cards = 0;
    std::size_t tickets = 0;
    std::int64_t journalPending = 0;
    std::int64_t journalRejected = 0;
    std::size_t stateFiles = 0;
};

// Hands `detections` clucks to the controller, ten a minute of fake time, each offered as a card
// nobody judges and each with its ticket, whose capture ends a second later without a clip;
// measures at each of `points` (each at least 50).
Run runDetections(int detections, const std::set<int>& points) {
    Run run;
    BenchFolder folder("detection-memory");
    bench::DetectionFixture fixture;
    const std::shared_ptr<FakeClock>& clock = fixture.clock;
    const std::shared_ptr<ManualExecutor>& main = fixture.main;
    VerdictLog::setURLOverride(folder.path / "verdicts.jsonl");
    // The journal and the detections' dates follow the benchmark's clock, so that its retries
    // and the age of its intents see the minutes that ten detections a minute take.
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false, *clock);
    CaptureReplay::setEnvironment({nullptr, {}, {}, clock->now()});
    DetectionHistory::setClock(clock.get());
    ReviewStackPlaces places{&journal, folder.path / "catch-up-stack.json", folder.path / "offers.json",
                             folder.path / "Journal State", clock.get()};
    journal.registerHandler(CatchUpStackPersistence::journalKind, [places](const Uuid& id, std::string_view data) {
        return CatchUpStackPersistence::applyJournalStack(id, data, places);
    });
    journal.registerHandler(RecoveredReviewOffers::journalKind, [places](const Uuid& id, std::string_view data) {
        return RecoveredReviewOffers::applyJournalOffer(id, data, places);
    });
    journal.registerHandler(DetectionHistory::CaptureTicket::cardKind, [places, &journal](const Uuid& id, std::string_view data) {
        return DetectionHistory::CaptureTicket::applyJournalCard(id, data, places.journalState, &journal);
    });
    journal.registerHandler(DetectionHistory::CaptureTicket::actionKind, [places, &journal](const Uuid& id, std::string_view data) {
        return DetectionHistory::CaptureTicket::applyJournalAction(id, data, places.journalState, &journal);
    });
    // The day files are other benchmarks' subject: their records settle at once.
    journal.registerHandler(DetectionHistory::journalKind, [](const Uuid&, std::string_view) { return true; });
    DetectionJournal records(&journal);
    StackCards cards;
    cards.stack = CatchUpStack::make(fixture.defaults, places);
    {
        DetectionServices services;
        services.cards = &cards;
        services.journal = &records;
        fixture.build(services);
        // Every detection of the program comes with a ticket: its card's disposition goes
        // to the ticket, not to a clip's sidecar facts waiting for a clip.
        fixture.tickets = Intake::captureTickets(&journal, main);
        std::map<int, std::pair<double, double>> marks;  // point -> bytes and CPU 50 detections before it
        for (int index = 1; index <= detections; ++index) {
            // Ten a minute, as a busy user pops.
            main->advance(5);
            const std::shared_ptr<IntakeTicket> ticket = fixture.hearCluck(clock->uptime());
            main->runUntilIdle();
            journal.drain();  // the offer is written; its admission comes back to the main actor
            main->runUntilIdle();
            journal.drain();  // the snapshot, the card state and the records are applied
            main->runUntilIdle();
            // A second later the capture has ended, here without a clip. The ticket's states
            // are versioned by the fake clock, which moves as the real one would (states made
            // in one instant would tie; of those the one further along is kept).
            main->advance(1);
            ticket->complete(nullptr);
            main->runUntilIdle();
            journal.drain();
            main->runUntilIdle();
            if (points.contains(index + 50)) marks[index + 50] = {bytesWritten(), cpuMilliseconds()};
            if (points.contains(index)) {
                const auto [bytesMark, cpuMark] = marks[index];
                run.points[index] = Point{residentMiB(), bench::heapInUse(), (cpuMilliseconds() - cpuMark) / 50,
                                          (bytesWritten() - bytesMark) / 50};
            }
        }
        run.tickets = fixture.controller->detectionTickets.size();
        fixture.controller.reset();
        main->runUntilIdle();
    }
    run.admitted = cards.admitted;
    run.cards = cards.stack->items().size();
    run.journalPending = journal.status().count;
    run.journalRejected = journal.status().rejected;
    for (const char* kind : {"Cards", "Actions"}) {
        std::error_code error;
        for (auto entry = std::filesystem::directory_iterator(places.journalState / kind, error);
             !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
            ++run.stateFiles;
        }
    }
    cards.stack.reset();
    journal.drain();
    main->runUntilIdle();
    VerdictLog::setURLOverride(std::nullopt);
    CaptureReplay::setEnvironment({});
    DetectionHistory::setClock(nullptr);
    return run;
}

// The counters every run reports at its end.
void countEnd(benchmark::State& state, const Run& run, int detections) {
    if (run.admitted != detections) state.SkipWithError("a card was not admitted");
    state.counters["cards"] = double(run.cards);
    state.counters["journalPending"] = double(run.journalPending);
    state.counters["journalRejected"] = double(run.journalRejected);
    state.counters["stateFiles"] = double(run.stateFiles);
}

void BM_DetectionsLeaveBoundedMemory(benchmark::State& state) {
    const int detections = int(state.range(0));
    for (auto _ : state) {
        std::set<int> points{100, detections};
        if (detections > 2'500) points.insert(2'500);
        const Run run = runDetections(detections, points);
        const Point& first = run.points.at(100);
        const Point& end = run.points.at(detections);
        state.counters["rssAt100MiB"] = first.rssMiB;
        state.counters["rssAtEndMiB"] = end.rssMiB;
        state.counters["rssGrowthMiB"] = end.rssMiB - first.rssMiB;
        if (detections > 2'500) {
            state.counters["rssAt2500MiB"] = run.points.at(2'500).rssMiB;
            state.counters["rssGrowthAfter2500MiB"] = end.rssMiB - run.points.at(2'500).rssMiB;
        }
        state.counters["bytesPerDetectionAt100"] = first.bytesPerDetection;
        state.counters["bytesPerDetectionAtEnd"] = end.bytesPerDetection;
        state.counters["cpuMsPerDetectionAt100"] = first.cpuMsPerDetection;
        state.counters["cpuMsPerDetectionAtEnd"] = end.cpuMsPerDetection;
        countEnd(state, run, detections);
    }
}
BENCHMARK(BM_DetectionsLeaveBoundedMemory)->Arg(1'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HeapKeptPerDetection(benchmark::State& state) {
    for (auto _ : state) {
        const Run run = runDetections(3'500, {100, 600, 3'000, 3'500});
        const auto perDetection = [&](int from, int to) {
            return (run.points.at(to).heapBytes - run.points.at(from).heapBytes) / double(to - from);
        };
        state.counters["heapBytesPerDetectionFilling"] = perDetection(100, 600);
        state.counters["heapBytesPerDetectionAfterBounds"] = perDetection(3'000, 3'500);
        state.counters["tickets"] = double(run.tickets);
        countEnd(state, run, 3'500);
    }
}
BENCHMARK(BM_HeapKeptPerDetection)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UnjudgedCardsCostStaysFlat(benchmark::State& state) {
    constexpr int offers = 2'000;
    for (auto _ : state) {
        const Run run = runDetections(offers, {100, 500, offers});
        for (const auto& [at, point] : run.points) {
            state.counters[fmt::format("cpuMsPerOfferAt{}", at)] = point.cpuMsPerDetection;
            state.counters[fmt::format("bytesPerOfferAt{}", at)] = point.bytesPerDetection;
            state.counters[fmt::format("rssAt{}MiB", at)] = point.rssMiB;
        }
        countEnd(state, run, offers);
    }
}
BENCHMARK(BM_UnjudgedCardsCostStaysFlat)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace burlix
