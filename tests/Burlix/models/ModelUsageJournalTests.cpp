#include "Burlix/models/ModelUsageJournal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace model_usage_journal_tests {
namespace {

namespace fs = std::filesystem;
using Kind = ModelUsageIdentity::Kind;
namespace Journal = ModelUsageJournal;

Clock::Date at(double referenceSeconds) { return *dateFromReferenceSeconds(referenceSeconds); }

ModelUsageIdentity builtin(std::string_view choice) { return {Kind::builtin, "builtin:" + std::string(choice)}; }

std::string livePayload(const Uuid& eventID, const ModelUsageIdentity& identity, double seconds,
                        std::string event = "switch") {
    Journal::Live live{eventID, ModelUsageEvent{std::nullopt, at(seconds), identity, std::move(event)}};
    return *json::compact(*live.toJSON());
}

std::string countsPayload(std::string day, double version, ModelUsageModels models) {
    return *json::compact(Journal::Counts{std::move(day), version, std::move(models)}.toJSON());
}

std::vector<std::string> fileLines(const fs::path& file) {
    std::vector<std::string> result;
    const std::string bytes = test::readFile(file);
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(start, bytes.size()) << "the file ends with a line feed";
    return result;
}

// The usage folder of the test run (the standard one, inside the temporary home).
class ModelUsageJournalTest : public ::testing::Test {
protected:
    void SetUp() override { Journal::resetCache(); }
    void TearDown() override {
        Journal::resetCache();
        // The program's own folder, in the home every test of the process shares.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    ModelUsageDays storedDays() {
        auto days = Journal::decodeCounts(test::readFile(folder / "clip-usage.json"));
        EXPECT_TRUE(days.has_value());
        return days.value_or(ModelUsageDays{});
    }
    nlohmann::json receipt(const std::string& day) {
        return nlohmann::json::parse(test::readFile(folder / ".usage-days" / (day + ".json")));
    }

    fs::path folder = Journal::defaultDirectory();
};

TEST_F(ModelUsageJournalTest, AnEventIsWrittenOnceInTimeOrderWithItsEventID) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    const Uuid older = Uuid::random();
    const fs::path history = folder / "history.ndjson";

    ASSERT_TRUE(Journal::applyLive(Uuid::random(), livePayload(first, builtin("standard"), 1000, "launch"), folder));
    ASSERT_EQ(fileLines(history).size(), 1u);
    // A repeat of the same event (a replay after a crash) writes nothing.
    ASSERT_TRUE(Journal::applyLive(Uuid::random(), livePayload(first, builtin("standard"), 1000, "launch"), folder));
    ASSERT_TRUE(Journal::applyLive(Uuid::random(), livePayload(second, builtin("expanded"), 1000), folder));
    ASSERT_TRUE(Journal::applyLive(Uuid::random(), livePayload(older, {Kind::raw, "standard"}, 10), folder));

    const auto lines = fileLines(history);
    ASSERT_EQ(lines.size(), 3u);
    const auto events = Journal::readEvents(history);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].journalEventID, older);
    EXPECT_EQ(events[1].journalEventID, first);  // equal times keep the file's order
    EXPECT_EQ(events[2].journalEventID, second);
    EXPECT_EQ(events[1].event, "launch");
    EXPECT_EQ(events[2].identity, builtin("expanded"));
    const auto line = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(line["at"], "2001-01-01T00:16:40Z");
    EXPECT_EQ(line["model"], "builtin:standard");
    EXPECT_EQ(line["identityKind"], "builtin");
    EXPECT_EQ(line["journalEventID"], first.uuidString());
}

TEST_F(ModelUsageJournalTest, EventFileLinesThatDoNotDecodeAreSkippedAndTheFileSetAside) {
    const fs::path history = folder / "history.ndjson";
    fs::create_directories(folder);
    test::writeFile(history,
                    "{\"at\":\"2025-03-01T14:05:09Z\",\"model\":\"builtin:guttural\",\"event\":\"launch\"}\n\n"
                    "{\"at\":\"2025-03-01T14:05:09.250Z\",\"model\":\"builtin:standard\",\"event\":\"switch\"}\n");
    const auto read = Journal::readEvents(history);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].identity, builtin("guttural"));  // a line without a kind is read by its model text

    const Uuid id = Uuid::random();
    ASSERT_TRUE(Journal::applyLive(Uuid::random(), livePayload(id, builtin("expanded"), 800'000'000), folder));
    const auto lines = fileLines(history);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["identityKind"], "builtin");  // old lines gain their kind
    int setAside = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        setAside += entry.path().filename().string().starts_with("history.ndjson.damaged-");
    }
    EXPECT_EQ(setAside, 1);
}

TEST_F(ModelUsageJournalTest, CountsWriteTheReceiptThenTheCountFileAndAReplayCountsOnce) {
    const Uuid intent = Uuid::random();
    const ModelUsageModels models{{builtin("standard"), {3, 5}}, {{Kind::raw, "standard"}, {1, 1}}};
    const std::string payload = countsPayload("2025-03-01", 100, models);

    ASSERT_TRUE(Journal::applyCounts(intent, payload, folder));
    const std::string receiptBytes = test::readFile(folder / ".usage-days/2025-03-01.json");
    const std::string countBytes = test::readFile(folder / "clip-usage.json");
    EXPECT_EQ(receipt("2025-03-01")["intent"], intent.uuidString());
    EXPECT_EQ(storedDays().at("2025-03-01"), models);
    EXPECT_EQ(nlohmann::json::parse(countBytes)["version"], 2);

    // A crash after the receipt: clip-usage.json is lost, the replay restores it from the receipt.
    fs::remove(folder / "clip-usage.json");
    ASSERT_TRUE(Journal::applyCounts(intent, payload, folder));
    EXPECT_EQ(test::readFile(folder / ".usage-days/2025-03-01.json"), receiptBytes);
    EXPECT_EQ(test::readFile(folder / "clip-usage.json"), countBytes);
    ASSERT_TRUE(Journal::applyCounts(intent, payload, folder));
    EXPECT_EQ(test::readFile(folder / "clip-usage.json"), countBytes);
    EXPECT_EQ(Journal::cachedCounts().at("2025-03-01").models, models);
}

TEST_F(ModelUsageJournalTest, VersionsDecideWhichCountsOfADayWin) {
    const ModelUsageModels newer{{builtin("standard"), {9, 9}}};
    const ModelUsageModels older{{builtin("standard"), {1, 1}}};
    const ModelUsageModels same{{builtin("expanded"), {2, 2}}};
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-01", 100, newer), folder));
    // An older intent leaves the receipt; clip-usage.json gets the receipt's newer counts.
    fs::remove(folder / "clip-usage.json");
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-01", 99, older), folder));
    EXPECT_EQ(storedDays().at("2025-03-01"), newer);
    EXPECT_EQ(receipt("2025-03-01")["version"], 100);
    // The same version from another intent: one of the two is kept, the same whatever the order
    // they are applied in (here and on another day, reversed).
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-01", 100, same), folder));
    const ModelUsageModels kept = storedDays().at("2025-03-01");
    EXPECT_TRUE(kept == newer || kept == same);
    // Other days stay; an empty day is kept with no models.
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-02", 100, {}), folder));
    EXPECT_EQ(storedDays().size(), 2u);
    EXPECT_TRUE(storedDays().at("2025-03-02").empty());
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-03", 100, same), folder));
    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-03", 100, newer), folder));
    EXPECT_EQ(storedDays().at("2025-03-03"), kept);
}

TEST_F(ModelUsageJournalTest, ALegacyCountFileIsReadSummedAndRewrittenInTheCurrentForm) {
    fs::create_directories(folder);
    test::writeFile(folder / "clip-usage.json",
                    R"({"2025-02-01":{"builtin:standard":{"detections":1,"captures":2},)"
                    R"("standard":{"detections":3,"captures":4},"builtin:trained":{"detections":5,"captures":6}}})");
    const auto legacy = Journal::decodeCounts(test::readFile(folder / "clip-usage.json"));
    ASSERT_TRUE(legacy.has_value());
    const auto& day = legacy->at("2025-02-01");
    EXPECT_EQ(day.at(builtin("standard")), (ModelUsageDayCount{1, 2}));
    EXPECT_EQ(day.at((ModelUsageIdentity{Kind::raw, "standard"})), (ModelUsageDayCount{3, 4}));
    EXPECT_EQ(day.at(ModelUsageIdentity::legacy("builtin:trained")).captures, 6);
    EXPECT_EQ(ModelUsageIdentity::legacy("builtin:trained").kind, Kind::quarantined);

    ASSERT_TRUE(Journal::applyCounts(Uuid::random(), countsPayload("2025-03-01", 1, {}), folder));
    const auto current = nlohmann::json::parse(test::readFile(folder / "clip-usage.json"));
    EXPECT_EQ(current["version"], 2);
    EXPECT_TRUE(current["days"]["2025-02-01"].is_array());
    EXPECT_EQ(storedDays().at("2025-02-01"), day);
}

// Payloads that can never apply are refused; through the journal they are set aside once.
TEST_F(ModelUsageJournalTest, PayloadsThatCanNeverApplyAreRefused) {
    struct Case {
        const char* name;
        std::string payload;
        bool live;
    };
    const std::string opaqueShort = "model-abc";
    const std::vector<Case> cases{
        {"not JSON", "{", true},
        {"quarantined identity", livePayload(Uuid::random(), {Kind::quarantined, "x"}, 1), true},
        {"trained as built-in", livePayload(Uuid::random(), builtin("trained"), 1), true},
        {"other event text", livePayload(Uuid::random(), builtin("standard"), 1, "reload"), true},
        {"day without zeros", countsPayload("2025-3-1", 1, {}), false},
        {"negative captures", countsPayload("2025-03-01", 1, {{builtin("standard"), {0, -1}}}), false},
        {"odd models array", R"({"day":"2025-03-01","version":1,"models":[{"kind":"raw","value":"a"}]})", false},
        {"non-finite version", R"({"day":"2025-03-01","version":1e999,"models":[]})", false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const bool applied = each.live ? Journal::applyLive(Uuid::random(), each.payload, folder)
                                       : Journal::applyCounts(Uuid::random(), each.payload, folder);
        EXPECT_FALSE(applied);
    }
    EXPECT_FALSE(fs::exists(folder / "history.ndjson"));
    EXPECT_FALSE(fs::exists(folder / "clip-usage.json"));
}

TEST_F(ModelUsageJournalTest, PreloadCachesReceiptsByTheDayTheyHoldAndCurrentCountsOverlaysPendingIntents) {
    fs::create_directories(folder / ".usage-days");
    const Journal::Counts held{"2025-03-04", 100, {{builtin("standard"), {1, 1}}}};
    test::writeFile(folder / ".usage-days/2025-03-01.json",
                    *json::compact(HistoryPersistence::Receipt<Journal::Counts>{Uuid::random(), 100, held}.toJSON()));
    test::writeFile(folder / ".usage-days/2025-03-02.json", "not a receipt");
    Journal::preload();
    const auto cached = Journal::cachedCounts();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.at("2025-03-04"), held);

    // Pending intents (no handler registered, so they stay durable and uncompleted).
    auto clock = std::make_shared<FakeClock>();
    auto executor = std::make_shared<ManualExecutor>(clock);
    test::TempDir temp{"usage-journal"};
    PersistenceJournal journal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false, *clock, executor);
    const ModelUsageModels equal{{builtin("expanded"), {7, 7}}};
    journal.submit(Journal::countsKind, countsPayload("2025-03-04", 100, equal));
    journal.submit(Journal::countsKind, countsPayload("2025-03-05", 99, {}));
    journal.submit(Journal::countsKind, countsPayload("2025-03-05", 98, equal));
    const Uuid eventID = Uuid::random();
    journal.submit(Journal::liveKind, livePayload(eventID, builtin("guttural"), 5));
    journal.submit(Journal::liveKind, "{");
    executor->advance(0.05);

    const auto current = Journal::currentCounts(journal);
    EXPECT_EQ(current.at("2025-03-04").models, equal);  // an equal version from the journal wins
    EXPECT_TRUE(current.at("2025-03-05").models.empty());
    EXPECT_EQ(Journal::cachedCounts().at("2025-03-04"), held);
    const auto pending = Journal::pendingEvents(journal);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].journalEventID, eventID);
    EXPECT_EQ(pending[0].identity, builtin("guttural"));
}

// Through a real journal, with the kinds registered as the launch registers them: applied,
// completed, and a payload that can never apply is set aside instead of retried.
TEST_F(ModelUsageJournalTest, TheLaunchRegistrationAppliesBothKindsAndSetsBadPayloadsAside) {
    auto clock = std::make_shared<FakeClock>();
    auto executor = std::make_shared<ManualExecutor>(clock);
    MainActor::install(executor);
    test::TempDir temp{"usage-journal"};
    {
        PersistenceJournal journal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false, *clock,
                                   executor);
        HistoryPersistence::ScoreboardStore scoreboards(journal, temp.path() / "Journal State", [] {});
        Journal::installJournalServices(journal);
        HistoryPersistence::registerJournalHandlers(scoreboards, HistoryPersistence::services());
        journal.markHandlersRegistered();
        const Uuid eventID = Uuid::random();
        journal.submit(Journal::liveKind, livePayload(eventID, builtin("expanded"), 10));
        journal.submit(Journal::countsKind, countsPayload("2025-03-01", 5, {{builtin("expanded"), {1, 2}}}));
        journal.submit(Journal::countsKind, countsPayload("2025-3-1", 5, {}));
        for (int round = 0; round < 20; ++round) executor->advance(0.05);

        const auto events = Journal::readEvents(folder / "history.ndjson");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].journalEventID, eventID);
        EXPECT_EQ(storedDays().at("2025-03-01").at(builtin("expanded")), (ModelUsageDayCount{1, 2}));
        const auto status = journal.status();
        EXPECT_EQ(status.count, 0);
        EXPECT_EQ(status.rejected, 1);
    }
    HistoryPersistence::services() = {};
    MainActor::install(nullptr);
}

TEST(ModelUsageRecords, IdentitiesOfLiveModelsAndStoredText) {
    struct Case {
        const char* name;
        std::optional<ModelUsageIdentity> identity;
        std::optional<ModelUsageIdentity> expected;
    };
    const std::string unsafe = "My Private Model 2024-06-01";
    const std::string opaque = CaptureNameAdmission::modelOutput(unsafe);
    const std::vector<Case> cases{
        {"built-in", ModelUsageIdentity::key(RoviroModelChoice::guttural, "ignored"), builtin("guttural")},
        {"trained without a name", ModelUsageIdentity::key(RoviroModelChoice::trained, std::nullopt), std::nullopt},
        {"trained with a slash", ModelUsageIdentity::key(RoviroModelChoice::trained, "a/b"), std::nullopt},
        {"trained admitted name", ModelUsageIdentity::key(RoviroModelChoice::trained, "standard"),
         ModelUsageIdentity{Kind::raw, "standard"}},
        {"trained unadmitted name", ModelUsageIdentity::key(RoviroModelChoice::trained, unsafe),
         ModelUsageIdentity{Kind::opaque, opaque}},
        {"stored built-in trained", ModelUsageIdentity::admit(Kind::builtin, "builtin:trained"),
         ModelUsageIdentity{Kind::quarantined, CaptureNameAdmission::modelOutput("builtin:trained")}},
        {"stored short opaque", ModelUsageIdentity::admit(Kind::opaque, "model-abc"),
         ModelUsageIdentity{Kind::quarantined, CaptureNameAdmission::modelOutput("model-abc")}},
        {"legacy built-in", ModelUsageIdentity::legacy("builtin:guttural"), builtin("guttural")},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(each.identity, each.expected);
    }
    EXPECT_EQ(opaque.size(), 30u);
    EXPECT_TRUE(builtin("standard").acceptedForEvent());
    EXPECT_FALSE((ModelUsageIdentity{Kind::quarantined, "standard"}).acceptedForEvent());
    EXPECT_TRUE((ModelUsageIdentity{Kind::quarantined, "standard"}).acceptedForCounts());
    EXPECT_FALSE((ModelUsageIdentity{Kind::raw, opaque}).acceptedForEvent());
}

TEST(ModelUsageRecords, TheDayOfADateFollowsTheCurrentTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> savedZone = saved ? std::optional<std::string>(saved) : std::nullopt;
    const Clock::Date lateUTC = *dateFromUnixSeconds(1'740'869'000);  // 2025-03-01 22:43:20 UTC
    struct Case {
        const char* zone;
        const char* day;
    };
    for (const Case each : {Case{"UTC", "2025-03-01"}, Case{"Pacific/Kiritimati", "2025-03-02"},
                            Case{"America/Los_Angeles", "2025-03-01"}}) {
        ::setenv("TZ", each.zone, 1);
        EXPECT_EQ(ModelUsageDay::dayString(lateUTC), each.day) << each.zone;
    }
    if (savedZone) ::setenv("TZ", savedZone->c_str(), 1);
    else ::unsetenv("TZ");
}

}  // namespace
}  // namespace model_usage_journal_tests
}  // namespace burlix
