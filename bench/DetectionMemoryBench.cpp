// What a detection leaves behind: detected clucks handed to the controller one by one as the
// native intake hands them over (with a capture ticket, whose capture ends without a clip), each
// offered as a verdict card that nobody judges, through the real catch-up stack, capture tickets
// and detection journal on a journal of their own, on the disk under test. Reported after the
// first 100 and after the last of `range(0)` detections (10,000: goal within a few MB of the
// first figure, and the same journal cost per detection at both points):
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
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

void BM_DetectionsLeaveBoundedMemory(benchmark::State& state) {
    const int detections = int(state.range(0));
    for (auto _ : state) {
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
        double rssAt100 = 0, rssAt2500 = 0, rssAtEnd = 0, bytesAt100 = 0, cpuAt100 = 0, bytesAtEnd = 0, cpuAtEnd = 0;
        {
            DetectionServices services;
            services.cards = &cards;
            services.journal = &records;
            fixture.build(services);
            // Every detection of the program comes with a ticket: its card's disposition goes
            // to the ticket, not to a clip's sidecar facts waiting for a clip.
            fixture.tickets = Intake::captureTickets(&journal, main);
            double bytesMark = 0, cpuMark = 0;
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
                if (index == 50 || index == detections - 50) {
                    bytesMark = bytesWritten();
                    cpuMark = cpuMilliseconds();
                } else if (index == 100) {
                    rssAt100 = residentMiB();
                    bytesAt100 = (bytesWritten() - bytesMark) / 50;
                    cpuAt100 = (cpuMilliseconds() - cpuMark) / 50;
                } else if (index == 2'500) {
                    rssAt2500 = residentMiB();
                }
            }
            bytesAtEnd = (bytesWritten() - bytesMark) / 50;
            cpuAtEnd = (cpuMilliseconds() - cpuMark) / 50;
            rssAtEnd = residentMiB();
            fixture.controller.reset();
            main->runUntilIdle();
        }
        if (cards.admitted != detections) state.SkipWithError("a card was not admitted");
        state.counters["rssAt100MiB"] = rssAt100;
        state.counters["rssAtEndMiB"] = rssAtEnd;
        state.counters["rssGrowthMiB"] = rssAtEnd - rssAt100;
        if (detections > 2'500) {
            state.counters["rssAt2500MiB"] = rssAt2500;
            state.counters["rssGrowthAfter2500MiB"] = rssAtEnd - rssAt2500;
        }
        state.counters["bytesPerDetectionAt100"] = bytesAt100;
        state.counters["bytesPerDetectionAtEnd"] = bytesAtEnd;
        state.counters["cpuMsPerDetectionAt100"] = cpuAt100;
        state.counters["cpuMsPerDetectionAtEnd"] = cpuAtEnd;
        state.counters["cards"] = double(cards.stack->items().size());
        state.counters["journalPending"] = double(journal.status().count);
        state.counters["journalRejected"] = double(journal.status().rejected);
        std::size_t stateFiles = 0;
        for (const char* kind : {"Cards", "Actions"}) {
            std::error_code error;
            for (auto entry = std::filesystem::directory_iterator(places.journalState / kind, error);
                 !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
                ++stateFiles;
            }
        }
        state.counters["stateFiles"] = double(stateFiles);
        cards.stack.reset();
        journal.drain();
        main->runUntilIdle();
        VerdictLog::setURLOverride(std::nullopt);
        CaptureReplay::setEnvironment({});
        DetectionHistory::setClock(nullptr);
    }
}
BENCHMARK(BM_DetectionsLeaveBoundedMemory)->Arg(1'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace burlix
