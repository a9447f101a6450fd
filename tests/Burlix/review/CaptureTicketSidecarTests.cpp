#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace capture_ticket_sidecar_tests {
namespace {

namespace fs = std::filesystem;
using DetectionHistory::CaptureTicket;
using Place = CaptureTicket::Place;

const Uuid kDetection = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid kOther = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");
const Uuid kIntent = *Uuid::parse("CCCCCCCC-0000-4000-8000-000000000003");

json::Value parse(const std::string& text) { return json::Value::parse(text); }
std::string id(const Uuid& uuid) { return uuid.uuidString(); }

TEST(CaptureTicketSidecarTest, TheDetectionsPlaceInASidecar) {
    const std::string a = id(kDetection), b = id(kOther);
    struct Case {
        const char* name;
        std::string sidecar;
        std::optional<std::int64_t> explicitPosition;
        Place place;
    };
    const std::vector<Case> cases{
        {"the clip's own detection", R"({"detectionID":")" + a + R"("})", std::nullopt, {true, std::nullopt}},
        {"no identifier, no calls", R"({})", std::nullopt, {true, std::nullopt}},
        {"no identifier, calls of others",
         R"({"sequence":{"calls":[{"detectionID":")" + b + R"(","position":1}]}})", std::nullopt, {false, std::nullopt}},
        {"another clip's detection", R"({"detectionID":")" + b + R"("})", std::nullopt, {false, std::nullopt}},
        {"a captured call", R"({"detectionID":")" + b + R"(","sequence":{"calls":[{"detectionID":")" + a +
                                R"(","position":2,"captured":true}]}})",
         std::nullopt, {true, 2}},
        {"a call not captured", R"({"sequence":{"calls":[{"detectionID":")" + a + R"(","position":2,"captured":false}]}})",
         std::nullopt, {false, std::nullopt}},
        {"a call without position", R"({"sequence":{"calls":[{"detectionID":")" + a + R"("}]}})", std::nullopt,
         {false, std::nullopt}},
        {"an explicit position wins", R"({})", 3, {true, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureTicket::cardPosition(parse(c.sidecar), kDetection, c.explicitPosition), c.place) << c.name;
    }
}

// The card patch, from a sidecar fixture to the sidecar it leaves.
TEST(CaptureTicketSidecarTest, CardPatchesKeepTheNewestCard) {
    const std::string a = id(kDetection), intent = id(kIntent);
    struct Case {
        const char* name;
        std::string before;
        bool offered;
        double version;
        std::optional<std::int64_t> position;
        bool placed;
        std::string cardAfter;  // the detection's "card" afterwards ("" when the sidecar stays)
    };
    const std::vector<Case> cases{
        {"a first card at the top", R"({"detectionID":")" + a + R"("})", false, 10, std::nullopt, true,
         R"({"journalIntentID":")" + intent + R"(","journalVersion":10.0,"offered":false})"},
        {"an older card leaves a newer one", R"({"detectionID":")" + a + R"(","card":{"offered":true,"journalVersion":20}})",
         false, 10, std::nullopt, true, ""},
        {"the same intent again", R"({"detectionID":")" + a + R"(","card":{"offered":false,"journalIntentID":")" + intent +
                                      R"("}})",
         true, 30, std::nullopt, true, ""},
        {"offered drops the reason",
         R"({"detectionID":")" + a + R"(","card":{"offered":false,"reason":"pop suppressed","journalVersion":10}})", true, 20,
         std::nullopt, true, R"({"journalIntentID":")" + intent + R"(","journalVersion":20.0,"offered":true})"},
        {"not offered keeps the reason",
         R"({"detectionID":")" + a + R"(","card":{"offered":false,"reason":"pop suppressed","journalVersion":10}})", false,
         20, std::nullopt, true,
         R"({"journalIntentID":")" + intent + R"(","journalVersion":20.0,"offered":false,"reason":"pop suppressed"})"},
        {"an explicit position without a sequence", R"({"detectionID":")" + a + R"("})", true, 10, 2, false, ""},
    };
    for (const Case& c : cases) {
        json::Value sidecar = parse(c.before);
        CaptureTicket::JournalCard card;
        card.detectionID = kDetection;
        card.offered = c.offered;
        card.version = c.version;
        card.sequencePosition = c.position;
        EXPECT_EQ(CaptureTicket::cardPatch(sidecar, card, kIntent), c.placed) << c.name;
        if (c.cardAfter.empty()) {
            EXPECT_EQ(sidecar, parse(c.before)) << c.name;
        } else {
            EXPECT_EQ(sidecar["card"], parse(c.cardAfter)) << c.name;
            EXPECT_EQ(sidecar["journalSequenceDigests"]["card"], *FalsePositiveLog::metadataFieldDigest(&sidecar["card"]))
                << c.name;
        }
    }
}

TEST(CaptureTicketSidecarTest, ReasonAndCardPatchesMeetInTheSameEndState) {
    const std::string before = R"({"detectionID":")" + id(kDetection) + R"(","card":{"offered":false,"reason":"awaiting disposition"}})";
    CaptureTicket::JournalCard card;
    card.detectionID = kDetection;
    card.offered = false;
    card.version = 15;
    json::Value reasonFirst = parse(before), cardFirst = parse(before);
    CaptureTicket::reasonPatch(reasonFirst, card, "detection processing");
    CaptureTicket::cardPatch(reasonFirst, card, kIntent);
    CaptureTicket::cardPatch(cardFirst, card, kIntent);
    CaptureTicket::reasonPatch(cardFirst, card, "detection processing");
    EXPECT_EQ(reasonFirst, cardFirst);
    EXPECT_EQ(reasonFirst["card"]["reason"], "detection processing");
    EXPECT_EQ(reasonFirst["card"]["journalIntentID"], id(kIntent));
}

TEST(CaptureTicketSidecarTest, DetectionObjectsGoIntoTheirCall) {
    const std::string a = id(kDetection);
    json::Value sidecar = parse(R"({"detection":{"id":"top"},"sequence":{"outcome":"complete","calls":[
        {"detectionID":")" + id(kOther) + R"(","position":1},
        {"detectionID":")" + a + R"(","position":2,"detection":"not an object"}]}})");
    DetectionHistory::Record record;
    record.outcome = "acted";
    record.detectedAtSeconds = 1772366400.25;
    record.mouseIdleSeconds = 2;
    ASSERT_TRUE(CaptureTicket::detectionPatch(sidecar, kDetection, record, 7, kIntent));
    EXPECT_EQ(sidecar["detection"], parse(R"({"id":"top"})"));
    EXPECT_EQ(sidecar["sequence"]["calls"][1]["detection"],
              parse(R"({"id":")" + a + R"(","outcome":"acted","detectedAtSeconds":1772366400.25,"journalVersion":7.0,
                       "journalIntentID":")" + id(kIntent) + R"(","mouseIdleSeconds":2.0})"));
    EXPECT_FALSE(sidecar["sequence"]["calls"][0].contains("detection"));
    EXPECT_EQ(sidecar["journalSequenceDigests"]["sequence"], *FalsePositiveLog::metadataFieldDigest(&sidecar["sequence"]));
    EXPECT_FALSE(sidecar["journalSequenceDigests"].contains("detection"));
    // An older version changes nothing but counts as placed.
    const json::Value placed = sidecar;
    record.outcome = "late";
    EXPECT_TRUE(CaptureTicket::detectionPatch(sidecar, kDetection, record, 6, Uuid::random()));
    EXPECT_EQ(sidecar, placed);
}

TEST(CaptureTicketSidecarTest, ActionRecordsNameUtterancesInUpperCase) {
    EXPECT_EQ(CaptureTicket::actionRecord("speech_canceled", std::string("0a0b0c0d-0000-4000-8000-00000000000f")),
              parse(R"({"result":"speech_canceled","utteranceID":"0A0B0C0D-0000-4000-8000-00000000000F"})"));
    EXPECT_EQ(CaptureTicket::actionRecord("acted", std::string("utterance 7")), parse(R"({"result":"acted"})"));
    EXPECT_EQ(CaptureTicket::actionRecord("none", std::nullopt), parse(R"({"result":"none"})"));
}

TEST(CaptureTicketSidecarTest, DigestsIgnoreJournalStampsAndNameAbsence) {
    const json::Value stamped = parse(R"({"offered":true,"journalVersion":3,"journalIntentID":"X"})");
    const json::Value plain = parse(R"({"offered":true})");
    EXPECT_EQ(FalsePositiveLog::metadataFieldDigest(&stamped), FalsePositiveLog::metadataFieldDigest(&plain));
    // SHA-256 of {"value":{"offered":true}} and of {"absent":true}.
    EXPECT_EQ(*FalsePositiveLog::metadataFieldDigest(&plain), Digest::sha256Hex(R"({"value":{"offered":true}})"));
    EXPECT_EQ(*FalsePositiveLog::metadataFieldDigest(nullptr), Digest::sha256Hex(R"({"absent":true})"));
    json::Value sidecar = parse(R"({"journalSequenceDigests":"broken"})");
    FalsePositiveLog::recordMetadataDigest("card", sidecar);
    EXPECT_EQ(sidecar["journalSequenceDigests"]["card"], Digest::sha256Hex(R"({"absent":true})"));
}

// --- the state journals' handlers, on real clips ---

class CaptureTicketJournalTest : public test::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        registerHandlers();
        clip = writeClip("2026-03-01", "2026-03-01 12-00-00 cluck 80%",
                         {{"detectionID", id(kDetection)}, {"detectedAt", "2026-03-01T12:00:00Z"},
                          {"detectedAtSeconds", 1772366400.0}, {"sound", "cluck"}});
    }
    CaptureTicket::JournalCard cardState(double version, bool offered = true) {
        CaptureTicket::JournalCard card;
        card.detectionID = kDetection;
        card.detectedAt = *text::parseISO8601("2026-03-01T12:00:00Z");
        card.sound = "cluck";
        card.offered = offered;
        card.version = version;
        card.clip = JournalClipReference::make(clip);
        card.captureComplete = true;
        return card;
    }
    CaptureTicket::JournalAction actionState(double version, std::string result = "speech_canceled") {
        CaptureTicket::JournalAction action;
        action.detectionID = kDetection;
        action.detectedAt = *text::parseISO8601("2026-03-01T12:00:00Z");
        action.sound = "cluck";
        action.version = version;
        action.result = std::move(result);
        action.clip = JournalClipReference::make(clip);
        action.captureComplete = true;
        return action;
    }
    bool applyCard(const Uuid& intent, const json::Value& payload) {
        return CaptureTicket::applyJournalCard(intent, payload.dump(), journalState, journal.get());
    }
    bool applyAction(const Uuid& intent, const json::Value& payload) {
        return CaptureTicket::applyJournalAction(intent, payload.dump(), journalState, journal.get());
    }
    fs::path cardFile() const { return journalState / "Cards" / (id(kDetection) + ".json"); }

    fs::path clip;
};

TEST_F(CaptureTicketJournalTest, CardStatesKeepTheNewestInTheFileAndTheSidecar) {
    const Uuid newer = Uuid::random(), older = Uuid::random();
    ASSERT_TRUE(applyCard(newer, cardState(20).toJSON()));
    const std::string stored = test::readFile(cardFile());
    const std::string sidecarBytes = test::readFile(CaptureLayout::metadataURL(clip));
    ASSERT_TRUE(applyCard(newer, cardState(20).toJSON()));  // replay: nothing changes
    EXPECT_EQ(test::readFile(cardFile()), stored);
    EXPECT_EQ(test::readFile(CaptureLayout::metadataURL(clip)), sidecarBytes);
    ASSERT_TRUE(applyCard(older, cardState(10, false).toJSON()));  // older: the file keeps 20
    EXPECT_EQ(jq(cardFile(), "[.intent, .version, .value.offered]"), "[\"" + id(newer) + "\",20,true]");
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), ".card"),
              R"({"journalIntentID":")" + id(newer) + R"(","journalVersion":20,"offered":true})");
    // Equal versions: the later state (offered) stays, though the other is applied after it.
    ASSERT_TRUE(applyCard(Uuid::random(), cardState(20, false).toJSON()));
    EXPECT_EQ(jq(cardFile(), ".intent"), "\"" + id(newer) + "\"");
}

// A detection journals card states before its clip is saved; they are woken once the state with
// the clip is placed, and find the newer state in the file and the sidecar. Such an older state
// syncs nothing again, unless the state file has changed since the newer state was placed.
TEST_F(CaptureTicketJournalTest, AnOlderCardStateAfterTheNewerWasPlacedSyncsNothingUnlessTheFileChanged) {
    const Uuid newer = Uuid::random();
    ASSERT_TRUE(applyCard(newer, cardState(20).toJSON()));
    const std::string stored = test::readFile(cardFile());
    const std::string sidecarBytes = test::readFile(CaptureLayout::metadataURL(clip));
    auto syncsApplying = [&](const CaptureTicket::JournalCard& card) {
        auto syncs = std::make_shared<std::atomic<int>>(0);
        SystemCallOverride counting([syncs](SystemCalls& calls) {
            calls.fsync = [syncs, real = calls.fsync](int fd) { ++*syncs; return real(fd); };
            calls.fsyncDirectory = [syncs, real = calls.fsyncDirectory](int fd) { ++*syncs; return real(fd); };
        });
        EXPECT_TRUE(applyCard(Uuid::random(), card.toJSON()));
        return syncs->load();
    };
    EXPECT_EQ(syncsApplying(cardState(10, false)), 0);
    EXPECT_EQ(test::readFile(cardFile()), stored);
    EXPECT_EQ(test::readFile(CaptureLayout::metadataURL(clip)), sidecarBytes);

    // The same state laid out by another hand: an older state makes it durable as before.
    test::writeFile(cardFile(), parse(stored).dump(2));
    EXPECT_GT(syncsApplying(cardState(11, false)), 0);
    EXPECT_EQ(jq(cardFile(), "[.intent, .version]"), "[\"" + id(newer) + "\",20]");
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), ".card.journalIntentID"), "\"" + id(newer) + "\"");
}

// States made in one instant (here by the fake clock) tie on their version: whatever order the
// journal applies them in, the same one is stored, and neither is left to be retried. An offer's
// mark that knows nothing of the capture, made in the second of the ticket's state, ranks below
// it and lends it its offer (the mark used to be dropped).
TEST_F(CaptureTicketJournalTest, StatesMadeInOneInstantSettleOnTheLaterWhateverTheOrder) {
    const double now = unixSeconds(clock->now());
    auto recording = [&] {
        CaptureTicket::JournalCard card = cardState(now, false);
        card.clip.reset();
        card.captureComplete = false;
        return card;
    };
    auto ended = [&] {
        CaptureTicket::JournalCard card = recording();
        card.captureComplete = true;
        return card;
    };
    auto sameRank = [&](bool first) {  // equal ranks: decided by the states' text
        CaptureTicket::JournalCard card = cardState(now);
        if (!first) card.detectedAt += std::chrono::seconds(1);
        return card;
    };
    auto offerMark = [&] {
        CaptureTicket::JournalCard card = recording();
        card.offered = true;
        return card;
    };
    struct Case {
        const char* name;
        CaptureTicket::JournalCard earlier, later;
        std::string kept;         // jq of the stored value
        bool madeOfBoth = false;  // the stored value holds what each knew: either intent may stand
    };
    const std::vector<Case> cases{
        {"recording, then ended without a clip", recording(), ended(), "[true,false,false]"},
        {"ended, then with its clip", ended(), cardState(now, false), "[true,true,false]"},
        {"not offered, then offered", cardState(now, false), cardState(now), "[true,true,true]"},
        {"equal ranks", sameRank(true), sameRank(false), "[true,true,true]"},
        {"an offer's mark, and the ticket's state with its clip", offerMark(), cardState(now, false), "[true,true,true]", true},
        {"an offer's mark, and the ticket's state without a clip", offerMark(), ended(), "[true,false,true]", true},
    };
    for (const Case& c : cases) {
        for (const bool laterFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (laterFirst ? ", later applied first" : ""));
            fs::remove_all(journalState);
            const Uuid earlierIntent = Uuid::random(), laterIntent = Uuid::random();
            const auto& first = laterFirst ? c.later : c.earlier;
            const auto& second = laterFirst ? c.earlier : c.later;
            const Uuid firstIntent = laterFirst ? laterIntent : earlierIntent;
            const Uuid secondIntent = laterFirst ? earlierIntent : laterIntent;
            (void)applyCard(firstIntent, first.toJSON());
            const bool secondDone = applyCard(secondIntent, second.toJSON());
            // The first one's retry, as the journal makes it, now settles too.
            const bool firstDone = applyCard(firstIntent, first.toJSON());
            EXPECT_TRUE(secondDone);
            EXPECT_TRUE(firstDone);
            EXPECT_EQ(jq(cardFile(), ".value | [.captureComplete, has(\"clip\"), .offered]"), c.kept);
            if (!c.madeOfBoth) {
                EXPECT_EQ(jq(cardFile(), ".intent"), "\"" + id(laterIntent) + "\"");
            }
        }
    }
}

// One state file per detection would pile up for good: those no pending intent needs are pruned
// once old, and the oldest of them while there are too many. Files that do not decode are left to
// their handler.
TEST_F(CaptureTicketJournalTest, StateFilesOfSettledDetectionsArePrunedByAgeAndCount) {
    const double now = unixSeconds(clock->now());
    const fs::path cards = journalState / "Cards";
    auto file = [&](const Uuid& detection) { return cards / (id(detection) + ".json"); };
    auto stateFile = [&](const Uuid& detection, double version) {
        CaptureTicket::JournalCard card = cardState(version);
        card.detectionID = detection;
        fs::create_directories(cards);
        test::writeFile(file(detection), HistoryPersistence::Receipt<CaptureTicket::JournalCard>{Uuid::random(), version, card}.toJSON().dump());
    };
    const double hoursAgo = now - 2 * 3600;
    const Uuid old = Uuid::random(), young = Uuid::random(), awaited = Uuid::random();
    stateFile(old, hoursAgo);
    stateFile(young, now - 60);
    stateFile(awaited, hoursAgo);
    test::writeFile(cards / "damaged.json", "{");
    CaptureTicket::JournalCard pending = cardState(hoursAgo);
    pending.detectionID = awaited;
    ASSERT_TRUE(std::async(std::launch::async, [&] {
                    return journal->appendSynchronously(CaptureTicket::cardKind, pending.toJSON().dump(), Uuid::random()).has_value();
                }).get());

    EXPECT_EQ(CaptureTicket::pruneStates(cards, CaptureTicket::cardKind, *journal, now), 1u);
    EXPECT_FALSE(fs::exists(file(old)));
    EXPECT_TRUE(fs::exists(file(young)));
    EXPECT_TRUE(fs::exists(file(awaited)));
    EXPECT_TRUE(fs::exists(cards / "damaged.json"));

    // Young files beyond the count: the oldest give way, the pending and damaged ones count.
    std::vector<Uuid> many;
    for (std::size_t index = 0; index < CaptureTicket::maximumStateFiles; ++index) {
        many.push_back(Uuid::random());
        stateFile(many.back(), now - 1000 + double(index));
    }
    EXPECT_EQ(CaptureTicket::pruneStates(cards, CaptureTicket::cardKind, *journal, now), 3u);
    for (std::size_t index = 0; index < 6; ++index) EXPECT_EQ(fs::exists(file(many[index])), index >= 3) << index;
    EXPECT_TRUE(fs::exists(file(young)));
    EXPECT_EQ(std::distance(fs::directory_iterator(cards), fs::directory_iterator()), std::ptrdiff_t(CaptureTicket::maximumStateFiles));
}

// A prune remembers the versions it read; a state rewritten since must be read again, or a state
// that became old would be kept (and a young one taken for old) for as long as the process runs.
TEST_F(CaptureTicketJournalTest, PruningReadsAgainAStateRewrittenSinceThePreviousPrune) {
    const double now = unixSeconds(clock->now());
    const fs::path cards = journalState / "Cards";
    fs::create_directories(cards);
    const Uuid detection = Uuid::random();
    const fs::path file = cards / (id(detection) + ".json");
    auto writeState = [&](double version) {
        CaptureTicket::JournalCard card = cardState(version);
        card.detectionID = detection;
        // Replaced as the handler replaces it (a new file renamed over the old one).
        ASSERT_TRUE(DurableIO::write(HistoryPersistence::Receipt<CaptureTicket::JournalCard>{Uuid::random(), version, card}.toJSON().dump(), file));
    };
    writeState(now - 60);
    EXPECT_EQ(CaptureTicket::pruneStates(cards, CaptureTicket::cardKind, *journal, now), 0u);
    writeState(now - 2 * 3600);
    EXPECT_EQ(CaptureTicket::pruneStates(cards, CaptureTicket::cardKind, *journal, now), 1u);
    EXPECT_FALSE(fs::exists(file));
}

// Between listings a prune works from what the folder's last listing found and what the handler
// wrote since: it must remove what a listing would.
TEST_F(CaptureTicketJournalTest, PruningFromNotesRemovesWhatAListingWould) {
    const double now = unixSeconds(clock->now());
    const double old = now - 2 * 3600, young = now - 60;
    const double listedAt = old + 10;  // when the folder was listed, all its states were young
    const fs::path cards = journalState / "Cards";
    struct Case {
        const char* name;
        std::optional<double> earlier;  // the state an earlier run left, found by the listing
        std::optional<double> written;  // the state this run's handler writes after the listing
        bool kept;
    };
    const std::vector<Case> cases{
        {"left by an earlier run, old by now", old, std::nullopt, false},
        {"left by an earlier run, young", young, std::nullopt, true},
        {"written this run, old", std::nullopt, old, false},
        {"written this run, young", std::nullopt, young, true},
        {"rewritten since, young again", old, young, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(journalState);
        fs::create_directories(cards);
        if (c.earlier) {
            test::writeFile(cardFile(), HistoryPersistence::Receipt<CaptureTicket::JournalCard>{Uuid::random(), *c.earlier,
                                                                                                cardState(*c.earlier)}
                                            .toJSON()
                                            .dump());
        }
        EXPECT_EQ(CaptureTicket::pruneStates(cards, CaptureTicket::cardKind, *journal, listedAt), 0u) << c.name;
        if (c.written) {
            ASSERT_TRUE(applyCard(Uuid::random(), cardState(*c.written).toJSON())) << c.name;
        }
        ASSERT_TRUE(fs::exists(cardFile())) << c.name;
        EXPECT_EQ(CaptureTicket::pruneNotedStates(cards, CaptureTicket::cardKind, *journal, now), c.kept ? 0u : 1u) << c.name;
        EXPECT_EQ(fs::exists(cardFile()), c.kept) << c.name;
    }
}

TEST_F(CaptureTicketJournalTest, CardStatesWithoutTheirClip) {
    struct Case {
        const char* name;
        std::function<void(CaptureTicket::JournalCard&)> change;
        bool applied;
    };
    const std::vector<Case> cases{
        {"capture ended without a clip", [](auto& c) { c.clip.reset(); }, true},
        {"clip not resolving", [](auto& c) { c.clip->pathID = std::string(64, 'f'); }, false},
        {"no clip, no sound, still capturing", [](auto& c) { c.clip.reset(); c.sound.reset(); c.captureComplete = false; }, false},
        {"no clip, no sound, capture ended", [](auto& c) { c.clip.reset(); c.sound.reset(); }, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(journalState);
        auto card = cardState(10);
        card.detectionID = Uuid::random();
        c.change(card);
        EXPECT_EQ(applyCard(Uuid::random(), card.toJSON()), c.applied) << c.name;
    }
    EXPECT_FALSE(sidecarOf(clip).contains("card"));
}

// Payloads that can never apply are set aside by the journal, having written nothing.
TEST_F(CaptureTicketJournalTest, ImpossibleStatesAreSetAside) {
    json::Value privateSound = cardState(10).toJSON();
    privateSound["sound"] = "/Users/me";
    json::Value infinite = cardState(10).toJSON();
    infinite["version"] = 12345.5;
    std::string infiniteText = infinite.dump();
    infiniteText.replace(infiniteText.find("12345.5"), 7, "1e999");  // beyond every double
    json::Value knownInOtherCapitals = actionState(10, "Speech_Canceled").toJSON();
    auto badColour = actionState(10, "speech_canceled");
    badColour.tag = "Canceled speech";
    badColour.color = 9;
    journal->submit(CaptureTicket::cardKind, privateSound.dump());
    journal->submit(CaptureTicket::cardKind, R"({"detectionID":"x"})");
    journal->submit(CaptureTicket::cardKind, infiniteText);
    journal->submit(CaptureTicket::actionKind, knownInOtherCapitals.dump());
    journal->submit(CaptureTicket::actionKind, badColour.toJSON().dump());
    settle();
    EXPECT_EQ(journal->status().rejected, 5);
    EXPECT_FALSE(fs::exists(journalState / "Cards"));
    EXPECT_FALSE(fs::exists(journalState / "Actions"));
    EXPECT_FALSE(sidecarOf(clip).contains("action"));
}

// An approved tag is added once per stored intent; an unapproved one is skipped; "unknown" applies.
TEST_F(CaptureTicketJournalTest, ActionStatesTagTheClipOnce) {
    std::vector<std::pair<Uuid, std::string>> adds;
    CaptureTicket::replayAdd = [&](const Uuid& tagIntent, const std::string& name, std::int64_t color,
                                   const fs::path& target) -> std::expected<bool, CaptureTicket::TagAddError> {
        EXPECT_EQ(color, 1);
        EXPECT_EQ(target, clip);
        adds.emplace_back(tagIntent, name);
        return true;
    };
    auto tagged = actionState(10);
    tagged.tag = "Canceled speech";
    tagged.color = 1;
    tagged.utteranceID = Uuid::random();
    const Uuid intent = Uuid::random();
    ASSERT_TRUE(applyAction(intent, tagged.toJSON()));
    ASSERT_TRUE(applyAction(intent, tagged.toJSON()));
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].first, FinderTags::addIntentID(intent, "Canceled speech"));
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), "[.action.result, .action.utteranceID, .actionIntentID]"),
              "[\"speech_canceled\",\"" + tagged.utteranceID->uuidString() + "\",\"" + id(intent) + "\"]");

    auto unapproved = actionState(11, "unknown");
    unapproved.tag = "Not A Tag Anyone Approved";
    unapproved.color = 3;
    const Uuid second = Uuid::random();
    ASSERT_TRUE(applyAction(second, unapproved.toJSON()));
    EXPECT_EQ(adds.size(), 1u);
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), "[.action.result, .actionIntentID]"),
              "[\"unknown\",\"" + id(second) + "\"]");

    // Without the tag store the tagged state waits.
    CaptureTicket::replayAdd = {};
    auto later = tagged;
    later.version = 12;
    EXPECT_FALSE(applyAction(Uuid::random(), later.toJSON()));
}

// A tag refused on the main actor because the recovery copies are full frees room in the
// background, without holding the main actor; the quit waits for that maintenance, so none of it
// runs on into the exit.
TEST_F(CaptureTicketJournalTest, AFullRecoveryStoreIsMaintainedInTheBackgroundAndTheQuitWaitsForIt) {
    CaptureTicket::replayAdd = [](const Uuid&, const std::string&, std::int64_t,
                                  const fs::path&) -> std::expected<bool, CaptureTicket::TagAddError> {
        return std::unexpected(CaptureTicket::TagAddError{.capacity = true});
    };
    std::latch entered(1);
    std::latch released(1);
    std::atomic<bool> maintained = false;
    CaptureTicket::maintainRecoveryCopies = [&] {
        entered.count_down();
        released.wait();
        maintained = true;
    };
    auto tagged = actionState(10);
    tagged.tag = "Canceled speech";
    tagged.color = 1;
    ASSERT_TRUE(MainActor::isCurrent());
    EXPECT_FALSE(applyAction(Uuid::random(), tagged.toJSON())) << "on the main actor the refusal stands";
    entered.wait();
    released.count_down();
    CaptureTicket::maintenanceThreads().stopAndWait();  // as the quit does
    EXPECT_TRUE(maintained) << "the quit went on while the maintenance still ran";
    CaptureTicket::maintainRecoveryCopies = {};
}

// A clip that another component moves between tries is followed; one that never settles fails.
TEST_F(CaptureTicketJournalTest, MovingClipsAreFollowedUpToEightTries) {
    const fs::path moved = writeClip("2026-03-01/Routine", "2026-03-01 12-00-00 cluck 80%", sidecarOf(clip));
    ClipFileLock::currentLocation = [&](const fs::path& at) -> std::optional<fs::path> {
        return at == clip ? std::optional(moved) : std::optional(at);
    };
    ASSERT_TRUE(applyCard(Uuid::random(), cardState(10).toJSON()));
    EXPECT_TRUE(sidecarOf(moved).contains("card"));
    EXPECT_FALSE(sidecarOf(clip).contains("card"));
    EXPECT_EQ(folderLocks, 2);

    int hops = 0;
    ClipFileLock::currentLocation = [&](const fs::path& at) -> std::optional<fs::path> {
        ++hops;
        return at.parent_path() / ("elsewhere " + std::to_string(hops) + ".flac");
    };
    folderLocks = 0;
    EXPECT_FALSE(applyCard(Uuid::random(), cardState(30).toJSON()));
    EXPECT_EQ(folderLocks, ClipFileLock::maximumTries);
}

}  // namespace
}  // namespace capture_ticket_sidecar_tests
}  // namespace burlix
