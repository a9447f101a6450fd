// Speed of the catch-up stack and the verdict log: the main actor's share of admitting an offer
// into a stack of 200 cards (matching and merging; a new card journals its offer, no snapshot;
// goal under 200 µs), the main actor's work from a verdict's journal answer to the next card
// shown on the stack's window (goal under 2 ms), and an append to and a `recent(limit: 500)` of a verdict log of 10,000 lines
// (goal under 30 ms each; the append reads and checks the whole log and syncs), on a log read
// before and on one read for the first time.
//
// The folders lie under $BURLIX_BENCH_DIR, else the system's temporary directory: put it on the
// disk being measured (a tmpfs makes every sync free).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QApplication>

#include "bench/BenchFolder.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/ui/stack/CatchUpStackWindow.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Burlix/review/VerdictLog.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using bench::BenchFolder;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

CatchUpStackItem::Item card(int index) {
    CatchUpStackItem::Item item;
    item.sound = "cluck";
    item.detectedAt = *dateFromUnixSeconds(kNoon + index);
    item.confidence = 0.9f;
    item.buttons = {DetectionVerdict::truePositive, DetectionVerdict::unsure, DetectionVerdict::falsePositive};
    item.model = "standard";
    item.detectionID = Uuid::random();
    item.detectedAtSeconds = kNoon + index;
    return item;
}

// The stack's files in `folder`, with the journal's two stack handlers registered.
ReviewStackPlaces stackPlaces(PersistenceJournal& journal, const std::filesystem::path& folder) {
    ReviewStackPlaces places{&journal, folder / "catch-up-stack.json", folder / "offers.json", folder / "Journal State",
                             nullptr};
    journal.registerHandler(CatchUpStackPersistence::journalKind, [places](const Uuid& id, std::string_view data) {
        return CatchUpStackPersistence::applyJournalStack(id, data, places);
    });
    journal.registerHandler(RecoveredReviewOffers::journalKind, [places](const Uuid& id, std::string_view data) {
        return RecoveredReviewOffers::applyJournalOffer(id, data, places);
    });
    return places;
}

// A new offer admitted into a stack of 200 cards (200 to 249 as the benchmark runs): the main
// actor's share of the admission (the privacy filter, encoding and handing the offer to the
// journal; then matching it against every card and recent offer, pushing it, and merging the
// journal's announcement of the offer), without the journal's own work.
void BM_AdmissionWith200Cards(benchmark::State& state) {
    BenchFolder folder("catch-up");
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    const ReviewStackPlaces places = stackPlaces(journal, folder.path);
    UserDefaults defaults;
    auto stack = CatchUpStack::make(defaults, places);
    for (int index = 0; index < 200; ++index) stack->acceptAdmittedOffer(card(index), true);
    journal.drain();
    int next = 200;
    for (auto _ : state) {
        bool admitted = false;
        stack->pushDurably(card(next++), [&admitted](bool durable) { admitted = durable; });
        state.PauseTiming();
        journal.drain();  // the journal writes on its own queue
        state.ResumeTiming();
        main->runUntilIdle();
        if (!admitted) state.SkipWithError("not admitted");
        // The journal's announcement of the offer it kept merges into the new card, also here.
        state.PauseTiming();
        journal.drain();
        state.ResumeTiming();
        main->runUntilIdle();
    }
    stack.reset();
    journal.drain();
    MainActor::install(nullptr);
}
BENCHMARK(BM_AdmissionWith200Cards)->Unit(benchmark::kMicrosecond)->Iterations(50);

// A verdict pressed on the front card of 100 (100 down to 51 as the benchmark runs), shown on
// the stack's window offscreen: once the journal has made the verdict durable, the main actor's
// work from its answer to the next card on the window (the reviewed mark, the toss's picture of
// the card, the next card put up and risen), without the journal's own work.
void BM_VerdictAnswerToNextCard(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    BenchFolder folder("verdict-answer");
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    // No clips there: the verdicts stay pending in the journal.
    FalsePositiveLog::journalClipsOverride = folder.path / "Clips";
    VerdictLog::setURLOverride(folder.path / "verdicts.jsonl");
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    const ReviewStackPlaces places = stackPlaces(journal, folder.path);
    UserDefaults defaults;
    {
        CatchUpStackWindow window;
        window.setSimulatesShowing(true);
        auto panel = window.makePanel();
        auto stack = CatchUpStack::make(defaults, places, panel.get(), nullptr, {});
        for (int index = 0; index < 100; ++index) stack->acceptAdmittedOffer(card(index), true);
        stack->presentIfNeeded();
        journal.drain();
        main->runUntilIdle();
        for (auto _ : state) {
            state.PauseTiming();
            const std::size_t before = stack->items().size();
            stack->handle(VerdictCardFace::Action::of(DetectionVerdict::falsePositive));
            main->runUntilIdle();
            journal.drain();  // the verdict is durable; its answer waits on the main actor
            state.ResumeTiming();
            main->runUntilIdle();
            state.PauseTiming();
            if (stack->items().size() != before - 1 || window.card() == nullptr) state.SkipWithError("no next card");
            state.ResumeTiming();
        }
        stack.reset();
        journal.drain();
        main->runUntilIdle();
    }
    FalsePositiveLog::journalClipsOverride.reset();
    VerdictLog::setURLOverride(std::nullopt);
    MainActor::install(nullptr);
}
BENCHMARK(BM_VerdictAnswerToNextCard)->Unit(benchmark::kMicrosecond)->Iterations(50);

std::string verdictLine(int index) {
    VerdictRecord record;
    record.sound = "cluck";
    record.detectedAt = *dateFromUnixSeconds(kNoon + index);
    record.model = "standard";
    record.confidence = 0.8f;
    record.given = DetectionVerdict::falsePositive;
    record.at = *dateFromUnixSeconds(kNoon + index + 60);
    record.detectionID = Uuid::random();
    record.detectedAtSeconds = kNoon + index + 0.25;
    record.journalID = Uuid::random();
    return *json::compact(record.toJSON(VerdictRecord::Times::iso)) + "\n";
}

// A log of 10,000 lines. The log keeps what it decoded last and decodes only what was appended
// since, so a log seen before costs little; `other` differs in its first line, and alternating
// the two makes every read decode the whole log, as the first read after a launch does.
struct TenThousandLines {
    BenchFolder folder{"verdict-log"};
    fs::path file = folder.path / "verdicts.jsonl";
    std::string bytes, other;
    TenThousandLines() {
        for (int index = 0; index < 10'000; ++index) bytes += verdictLine(index);
        other = verdictLine(-1) + bytes.substr(bytes.find('\n') + 1);
        VerdictLog::setURLOverride(file);
    }
    void write(const std::string& content) const {
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
    }
    ~TenThousandLines() { VerdictLog::setURLOverride(std::nullopt); }
};

VerdictRecord skipRecord() {
    VerdictRecord record;
    record.sound = "cluck";
    record.detectedAt = *dateFromUnixSeconds(kNoon + 20'000);
    record.at = *dateFromUnixSeconds(kNoon + 20'060);
    return record;
}

// Appends to a log of 10,000 lines (and a few more as it runs), as the program does.
void BM_VerdictLogAppendTo10000Lines(benchmark::State& state) {
    TenThousandLines log;
    log.write(log.bytes);
    (void)VerdictLog::recent(1);
    VerdictRecord record = skipRecord();
    for (auto _ : state) {
        record.journalID = Uuid::random();
        if (!VerdictLog::appendSynchronously(record)) state.SkipWithError("append failed");
    }
}
BENCHMARK(BM_VerdictLogAppendTo10000Lines)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same on a log not seen before.
void BM_VerdictLogFirstAppendTo10000Lines(benchmark::State& state) {
    TenThousandLines log;
    VerdictRecord record = skipRecord();
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        log.write((flip = !flip) ? log.bytes : log.other);
        record.journalID = Uuid::random();
        state.ResumeTiming();
        if (!VerdictLog::appendSynchronously(record)) state.SkipWithError("append failed");
    }
}
BENCHMARK(BM_VerdictLogFirstAppendTo10000Lines)->Unit(benchmark::kMillisecond);

void BM_VerdictLogRecent500Of10000Lines(benchmark::State& state) {
    TenThousandLines log;
    log.write(log.bytes);
    for (auto _ : state) {
        auto records = VerdictLog::recent(500);
        if (records.size() != 500) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_VerdictLogRecent500Of10000Lines)->Unit(benchmark::kMillisecond);

void BM_VerdictLogFirstRecent500Of10000Lines(benchmark::State& state) {
    TenThousandLines log;
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        log.write((flip = !flip) ? log.bytes : log.other);
        state.ResumeTiming();
        auto records = VerdictLog::recent(500);
        if (records.size() != 500) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_VerdictLogFirstRecent500Of10000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
