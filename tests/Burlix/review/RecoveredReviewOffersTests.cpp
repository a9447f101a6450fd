// The "review-offer" handler: every unreviewed offer is kept once in the recovered-offers file,
// merged per detection, pruned once reviewed, bounded (the oldest giving way), its detections
// marked offered in their card states, and announced to the stack on the main actor.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace recovered_review_offers_tests {
namespace {

namespace fs = std::filesystem;
using CatchUpStackItem::Item;
using CatchUpStackItem::RecoveredOffer;

class RecoveredReviewOffersTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        token = RecoveredReviewOffers::observe([this](const Item& item) { announced.push_back(item); });
    }
    void TearDown() override {
        RecoveredReviewOffers::removeObserver(token);
        ReviewStackTest::TearDown();
    }
    Item offer(double offset, std::optional<Uuid> id = std::nullopt) { return item("cluck", at("2026-03-01T10:00:00Z", offset), id); }
    // Runs the handler off the main thread, as the journal does.
    bool apply(const Uuid& eventID, const Item& item) {
        const bool applied = std::async(std::launch::async, [&] {
                                 return RecoveredReviewOffers::applyJournalOffer(eventID, *item.encoded(), places);
                             }).get();
        executor->runUntilIdle();
        return applied;
    }
    void writeOffers(const std::vector<RecoveredOffer>& offers) {
        json::Value list = json::Value::array();
        for (const RecoveredOffer& each : offers) list.push_back(each.toJSON());
        put(places.offersFile, list.dump());
    }
    fs::path cardFile(const Uuid& id) const { return places.journalState / "Cards" / (id.uuidString() + ".json"); }

    std::uint64_t token = 0;
    std::vector<Item> announced;
};

TEST_F(RecoveredReviewOffersTest, AReplayedIntentIsStoredOnceAndAnnouncedAgain) {
    const Uuid event = Uuid::random();
    ASSERT_TRUE(apply(event, offer(1)));
    ASSERT_TRUE(apply(event, offer(1)));
    EXPECT_EQ(jq(places.offersFile, "[.[].eventID]"), "[\"" + event.uuidString() + "\"]");
    EXPECT_EQ(announced.size(), 2u);
}

TEST_F(RecoveredReviewOffersTest, AnotherEventOfTheSameDetectionMergesAndKeepsTheStoredEvent) {
    const Uuid detection = Uuid::random(), first = Uuid::random();
    ASSERT_TRUE(apply(first, offer(1, detection)));
    Item richer = offer(1, detection);
    richer.calls = 2;
    ASSERT_TRUE(apply(Uuid::random(), richer));
    EXPECT_EQ(jq(places.offersFile, "[.[] | [.eventID, .item.calls]]"), "[[\"" + first.uuidString() + "\",2]]");
    EXPECT_EQ(announced.back().calls, 2);
}

TEST_F(RecoveredReviewOffersTest, ReviewedOffersArePrunedAndAReviewedNewOneIsNotAnnounced) {
    const Item kept = offer(1), reviewed = offer(2);
    writeOffers({{Uuid::random(), kept}, {Uuid::random(), reviewed}});
    VerdictRecord skip;
    skip.sound = "cluck";
    skip.detectedAt = reviewed.detectedAt;
    skip.at = at("2026-03-01T11:00:00Z");
    ASSERT_TRUE(VerdictLog::appendSynchronously(skip));
    ASSERT_TRUE(apply(Uuid::random(), reviewed));
    EXPECT_EQ(jq(places.offersFile, "length"), "1");
    EXPECT_TRUE(announced.empty());
}

TEST_F(RecoveredReviewOffersTest, AFullFileMakesRoomByDroppingItsOldestOffer) {
    const std::size_t full = RecoveredReviewOffers::maximumOffers;
    std::vector<RecoveredOffer> offers;
    for (std::size_t index = 0; index < full; ++index) offers.push_back({Uuid::random(), offer(double(index))});
    writeOffers(offers);
    // A merging offer takes no room.
    EXPECT_TRUE(apply(Uuid::random(), offer(7)));
    EXPECT_EQ(jq(places.offersFile, "[length, .[0].eventID]"),
              "[" + std::to_string(full) + ",\"" + offers[0].eventID.uuidString() + "\"]");
    // A new one is kept (never refused and retried for ever); the oldest gives way.
    const Uuid extra = Uuid::random();
    EXPECT_TRUE(apply(extra, offer(5000)));
    EXPECT_EQ(jq(places.offersFile, "[length, .[0].eventID, .[-1].eventID]"),
              "[" + std::to_string(full) + ",\"" + offers[1].eventID.uuidString() + "\",\"" + extra.uuidString() + "\"]");
    EXPECT_EQ(announced.back().detectedAt, offer(5000).detectedAt);
}

TEST_F(RecoveredReviewOffersTest, DetectionsAreMarkedOfferedOnceInTheirCardStates) {
    const Uuid fresh = Uuid::random(), member = Uuid::random(), alreadyOffered = Uuid::random();
    DetectionHistory::CaptureTicket::JournalCard stored;
    stored.detectionID = alreadyOffered;
    stored.detectedAt = at("2026-03-01T10:00:02Z");
    stored.sound = "cluck";
    stored.offered = true;
    stored.version = 1;
    ASSERT_TRUE(DetectionHistory::CaptureTicket::applyJournalCard(Uuid::random(), stored.toJSON().dump(),
                                                                  places.journalState, journal.get()) ||
                fs::exists(cardFile(alreadyOffered)));
    const std::string before = test::readFile(cardFile(alreadyOffered));

    Item sequence = offer(0, fresh);
    sequence.sequenceDetections = std::vector<Clock::Date>{at("2026-03-01T10:00:01Z"), at("2026-03-01T10:00:02Z")};
    sequence.sequenceIdentities = std::vector<CatchUpStackItem::MemberIdentity>{
        {at("2026-03-01T10:00:01Z"), "standard", std::nullopt, member, std::nullopt},
        {at("2026-03-01T10:00:02Z"), "standard", std::nullopt, alreadyOffered, std::nullopt}};
    ASSERT_TRUE(apply(Uuid::random(), sequence));
    for (const Uuid& id : {fresh, member}) {
        EXPECT_EQ(jq(cardFile(id), ".value | [.offered, .captureComplete, has(\"clip\"), .sound]"),
                  R"([true,false,false,"cluck"])");
    }
    EXPECT_EQ(test::readFile(cardFile(alreadyOffered)), before);
}

TEST_F(RecoveredReviewOffersTest, DamagedFilesAreSetAsideAndRejectedItemsDropped) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t kept;  // offers after one new offer
        bool setAside;
    };
    Item rejected = offer(9);
    rejected.model = "Ada's Kitchen Model";
    const std::string withRejected =
        "[" + RecoveredOffer{Uuid::random(), offer(8)}.toJSON().dump() + "," + RecoveredOffer{Uuid::random(), rejected}.toJSON().dump() + "]";
    const std::vector<Case> cases = {
        {"empty list", "[]", 1, false},
        {"duplicate key", R"([{"eventID": "x", "eventID": "y"}])", 1, true},
        {"not JSON", "[{", 1, true},
        {"an item the allow-list rejects", withRejected, 2, false},
        {"over 16 MiB", std::string(CatchUpStackPersistence::maximumFileBytes + 1, ' '), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(places.offersFile.parent_path());
        put(places.offersFile, c.content);
        Log::Capture capture;
        ASSERT_TRUE(apply(Uuid::random(), offer(1)));
        EXPECT_EQ(jq(places.offersFile, "length"), std::to_string(c.kept));
        std::size_t asides = 0;
        for (const auto& entry : fs::directory_iterator(places.offersFile.parent_path())) {
            asides += entry.path().filename().string().starts_with("recovered-review-offers.json.damaged-");
        }
        EXPECT_EQ(asides, c.setAside ? 1u : 0u);
        EXPECT_EQ(capture.lines().size(), c.content == "[]" ? 0u : 1u);
    }
}

TEST_F(RecoveredReviewOffersTest, PayloadsThatNeverApplyAreSetAsideByTheJournal) {
    Item rejected = offer(1);
    rejected.sound = "Private Sound";
    journal->submit(RecoveredReviewOffers::journalKind, *rejected.encoded());
    journal->submit(RecoveredReviewOffers::journalKind, "{\"sound\": 1}");
    journal->drain();
    EXPECT_EQ(journal->status().rejected, 2);
    EXPECT_FALSE(fs::exists(places.offersFile));
}

}  // namespace
}  // namespace recovered_review_offers_tests
}  // namespace burlix
