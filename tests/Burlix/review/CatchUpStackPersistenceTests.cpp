// The stack's cards across restarts: the newest snapshot wins in the file whatever the journal's
// order, the restore merges file, pending snapshots and recovered offers less what was reviewed,
// and damaged files or items are set aside instead of blocking the stack for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace catch_up_stack_persistence_tests {
namespace {

namespace fs = std::filesystem;
using CatchUpStackItem::Item;
using CatchUpStackItem::Snapshot;

class CatchUpStackPersistenceTest : public test::ReviewStackTest {
protected:
    Item card(double offset, std::optional<Uuid> id = std::nullopt) { return item("cluck", at("2026-03-01T10:00:00Z", offset), id); }
    static std::string snapshot(double at, const std::vector<Item>& items) {
        Snapshot made{*dateFromReferenceSeconds(at), items};
        return *json::compact(made.toJSON());
    }
    static std::string legacy(const std::vector<Item>& items) {
        json::Value list = json::Value::array();
        for (const Item& each : items) list.push_back(each.toJSON());
        return list.dump();
    }
    // Restores a new stack with the standard reader and lets it finish.
    std::shared_ptr<CatchUpStack> restored(CatchUpStackPanel* panel = nullptr) {
        auto stack = makeStack(panel);
        EXPECT_TRUE(stack->restore());
        settle();
        return stack;
    }
    static std::vector<double> offsets(const CatchUpStack& stack) {
        std::vector<double> result;
        for (const Item& each : stack.items()) {
            result.push_back(std::round(unixSeconds(each.detectedAt) - unixSeconds(at("2026-03-01T10:00:00Z"))));
        }
        return result;
    }
    // Keeps every "review-stack" intent pending, as after a crash before it was applied.
    void holdSnapshots() {
        journal->registerHandler(CatchUpStackPersistence::journalKind, [](const Uuid&, std::string_view) { return false; });
    }
    void writeSkip(const Item& reviewed) {
        VerdictRecord skip;
        skip.sound = reviewed.sound;
        skip.detectedAt = reviewed.detectedAt;
        skip.detectionID = reviewed.detectionID;
        skip.at = at("2026-03-01T11:00:00Z");
        ASSERT_TRUE(VerdictLog::appendSynchronously(skip));
    }
};

using CatchUpStackRestoreTest = CatchUpStackPersistenceTest;

TEST_F(CatchUpStackPersistenceTest, TheFileKeepsTheNewestSnapshotWhateverTheApplyOrder) {
    const fs::path file = places.stackFile;
    ASSERT_TRUE(CatchUpStackPersistence::applyStackSnapshot(snapshot(200, {card(2)}), file));
    ASSERT_TRUE(CatchUpStackPersistence::applyStackSnapshot(snapshot(100, {card(1)}), file));
    EXPECT_EQ(jq(file, "[.at, (.items | length)]"), "[200,1]");
    // A legacy list is replaced by the first snapshot; a legacy payload never applies.
    put(file, legacy({card(7), card(8)}));
    ASSERT_TRUE(CatchUpStackPersistence::applyStackSnapshot(snapshot(50, {card(3)}), file));
    EXPECT_EQ(jq(file, ".at"), "50");
    EXPECT_FALSE(CatchUpStackPersistence::applyStackSnapshot(legacy({card(4)}), file));
}

TEST_F(CatchUpStackPersistenceTest, SavedSnapshotsLeaveOutWhatMayNotBeStored) {
    auto stack = makeStack();
    Item noted = card(1);
    noted.note = "shadow agreed";
    noted.timing = "0.2 s";
    noted.modelName = "Ada's Kitchen Model";
    stack->acceptAdmittedOffer(noted, true);
    stack->save();
    settle();
    EXPECT_EQ(jq(places.stackFile, ".items[0] | [has(\"note\"), has(\"timing\"), has(\"modelName\"), .sound]"),
              R"([false,false,false,"cluck"])");
}

TEST_F(CatchUpStackPersistenceTest, TheReviewedIndexIsKeptUntilTheVerdictLogOrTheJournalsVerdictsChange) {
    const Item logged = card(1, Uuid::random()), appended = card(2, Uuid::random()), journalled = card(3, Uuid::random()),
               pending = card(4, Uuid::random());
    auto index = [&] {
        auto made = CatchUpStackPersistence::reviewedIndex(*journal);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        return made ? *made : nullptr;
    };
    const auto first = index();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(index(), first) << "nothing changed: the same index";
    for (const Item& each : {logged, appended, journalled, pending}) EXPECT_FALSE(first->reviewed(each));

    // This process's verdict log.
    writeSkip(logged);
    const auto second = index();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->reviewed(logged));
    EXPECT_EQ(index(), second);

    // A line another process appended to the log.
    VerdictRecord skip;
    skip.sound = appended.sound;
    skip.detectedAt = appended.detectedAt;
    skip.detectionID = appended.detectionID;
    skip.at = at("2026-03-01T11:00:00Z");
    {
        std::ofstream log(VerdictLog::url(), std::ios::app);
        log << *json::compact(skip.toJSON(VerdictRecord::Times::iso)) << "\n";
    }
    const auto third = index();
    EXPECT_TRUE(third->reviewed(appended));
    EXPECT_TRUE(third->reviewed(logged));

    // A skip durable in the journal, its line not yet written; then a pending verdict.
    journal->registerHandler(VerdictLog::journalKind, [](const Uuid&, std::string_view) { return false; });
    skip.detectedAt = journalled.detectedAt;
    skip.detectionID = journalled.detectionID;
    ASSERT_TRUE(journal->submitDurably(VerdictLog::journalKind, *VerdictLog::payload(skip), Uuid::random()).has_value());
    EXPECT_TRUE(index()->reviewed(journalled));
    PendingVerdictsStore::Operation verdict;
    verdict.id = Uuid::random();
    verdict.sound = pending.sound;
    verdict.detectedAt = pending.detectedAt;
    verdict.model = "standard";
    verdict.verdict = DetectionVerdict::truePositive;
    verdict.requestedAt = at("2026-03-01T11:00:00Z");
    verdict.detectionID = pending.detectionID;
    ASSERT_TRUE(journal->submitDurably(PendingVerdictsStore::journalKind, *json::compact(verdict.toJSON()), verdict.id));
    const auto last = index();
    for (const Item& each : {logged, appended, journalled, pending}) EXPECT_TRUE(last->reviewed(each));
    EXPECT_EQ(index(), last);
}

TEST_F(CatchUpStackPersistenceTest, DamagedOrOversizedStackFilesAreSetAsideAndReplaced) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"at\": 1, \"items\": ["},
        {"duplicate key", R"({"at": 1, "at": 2, "items": []})"},
        {"not a snapshot", "\"cards\""},
        {"over 16 MiB", std::string(CatchUpStackPersistence::maximumFileBytes + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(places.stackFile.parent_path());
        put(places.stackFile, c.content);
        Log::Capture capture;
        ASSERT_TRUE(CatchUpStackPersistence::applyStackSnapshot(snapshot(10, {card(1)}), places.stackFile));
        EXPECT_EQ(jq(places.stackFile, ".at"), "10");
        EXPECT_EQ(capture.lines().size(), 1u);
        std::size_t asides = 0;
        for (const auto& entry : fs::directory_iterator(places.stackFile.parent_path())) {
            if (entry.path().filename().string().starts_with("catch-up-stack.json.damaged-")) {
                ++asides;
                EXPECT_EQ(fs::file_size(entry.path()), c.content.size());
            }
        }
        EXPECT_EQ(asides, 1u);
    }
}

TEST_F(CatchUpStackPersistenceTest, ALegacyPayloadIsSetAsideByTheJournal) {
    journal->submit(CatchUpStackPersistence::journalKind, legacy({card(1)}));
    journal->drain();
    EXPECT_EQ(journal->status().rejected, 1);
    EXPECT_TRUE(journal->pendingPayloads(CatchUpStackPersistence::journalKind).empty());
}

TEST_F(CatchUpStackRestoreTest, APendingSnapshotNewerThanTheFileWins) {
    put(places.stackFile, snapshot(100, {card(1)}));
    holdSnapshots();
    journal->submit(CatchUpStackPersistence::journalKind, snapshot(300, {card(3), card(2), card(1)}));
    journal->submit(CatchUpStackPersistence::journalKind, snapshot(200, {card(2), card(1)}));
    journal->drain();
    auto stack = restored();
    EXPECT_EQ(offsets(*stack), (std::vector<double>{3, 2, 1}));  // the same card on top as before
    EXPECT_FALSE(stack->isRestoring());
    EXPECT_FALSE(stack->restore());
}

TEST_F(CatchUpStackRestoreTest, WithoutAnySnapshotTheLegacyListIsRestored) {
    put(places.stackFile, legacy({card(1), card(2)}));
    (void)defaults.set("catchUpNewestOnTop", false);
    auto stack = restored();
    EXPECT_EQ(offsets(*stack), (std::vector<double>{1, 2}));
    settle();
    EXPECT_TRUE(jq(places.stackFile, "has(\"at\")") == "true");
}

TEST_F(CatchUpStackRestoreTest, ReviewedCardsStayGoneAndRecoveredOffersAreNotAddedTwice) {
    const Item reviewed = card(1, Uuid::random());
    const Item kept = card(2, Uuid::random());
    const Item recoveredOnly = card(3, Uuid::random());
    put(places.stackFile, snapshot(100, {kept, reviewed}));
    json::Value offers = json::Value::array();
    for (const Item& each : {kept, recoveredOnly}) {
        offers.push_back(CatchUpStackItem::RecoveredOffer{Uuid::random(), each}.toJSON());
    }
    put(places.offersFile, offers.dump());
    writeSkip(reviewed);
    // A verdict still in the journal counts too.
    PendingVerdictsStore::Operation verdict;
    verdict.id = Uuid::random();
    verdict.sound = "cluck";
    verdict.detectedAt = recoveredOnly.detectedAt;
    verdict.model = "standard";
    verdict.detectionID = recoveredOnly.detectionID;
    verdict.verdict = DetectionVerdict::truePositive;
    journal->registerHandler(PendingVerdictsStore::journalKind, [](const Uuid&, std::string_view) { return false; });
    ASSERT_TRUE(journal->submitDurably(PendingVerdictsStore::journalKind, verdict.toJSON().dump(), verdict.id));
    auto stack = restored();
    EXPECT_EQ(offsets(*stack), (std::vector<double>{2}));
}

TEST_F(CatchUpStackRestoreTest, AnItemTheAllowListRejectsIsDroppedOnceAndTheRestRestored) {
    Item rejected = card(1);
    rejected.model = "Ada's Kitchen Model";
    put(places.stackFile, snapshot(100, {card(2), rejected}));
    Log::Capture capture;
    auto stack = restored();
    EXPECT_EQ(offsets(*stack), (std::vector<double>{2}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] review-stack-items-dropped count=1 from=catch-up-stack.json"});
}

TEST_F(CatchUpStackRestoreTest, AnUnreadableSourceIsRetriedEveryFiveSecondsWhileTheStackWorks) {
    // A folder where the verdict log should be cannot be read.
    fs::create_directories(VerdictLog::url());
    Log::Capture capture;
    auto stack = makeStack();
    ASSERT_TRUE(stack->restore());
    settle();
    EXPECT_TRUE(stack->isRestoring());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] review-stack-unavailable count=1"});
    // Offers are still admitted meanwhile, but nothing is saved.
    stack->acceptAdmittedOffer(card(5), true);
    EXPECT_EQ(stack->items().size(), 1u);
    executor->advance(4.9);
    EXPECT_EQ(capture.lines().size(), 1u);
    executor->advance(0.1);
    settle();
    EXPECT_EQ(capture.lines().size(), 2u);
    fs::remove(VerdictLog::url());
    executor->advance(5);
    settle();
    EXPECT_FALSE(stack->isRestoring());
    EXPECT_EQ(jq(places.stackFile, ".items | length"), "1");  // the first save covers what came meanwhile
}

TEST_F(CatchUpStackRestoreTest, AnOfferTheJournalReplaysWhileTheRestoreReadsKeepsTheRestoredOrder) {
    const Item older = card(1, Uuid::random()), newer = card(2, Uuid::random());
    put(places.stackFile, snapshot(100, {newer, older}));
    auto stack = makeStack();
    ASSERT_TRUE(stack->restore());
    // The replay announces the newer card before the restore has merged anything.
    ASSERT_TRUE(std::async(std::launch::async, [&] {
                    return RecoveredReviewOffers::recoverOffer(newer, Uuid::random(), places);
                }).get());
    settle();
    EXPECT_EQ(offsets(*stack), (std::vector<double>{2, 1}));
}

TEST_F(CatchUpStackRestoreTest, AStackReleasedWhileItsRestoreReadsIsLeftAlone) {
    bool read = false;
    {
        auto stack = makeStack();
        stack->restore([&read] {
            read = true;
            return std::expected<std::vector<Item>, std::string>(std::vector<Item>{});
        }, 5, [] { ADD_FAILURE() << "a released stack finished its restore"; });
    }
    settle();
    EXPECT_TRUE(read);
    EXPECT_EQ(executor->pendingCount(), 0u);
}

// A new card costs the journal its offer alone, however many cards the stack holds; the next
// launch still brings back every card, the new one where it entered.
TEST_F(CatchUpStackRestoreTest, ANewCardJournalsOnlyItsOfferAndARestartRestoresTheWholeStack) {
    struct Case {
        bool newestOnTop;
        std::vector<double> restored;
    };
    for (const Case& c : {Case{true, {4, 3, 2, 1}}, Case{false, {1, 2, 3, 4}}}) {
        SCOPED_TRACE(c.newestOnTop ? "newest on top" : "newest at the bottom");
        fs::remove_all(places.stackFile.parent_path());
        fs::remove(places.offersFile);
        (void)defaults.set("catchUpNewestOnTop", c.newestOnTop);
        // Intents of each kind written to the journal's record file so far.
        auto written = [this] {
            std::map<std::string, int> counts;
            const std::string records = test::readFile(journal->url());
            for (std::string_view kind : {CatchUpStackPersistence::journalKind, RecoveredReviewOffers::journalKind}) {
                const std::string key = "\"kind\":\"" + std::string(kind) + "\"";
                for (auto found = records.find(key); found != std::string::npos; found = records.find(key, found + 1)) {
                    ++counts[std::string(kind)];
                }
            }
            return counts;
        };
        std::vector<double> before;
        {
            auto stack = restored();
            for (double offset : {1.0, 2.0, 3.0}) stack->pushDurably(card(offset, Uuid::random()), {});
            settle();
            stack->save();  // as a card action would
            settle();
            std::map<std::string, int> expected = written();
            stack->pushDurably(card(4, Uuid::random()), {});
            settle();
            ++expected["review-offer"];
            EXPECT_EQ(written(), expected);
            EXPECT_EQ(jq(places.stackFile, ".items | length"), "3");
            before = offsets(*stack);
        }
        EXPECT_EQ(before, c.restored);
        EXPECT_EQ(offsets(*restored()), c.restored);
        settle();
    }
}

// The stack holds at most `maximumCards` (8 here, 500 in the program): the earliest detection
// gives way, but never the card on show; a restart brings back no more than that either, the
// newest.
TEST_F(CatchUpStackRestoreTest, TheStackKeepsTheNewestCardsUpToItsBound) {
    const std::size_t full = 8;
    places.maximumCards = full;
    struct Case {
        const char* name;
        bool newestOnTop;
        bool cardShown;
        double gone;  // the offset that no longer has a card
    };
    const std::vector<Case> cases = {
        {"newest on top", true, false, 0},
        {"newest on top, card shown", true, true, 0},
        {"newest at the bottom", false, false, 0},
        {"newest at the bottom, oldest card shown", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)defaults.set("catchUpNewestOnTop", c.newestOnTop);
        test::RecordingPanel panel;
        panel.panelUp = true;
        auto stack = makeStack(c.cardShown ? &panel : nullptr);
        for (std::size_t index = 0; index < full; ++index) stack->acceptAdmittedOffer(card(double(index)), true);
        Log::Capture capture;
        stack->acceptAdmittedOffer(card(double(full)), true);
        stack->acceptAdmittedOffer(card(double(full + 1)), true);
        EXPECT_EQ(stack->items().size(), full);
        std::vector<double> kept = offsets(*stack);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), c.gone), 0);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), double(full + 1)), 1);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] review-stack-full cards=" + std::to_string(full)});
    }

    // Twice the bound stored (an older snapshot and newer recovered offers): the newest come back.
    (void)defaults.set("catchUpNewestOnTop", true);
    std::vector<Item> older;
    json::Value offers = json::Value::array();
    for (std::size_t index = 0; index < full; ++index) {
        older.insert(older.begin(), card(double(index)));
        offers.push_back(CatchUpStackItem::RecoveredOffer{Uuid::random(), card(double(full + index))}.toJSON());
    }
    put(places.stackFile, snapshot(100, older));
    put(places.offersFile, offers.dump());
    auto stack = restored();
    ASSERT_EQ(stack->items().size(), full);
    EXPECT_EQ(offsets(*stack).front(), double(2 * full - 1));
    EXPECT_EQ(offsets(*stack).back(), double(full));
    settle();
    EXPECT_EQ(jq(places.stackFile, ".items | length"), std::to_string(full));
}

TEST_F(CatchUpStackRestoreTest, RestoredCardsComeWithoutNotesInTheirStoredOrder) {
    test::RecordingPanel panel;
    Item noted = card(3);
    noted.note = "kept only in memory";
    {
        auto before = makeStack();
        for (const Item& each : {card(1), card(2), noted}) before->pushDurably(each, {});
        settle();
    }
    auto stack = restored(&panel);
    EXPECT_EQ(offsets(*stack), (std::vector<double>{3, 2, 1}));
    EXPECT_FALSE(stack->items()[0].note);
    EXPECT_EQ(panel.calls.front(), "present card cluck 1");
}

}  // namespace
}  // namespace catch_up_stack_persistence_tests
}  // namespace burlix
