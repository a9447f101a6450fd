#include "Burlix/models/ModelUsage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/models/ModelUsageJournal.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace model_usage_tests {
namespace {

namespace fs = std::filesystem;
using Kind = ModelUsageIdentity::Kind;
namespace Journal = ModelUsageJournal;
using Choice = RoviroModelChoice;

ModelUsageIdentity builtin(std::string_view choice) { return {Kind::builtin, "builtin:" + std::string(choice)}; }

// Counts each label's publications.
struct CountingCounters final : PublicationCounters {
    PublicationCounter counter(std::string_view label) override {
        auto& slot = counts[std::string(label)];
        return {&slot, [](void* counter) noexcept { ++*static_cast<std::atomic<int>*>(counter); }};
    }
    std::map<std::string, std::atomic<int>> counts;
};

// The standard usage folder of the test run, a real journal on a manual executor (the main
// actor too) with the model usage kinds registered as the launch registers them.
class ModelUsageLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Journal::resetCache();
        MainActor::install(executor);
        PersistenceFlush::setBackgroundTarget(executor);
        journal = std::make_unique<PersistenceJournal>(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes,
                                                       false, *clock, executor);
    }
    void TearDown() override {
        usage.reset();
        settle();
        journal.reset();
        scoreboards.reset();
        HistoryPersistence::services() = {};
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
        Journal::resetCache();
        // The program's own folder, in the home every test of the process shares.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void registerHandlers() {
        scoreboards = std::make_unique<HistoryPersistence::ScoreboardStore>(*journal, temp.path() / "Journal State", [] {});
        Journal::installJournalServices(*journal);
        HistoryPersistence::registerJournalHandlers(*scoreboards, HistoryPersistence::services());
        journal->markHandlersRegistered();
        journal->replay();
    }
    ModelUsage& makeLedger(bool inBackground = false, PersistenceJournal* override = nullptr) {
        usage = ModelUsage::make(folder, override ? override : journal.get(), inBackground, counters);
        usage->clock = clock.get();
        return *usage;
    }
    void settle() {
        for (int round = 0; round < 20; ++round) executor->advance(0.05);
    }
    Clock::Date at(double seconds) const { return start + std::chrono::milliseconds(static_cast<long>(seconds * 1000)); }
    std::vector<ModelUsageIdentity> identities(const std::vector<ModelUsageEvent>& events) const {
        std::vector<ModelUsageIdentity> result;
        for (const auto& event : events) result.push_back(event.identity);
        return result;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>(clock);
    test::TempDir temp{"model-usage"};
    fs::path folder = Journal::defaultDirectory();
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<HistoryPersistence::ScoreboardStore> scoreboards;
    CountingCounters counters;
    std::shared_ptr<ModelUsage> usage;
    const Clock::Date start = clock->now();
};

TEST_F(ModelUsageLedgerTest, NotesAreJournaledOncePublishedWhenDurableAndAppliedToTheEventFile) {
    registerHandlers();
    ModelUsage& ledger = makeLedger();
    ledger.noteLive(Choice::standard, std::nullopt, "launch", at(0));
    ledger.noteLive(Choice::standard, std::nullopt, "switch", at(1));  // the same model again
    EXPECT_TRUE(ledger.events->empty()) << "nothing is published before the journal has it";
    ledger.noteLive(Choice::trained, "my_pops", "switch", at(2));
    ledger.noteLive(Choice::trained, "my_pops", "switch", at(3));  // waits for admission: still the same model
    ledger.noteLive(Choice::trained, std::nullopt, "switch", at(4));  // no name: no identity
    ledger.noteLive(Choice::standard, std::nullopt, "switch", at(5));
    ledger.noteLive(Choice::expanded, std::nullopt, "launch", at(4));  // a launch behind a newer event
    ledger.noteLive(Choice::expanded, std::nullopt, "reload", at(6));  // not an event text
    settle();

    // A name the capture-name rules do not admit is kept only in its opaque form.
    const ModelUsageIdentity trained{Kind::opaque, CaptureNameAdmission::modelOutput("my_pops")};
    const std::vector<ModelUsageIdentity> expected{builtin("standard"), trained, builtin("standard")};
    EXPECT_EQ(identities(*ledger.events), expected);
    EXPECT_EQ(ledger.events->front().event, "launch");
    EXPECT_EQ(counters.counts["ModelUsage.events"], 1 + 3);  // the load, then one per event
    const auto written = Journal::readEvents(folder / "history.ndjson");
    EXPECT_EQ(identities(written), expected);
    for (std::size_t index = 0; index < written.size(); ++index) {
        EXPECT_EQ(written[index].journalEventID, (*ledger.events)[index].journalEventID);
        EXPECT_TRUE(written[index].journalEventID.has_value());
    }
    EXPECT_EQ(journal->status().count, 0);

    // A new ledger loads the same events back.
    ModelUsage& reloaded = makeLedger();
    EXPECT_EQ(identities(*reloaded.events), expected);
}

TEST_F(ModelUsageLedgerTest, AdmittedEventsNotYetAppliedAreLoadedOnceAndNotesDuringABackgroundLoadWait) {
    // No handlers yet: intents are durable but unapplied, as after a crash before the apply.
    {
        ModelUsage& first = makeLedger();
        first.noteLive(Choice::guttural, std::nullopt, "launch", at(0));
        settle();
        ASSERT_EQ(first.events->size(), 1u);
    }
    // The same event already in the file as well as pending in the journal is kept once.
    const auto pending = Journal::pendingEvents(*journal);
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(Journal::applyLive(Uuid::random(), *json::compact(*Journal::Live{*pending[0].journalEventID, pending[0]}.toJSON()),
                                   folder));
    ModelUsage& ledger = makeLedger(true);
    EXPECT_TRUE(ledger.isLoading());
    ledger.noteLive(Choice::guttural, std::nullopt, "switch", at(1));   // the loaded history ends with it
    ledger.noteLive(Choice::expanded, std::nullopt, "launch", at(-1));  // older than the loaded event
    ledger.noteLive(Choice::expanded, std::nullopt, "switch", at(2));
    registerHandlers();
    settle();
    EXPECT_FALSE(ledger.isLoading());
    EXPECT_EQ(identities(*ledger.events), (std::vector<ModelUsageIdentity>{builtin("guttural"), builtin("expanded")}));
    EXPECT_EQ(Journal::readEvents(folder / "history.ndjson").size(), 2u);
}

TEST_F(ModelUsageLedgerTest, StoredDaysGoThroughTheJournalAndBadDaysAreSkipped) {
    registerHandlers();
    ModelUsage& ledger = makeLedger();
    const ModelUsageModels good{{builtin("standard"), {2, 3}}};
    std::optional<bool> result;
    ledger.storeDurably({{"2025-03-01", good},
                         {"2025-3-1", good},
                         {"2025-03-02", {{builtin("standard"), {1, -1}}}},
                         {"2025-03-03", {{{Kind::quarantined, "x y"}, {1, 1}}}}},
                        [&](bool stored) { result = stored; });
    settle();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(*ledger.clipDays, (ModelUsageDays{{"2025-03-01", good}}));
    ASSERT_TRUE(ledger.countedAt->has_value());
    EXPECT_NEAR(unixSeconds(**ledger.countedAt), unixSeconds(start), 1e-3);  // when it was stored
    auto days = Journal::decodeCounts(test::readFile(folder / "clip-usage.json"));
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(*days, (ModelUsageDays{{"2025-03-01", good}}));
    EXPECT_TRUE(fs::exists(folder / ".usage-days/2025-03-01.json"));

    // Every day good: true. An empty map submits nothing.
    result.reset();
    ledger.storeDurably({}, [&](bool stored) { result = stored; });
    settle();
    EXPECT_EQ(result, true);
}

TEST_F(ModelUsageLedgerTest, WithoutAJournalTheLedgerWritesBothFilesItself) {
    test::TempDir other{"model-usage-other"};
    usage = ModelUsage::make(other.path() / "Models", nullptr, false, counters);
    usage->clock = clock.get();
    usage->noteLive(Choice::standard, std::nullopt, "launch", at(0));
    usage->noteLive(Choice::trained, "my_pops", "switch", at(1));
    EXPECT_EQ(usage->events->size(), 2u);
    const auto written = Journal::readEvents(other.path() / "Models/history.ndjson");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_FALSE(written[0].journalEventID.has_value());

    std::optional<bool> result;
    usage->storeDurably({}, [&](bool stored) { result = stored; });
    EXPECT_EQ(result, true);
    EXPECT_EQ(usage->countedAt.value(), std::nullopt);
    const ModelUsageModels counts{{{Kind::quarantined, "standard"}, {1, 1}}};
    Log::Capture capture;
    usage->storeDurably({{"2025-03-01", counts}}, [&](bool stored) { result = stored; });
    EXPECT_EQ(usage->countedAt.value(), clock->now());
    auto days = Journal::decodeCounts(test::readFile(other.path() / "Models/clip-usage.json"));
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(days->at("2025-03-01"), counts);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Quarantined 1 ambiguous model usage entries"}));
}

}  // namespace
}  // namespace model_usage_tests
}  // namespace burlix

namespace burlix {
namespace model_usage_tests {
namespace {

// Sets environment variables for one test and restores them.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value, 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A ledger without a journal, filled by its own notes and stores, in UTC with English numbers.
class ModelUsageSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(executor);
        usage = ModelUsage::make(temp.path() / "Models", nullptr, false, counters);
    }
    void TearDown() override {
        usage.reset();
        MainActor::install(nullptr);
    }
    // 2025-03-05 15:05 UTC plus `hours`.
    static Clock::Date hoursIn(double hours) {
        return *dateFromUnixSeconds(1'741'187'100 + hours * 3600);
    }
    std::vector<std::string> linesFor(std::string_view key, double nowHours) {
        return ModelUsage::lines(usage->summary(key), hoursIn(nowHours));
    }

    ScopedEnvironment environment{{"TZ", "UTC"}, {"LC_ALL", "en_US.UTF-8"}};
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    test::TempDir temp{"model-usage-summary"};
    CountingCounters counters;
    std::shared_ptr<ModelUsage> usage;
};

TEST_F(ModelUsageSummaryTest, LiveSpansInWords) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(linesFor("builtin:standard", 0), Lines{});

    usage->noteLive(Choice::standard, std::nullopt, "launch", hoursIn(0));
    // The locale's own time form: ICU puts a narrow no-break space before the day period.
    EXPECT_EQ(linesFor("builtin:standard", 30), Lines{"Live since Mar 5, 3:05\u202fPM (1 day)"});
    EXPECT_EQ(linesFor("builtin:standard", 36), Lines{"Live since Mar 5, 3:05\u202fPM (2 days)"});
    {
        ScopedEnvironment german{{"LC_ALL", "de_DE.UTF-8"}};
        EXPECT_EQ(linesFor("builtin:standard", 30), Lines{"Live since 5. M\u00e4rz, 15:05 (1 day)"});
    }

    usage->noteLive(Choice::expanded, std::nullopt, "switch", hoursIn(10.0 / 60));
    EXPECT_EQ(linesFor("builtin:standard", 100), Lines{"Live Mar 5 \u2013 Mar 5 (under a day)"});
    usage->noteLive(Choice::standard, std::nullopt, "switch", hoursIn(48));
    usage->noteLive(Choice::guttural, std::nullopt, "switch", hoursIn(60));
    EXPECT_EQ(linesFor("builtin:standard", 100), Lines{"Live 2 times, under a day in all, last until Mar 8"});
    usage->noteLive(Choice::standard, std::nullopt, "switch", hoursIn(72));
    EXPECT_EQ(linesFor("builtin:standard", 120), Lines{"Live 3 times, 3 days in all, live now"});
    EXPECT_EQ(usage->summary("builtin:standard").spans.size(), 3u);
    EXPECT_EQ(usage->summary("builtin:trained"), ModelUsage::Summary{});
}

TEST_F(ModelUsageSummaryTest, ClipDaysAndDetectionsInWords) {
    using Lines = std::vector<std::string>;
    const ModelUsageIdentity opaque = *ModelUsageIdentity::key(Choice::trained, "my_pops");
    usage->store({{"2025-03-01", {{opaque, {1, 1}}}}});
    EXPECT_EQ(linesFor("my_pops", 0), Lines{"Ran on 1 day, Mar 1 \u00b7 1 detection"});
    usage->store({{"2025-03-05", {{opaque, {1230, 4}}}}, {"2025-03-03", {{opaque, {3, 0}}}}});
    EXPECT_EQ(linesFor("my_pops", 0), Lines{"Ran on 2 days, Mar 1 \u2013 Mar 5 \u00b7 1,234 detections"});
    const auto summary = usage->summary("my_pops");
    EXPECT_EQ(summary.clipDays, 2);
    EXPECT_EQ(summary.firstClipDay, "2025-03-01");
    EXPECT_EQ(summary.lastClipDay, "2025-03-05");
}

}  // namespace
}  // namespace model_usage_tests
}  // namespace burlix
