// The "review-offer" handler: every unreviewed offer is kept once in the recovered-offers file,
// merged per detection, pruned once reviewed, bounded (the oldest giving way), its detections
// marked offered in their card states, and announced to the stack on the main actor.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewStackFixture.h"
#include "tests/support/RefusedWrites.h"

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
        RecoveredReviewOffers::offerBound = RecoveredReviewOffers::maximumOffers;  // a test lowers it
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
    // A journal in `folder` whose backoffs run on the test's clock, in place of the fixture's.
    void useJournalOnTheTestsClock(const fs::path& folder) {
        journal.reset();
        journal = std::make_unique<PersistenceJournal>(folder, PersistenceJournal::sharedMaximumBytes, false, *clock);
        places.journal = journal.get();
        test::registerReviewKinds(*journal, places);
    }
    // Retries the journal once a minute for `seconds`, as the program's timer does.
    void retryFor(double seconds) {
        for (double elapsed = 0; elapsed < seconds; elapsed += 60) {
            clock->advance(60);
            journal->replay();
            journal->drain();
        }
    }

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
    auto stored = *RecoveredReviewOffers::readOffers(places.offersFile);
    ASSERT_EQ(stored.size(), full);
    EXPECT_EQ(stored.front().eventID, offers[0].eventID);
    // A new one is kept (never refused and retried for ever); the oldest gives way.
    const Uuid extra = Uuid::random();
    EXPECT_TRUE(apply(extra, offer(5000)));
    stored = *RecoveredReviewOffers::readOffers(places.offersFile);
    ASSERT_EQ(stored.size(), full);
    EXPECT_EQ(stored.front().eventID, offers[1].eventID);
    EXPECT_EQ(stored.back().eventID, extra);
    EXPECT_EQ(announced.back().detectedAt, offer(5000).detectedAt);
}

// The file keeps the newest offers; those that give way are said in the log, once when the list
// first overflows and once with the total when it has room again, however many went.
TEST_F(RecoveredReviewOffersTest, OffersThatGiveWayAreCountedInTheLog) {
    RecoveredReviewOffers::offerBound = 3;
    Log::Capture capture;
    std::vector<Uuid> events;
    for (int index = 0; index < 3; ++index) {
        events.push_back(Uuid::random());
        ASSERT_TRUE(apply(events.back(), offer(double(index))));
    }
    EXPECT_TRUE(capture.lines().empty()) << "nothing gave way at the bound itself";
    for (int index = 3; index < 6; ++index) {
        events.push_back(Uuid::random());
        ASSERT_TRUE(apply(events.back(), offer(double(index))));
    }
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] review-offers-given-way count=1 bound=3"});
    std::vector<Uuid> kept;
    const auto stored = RecoveredReviewOffers::readOffers(places.offersFile);
    ASSERT_TRUE(stored);
    for (const RecoveredOffer& each : *stored) kept.push_back(each.eventID);
    EXPECT_EQ(kept, (std::vector<Uuid>{events[3], events[4], events[5]}));

    // One of them is reviewed: the list has room again, and the episode's total is written.
    VerdictRecord skip;
    skip.sound = "cluck";
    skip.detectedAt = offer(4).detectedAt;
    skip.at = at("2026-03-01T11:00:00Z");
    ASSERT_TRUE(VerdictLog::appendSynchronously(skip));
    ASSERT_TRUE(apply(events[5], offer(5)));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] review-offers-given-way count=1 bound=3",
                                                         "[Burlix] review-offers-given-way count=3 bound=3 episode=ended"}));

    // A file that holds more than the bound (written by hand) gives way on reading, and says so.
    Log::Capture reading;
    std::vector<RecoveredOffer> many;
    for (int index = 0; index < 5; ++index) many.push_back({Uuid::random(), offer(double(100 + index))});
    writeOffers(many);
    ASSERT_EQ(RecoveredReviewOffers::readOffers(places.offersFile)->size(), 3u);
    EXPECT_EQ(reading.lines(), std::vector<std::string>{"[Burlix] review-offers-given-way count=2 bound=3"});
}

// A long list is not written whole for every offer: the change goes to the log beside it, and the
// log is folded into the file once it is as large. Reading the log again over the file it was
// folded into (a crash between writing the file and removing the log) changes nothing.
TEST_F(RecoveredReviewOffersTest, ALongListSavesEachChangeAsALineAndFoldsTheLog) {
    const fs::path log = RecoveredReviewOffers::changesFile(places.offersFile);
    EXPECT_EQ(log.filename(), "recovered-review-offers.changes.ndjson");
    std::vector<RecoveredOffer> offers;
    for (std::size_t index = 0; index < 100; ++index) offers.push_back({Uuid::random(), offer(double(index))});
    writeOffers(offers);  // as an earlier version left it: the file alone
    const std::string file = test::readFile(places.offersFile);

    const Uuid added = Uuid::random();
    ASSERT_TRUE(apply(added, offer(1000)));
    EXPECT_EQ(test::readFile(places.offersFile), file);
    EXPECT_LT(fs::file_size(log), 1024u);
    EXPECT_EQ(jq(log, "[.put.eventID]"), "[\"" + added.uuidString() + "\"]");
    ASSERT_EQ(RecoveredReviewOffers::readOffers(places.offersFile)->back().eventID, added);

    // Offers keep coming: each costs a line, until the log has grown as large as the file.
    std::string lastLog;
    std::size_t index = 1001;
    for (; fs::exists(log); ++index) {
        lastLog = test::readFile(log);
        ASSERT_LT(index, 2000u) << "the log is never folded";
        ASSERT_TRUE(apply(Uuid::random(), offer(double(index))));
    }
    const auto folded = *RecoveredReviewOffers::readOffers(places.offersFile);
    EXPECT_EQ(folded.size(), 100 + (index - 1000));
    EXPECT_EQ(jq(places.offersFile, "length"), std::to_string(folded.size()));

    // The crash between the two steps: the old log is still there.
    put(log, lastLog);
    EXPECT_EQ(*RecoveredReviewOffers::readOffers(places.offersFile), folded);
}

TEST_F(RecoveredReviewOffersTest, AnOfferOfALongListReviewedByAnotherProcessIsPrunedAtTheNextOffer) {
    // A long list stays in memory between offers, checked against the reviewed detections only
    // when those changed: a verdict another process wrote must still prune its offer.
    std::vector<RecoveredOffer> offers;
    for (std::size_t index = 0; index < 100; ++index) offers.push_back({Uuid::random(), offer(double(index), Uuid::random())});
    writeOffers(offers);
    ASSERT_TRUE(apply(Uuid::random(), offer(1000)));
    ASSERT_TRUE(apply(Uuid::random(), offer(1001)));
    EXPECT_EQ(RecoveredReviewOffers::readOffers(places.offersFile)->size(), 102u);

    VerdictRecord skip;
    skip.sound = "cluck";
    skip.detectedAt = offers[5].item.detectedAt;
    skip.detectionID = offers[5].item.detectionID;
    skip.at = at("2026-03-01T11:00:00Z");
    {
        std::ofstream log(VerdictLog::url(), std::ios::app);
        log << *json::compact(skip.toJSON(VerdictRecord::Times::iso)) << "\n";
    }
    ASSERT_TRUE(apply(Uuid::random(), offer(1002)));
    const auto kept = *RecoveredReviewOffers::readOffers(places.offersFile);
    EXPECT_EQ(kept.size(), 102u);
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [&](const RecoveredOffer& each) { return each.eventID == offers[5].eventID; }));
}

TEST_F(RecoveredReviewOffersTest, LogLinesThatDoNotDecodeAreSkippedAndTheLogGoesOn) {
    const fs::path log = RecoveredReviewOffers::changesFile(places.offersFile);
    std::vector<RecoveredOffer> offers;
    for (std::size_t index = 0; index < 100; ++index) offers.push_back({Uuid::random(), offer(double(index))});
    writeOffers(offers);
    const RecoveredOffer later{Uuid::random(), offer(500)};
    // A removal, a put, an unknown line, and the torn end of a put a crash cut short.
    put(log, json::Value{{"remove", offers[0].eventID.uuidString()}}.dump() + "\n" +
                 json::Value{{"put", later.toJSON()}}.dump() + "\n{\"other\":1}\n{\"put\":{\"eventID\"");
    Log::Capture capture;
    auto stored = *RecoveredReviewOffers::readOffers(places.offersFile);
    ASSERT_EQ(stored.size(), 100u);
    EXPECT_EQ(stored.front().eventID, offers[1].eventID);
    EXPECT_EQ(stored.back(), later);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] review-offer-changes-skipped count=2"});

    // The next change starts on a line of its own.
    const Uuid added = Uuid::random();
    ASSERT_TRUE(apply(added, offer(600)));
    stored = *RecoveredReviewOffers::readOffers(places.offersFile);
    EXPECT_EQ(stored.back().eventID, added);
    EXPECT_EQ(stored.size(), 101u);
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

// An offer retried through hours of a full disk marks its detection offered on every attempt:
// each mark is journalled before it is written, and the journal keeps every one the disk refused.
// A detection's mark is one intent however often it is retried, and it lands once room returns.
TEST_F(RecoveredReviewOffersTest, RetriesOnAFullDiskKeepOneCardStateIntentPerDetection) {
    useJournalOnTheTestsClock(temp.path() / "Journal");
    const auto pendingCards = [&] { return journal->pendingPayloads(DetectionHistory::CaptureTicket::cardKind).size(); };

    const Uuid detection = Uuid::random();
    std::optional<SystemCallOverride> fullDisk;
    test::refuseWrites(fullDisk, ENOSPC, places.offersFile.parent_path().string());
    journal->submit(RecoveredReviewOffers::journalKind, *offer(1, detection).encoded());
    journal->drain();
    retryFor(6 * 3600);
    EXPECT_EQ(journal->pendingPayloads(RecoveredReviewOffers::journalKind).size(), 1u);
    EXPECT_EQ(pendingCards(), 1u);
    EXPECT_FALSE(fs::exists(cardFile(detection)));

    fullDisk.reset();
    retryFor(600);
    EXPECT_LE(pendingCards(), 1u);
    EXPECT_EQ(jq(cardFile(detection), ".value.offered"), "true");
    EXPECT_EQ(jq(places.offersFile, "length"), "1");
}

// A detection's ticket journals its state (the capture ended, no clip kept) while the disk refuses
// every card; the offer's retries mark the detection offered, knowing nothing of the capture.
// Once room returns the offer may be retried before the ticket's state lands, or after it: either
// way the card keeps both what the capture left and the offer, and no card state is left waiting.
// The mark, the newer state, used to win and wait for ever for a capture it could not see.
TEST_F(RecoveredReviewOffersTest, AMarkMadeOnAFullDiskKeepsWhatTheTicketsStateSaysOfTheCapture) {
    for (const bool offerFirst : {true, false}) {
        SCOPED_TRACE(offerFirst ? "the offer retried first" : "the journal's retries first");
        journal.reset();
        fs::remove_all(places.journalState);
        fs::remove_all(places.offersFile.parent_path());
        useJournalOnTheTestsClock(temp.path() / ("Journal" + std::to_string(offerFirst)));

        const Uuid detection = Uuid::random();
        const Item offered = offer(1, detection);
        std::optional<SystemCallOverride> fullDisk;
        test::refuseWrites(fullDisk, ENOSPC, places.offersFile.parent_path().string());
        DetectionHistory::CaptureTicket::JournalCard ticket;
        ticket.detectionID = detection;
        ticket.detectedAt = offered.detectedAt;
        ticket.sound = "cluck";
        ticket.version = unixSeconds(clock->now());
        ticket.captureComplete = true;
        journal->submit(DetectionHistory::CaptureTicket::cardKind, ticket.toJSON().dump());
        journal->drain();
        clock->advance(5);
        const Uuid event = Uuid::random();
        journal->submit(RecoveredReviewOffers::journalKind, *offered.encoded());
        journal->drain();
        retryFor(3600);
        ASSERT_FALSE(fs::exists(cardFile(detection)));

        fullDisk.reset();
        if (offerFirst) {
            ASSERT_TRUE(apply(event, offered));
        }
        retryFor(600);
        EXPECT_EQ(journal->pendingPayloads(DetectionHistory::CaptureTicket::cardKind).size(), 0u);
        EXPECT_EQ(journal->pendingPayloads(RecoveredReviewOffers::journalKind).size(), 0u);
        EXPECT_EQ(jq(cardFile(detection), ".value | [.offered, .captureComplete]"), "[true,true]");
    }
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
