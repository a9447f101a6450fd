#include "Burlix/review/CaptureTicket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewFixture.h"
#include "tests/support/ExecutorPump.h"

namespace burlix {
namespace capture_ticket_tests {
namespace {

namespace fs = std::filesystem;
using DetectionHistory::CaptureTicket;
using DetectionHistory::Record;

Record cluckRecord() {
    Record record;
    record.detectionID = Uuid::random();
    record.detectedAtSeconds = 12.0;  // disagrees with detectedAt: the ticket recomputes it
    record.sound = "cluck";
    record.detectedAt = *text::parseISO8601("2026-03-01T12:00:00Z");
    record.confidence = 0.8f;
    record.power = 30;
    record.model = "standard";
    record.modelName = "someone else's";
    record.outcome = "accepted";
    return record;
}

class CaptureTicketTest : public test::ReviewTest {
protected:
    std::shared_ptr<CaptureTicket> makeTicket(bool defaultSink = false) {
        CaptureTicket::Sink sink;
        if (!defaultSink) sink = [this](const Record& record) { finals.push_back(record); };
        return std::make_shared<CaptureTicket>(std::string("Standard"), std::string("standard"), ticketQueue,
                                               journal.get(), sink);
    }
    // The journalled payloads of a kind, decoded, in journal order.
    std::vector<json::Value> payloads(std::string_view kind) {
        settle();
        std::vector<json::Value> decoded;
        for (const auto& [id, payload] : journal->pendingPayloads(kind)) decoded.push_back(json::Value::parse(payload));
        return decoded;
    }
    CaptureTicket::Clip clip(const std::string& name, std::optional<std::int64_t> position = std::nullopt) {
        const fs::path audio = writeClip("2026-03-01", name, {{"detectedAt", "2026-03-01T12:00:00Z"}});
        return CaptureTicket::Clip{audio, CaptureLayout::metadataURL(audio), position};
    }

    std::shared_ptr<SerialQueue> ticketQueue = std::make_shared<SerialQueue>("test.capture-ticket", executor);
    std::vector<Record> finals;
};

// Whichever of the record and the end of the capture comes second finalises, exactly once, and
// every state names the ticket's detection.
TEST_F(CaptureTicketTest, RecordAndCompletionInEitherOrderFinaliseOnce) {
    struct Expected {
        std::vector<bool> awaiting;          // "awaitingCapture" of each detection-history payload
        std::vector<bool> cardsComplete;     // "captureComplete" of each card state
        std::vector<bool> cardsWithClip;
        bool finalHasClip;
    };
    struct Case {
        const char* name;
        std::function<void(CaptureTicket&, const std::optional<CaptureTicket::Clip>&)> run;
        bool withClip;
        Expected expected;
    };
    const Record record = cluckRecord();
    const std::vector<Case> cases{
        {"record, then complete",
         [&](CaptureTicket& t, const auto& c) { t.record(record); t.complete(c); }, true,
         {{true}, {false, true}, {false, true}, true}},
        {"complete, then record",
         [&](CaptureTicket& t, const auto& c) { t.complete(c); t.record(record); }, true,
         {{false}, {true, true}, {true, true}, true}},
        {"complete without clip, then record",
         [&](CaptureTicket& t, const auto& c) { t.complete(c); t.record(record); }, false,
         {{false}, {true, true}, {false, false}, false}},
        {"record twice around completion",
         [&](CaptureTicket& t, const auto& c) { t.record(record); t.complete(c); t.record(record); }, true,
         {{true, false}, {false, true, true}, {false, true, true}, true}},
    };
    int n = 0;
    for (const Case& c : cases) {
        journal.reset();
        fs::remove_all(folder);
        journal = makeJournal();
        finals.clear();
        auto ticket = makeTicket();
        const std::optional<CaptureTicket::Clip> saved =
            c.withClip ? std::optional(clip("2026-03-01 12-00-0" + std::to_string(n++) + " cluck 80%")) : std::nullopt;
        c.run(*ticket, saved);

        ASSERT_EQ(finals.size(), 1u) << c.name;
        EXPECT_EQ(finals[0].detectionID, ticket->id()) << c.name;
        EXPECT_EQ(finals[0].modelName, std::optional<std::string>("Standard")) << c.name;
        EXPECT_EQ(finals[0].detectedAtSeconds, unixSeconds(record.detectedAt)) << c.name;
        EXPECT_EQ(finals[0].clipPath.has_value(), c.expected.finalHasClip) << c.name;

        std::vector<bool> awaiting;
        for (const auto& payload : payloads(DetectionHistory::journalKind)) {
            EXPECT_EQ(payload["record"]["detectionID"], ticket->id().uuidString()) << c.name;
            awaiting.push_back(payload["awaitingCapture"].get<bool>());
        }
        EXPECT_EQ(awaiting, c.expected.awaiting) << c.name;
        std::vector<bool> complete, withClip;
        for (const auto& payload : payloads(CaptureTicket::cardKind)) {
            EXPECT_EQ(payload["detectionID"], ticket->id().uuidString()) << c.name;
            EXPECT_FALSE(payload.contains("reason")) << c.name;
            complete.push_back(payload["captureComplete"].get<bool>());
            withClip.push_back(payload.contains("clip"));
        }
        EXPECT_EQ(complete, c.expected.cardsComplete) << c.name;
        EXPECT_EQ(withClip, c.expected.cardsWithClip) << c.name;
        EXPECT_TRUE(payloads(CaptureTicket::actionKind).empty()) << c.name;
    }
}

// The default sink journals the final record, whose clip path becomes the journal's clip address.
TEST_F(CaptureTicketTest, TheDefaultSinkJournalsTheFinalRecordWithItsClip) {
    auto ticket = makeTicket(true);
    ticket->record(cluckRecord());
    ticket->complete(clip("2026-03-01 12-00-00 cluck 80%", 2));
    const auto history = payloads(DetectionHistory::journalKind);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0]["awaitingCapture"].get<bool>());
    EXPECT_FALSE(history[0].contains("clip"));
    EXPECT_FALSE(history[1]["awaitingCapture"].get<bool>());
    EXPECT_EQ(history[1]["clip"]["day"], "2026-03-01");
    EXPECT_FALSE(history[1]["record"].contains("clipPath"));
    EXPECT_EQ(payloads(CaptureTicket::cardKind).back()["sequencePosition"], 2);
}

TEST_F(CaptureTicketTest, ActionStatesCarryOnlyKnownResultsAndApprovedTags) {
    struct Case {
        const char* name;
        std::string result;
        std::optional<CaptureTicket::Tag> tag;
        std::optional<std::string> utterance;
        json::Value expected;  // result, tag, color, utteranceID
    };
    const std::vector<Case> cases{
        {"known", "speech_canceled", CaptureTicket::Tag{"Canceled speech", 1}, "0a0b0c0d-0000-4000-8000-00000000000f",
         {"speech_canceled", "Canceled speech", 1, "0A0B0C0D-0000-4000-8000-00000000000F"}},
        {"unknown result", "Speech_Canceled", std::nullopt, std::nullopt, {"unknown", nullptr, nullptr, nullptr}},
        {"unapproved tag keeps its colour", "acted", CaptureTicket::Tag{"My Own Tag", 4}, "not a uuid",
         {"acted", nullptr, 4, nullptr}},
    };
    for (const Case& c : cases) {
        auto ticket = makeTicket();
        ticket->setAction(c.result, c.tag, c.utterance);
        const json::Value state = payloads(CaptureTicket::actionKind).back();
        const json::Value seen = {state["result"], state.value("tag", json::Value()), state.value("color", json::Value()),
                                  state.value("utteranceID", json::Value())};
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

// A finalised ticket lets its record go; the states that follow still name the detection's time
// and sound, as those journalled before it did.
TEST_F(CaptureTicketTest, StatesAfterTheFinalRecordStillNameItsTimeAndSound) {
    auto ticket = makeTicket();
    ticket->record(cluckRecord());
    ticket->complete(std::nullopt);
    ASSERT_EQ(finals.size(), 1u);
    const json::Value before = payloads(CaptureTicket::cardKind).back();
    ASSERT_EQ(before["sound"], "cluck");

    ticket->disposition(true, std::nullopt);
    ticket->setAction("acted", std::nullopt, std::nullopt);
    for (const std::string_view kind : {CaptureTicket::cardKind, CaptureTicket::actionKind}) {
        const json::Value after = payloads(kind).back();
        EXPECT_EQ(after["sound"], before["sound"]) << kind;
        EXPECT_EQ(after["detectedAt"], before["detectedAt"]) << kind;
    }
    EXPECT_EQ(payloads(CaptureTicket::cardKind).back()["offered"], true);
}

// Before the action runs its state is durably journalled, even with nothing known yet.
TEST_F(CaptureTicketTest, BeginActionMakesAnUnknownActionDurable) {
    auto ticket = makeTicket();
    std::optional<bool> durable;
    ticket->beginAction(nullptr, [&durable](bool ok) { durable = ok; });
    settle();
    EXPECT_EQ(durable, true);
    const auto states = payloads(CaptureTicket::actionKind);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["result"], "unknown");
    EXPECT_EQ(states[0]["captureComplete"], false);
    // From then on every change journals the action state too.
    ticket->record(cluckRecord());
    EXPECT_EQ(payloads(CaptureTicket::actionKind).size(), 2u);
}

// The card's reason reaches only the sidecar, once the state is admitted and the clip known; a
// later disposition without a reason takes it away again.
TEST_F(CaptureTicketTest, CardReasonsReachTheSidecarThroughTheTicketQueue) {
    registerHandlers();
    auto ticket = makeTicket();
    const CaptureTicket::Clip saved = clip("2026-03-01 12-00-00 cluck 80%");
    {
        json::Value sidecar = sidecarOf(saved.audioURL);
        sidecar["detectionID"] = ticket->id().uuidString();
        sidecar["sound"] = "cluck";
        test::writeFile(saved.metadataURL, sidecar.dump());
    }
    // States are ordered by the wall clock, which moves between the calls.
    ticket->disposition(false, std::string("bridged detection (no verdict card)"));
    clock->advance(0.001);
    ticket->record(cluckRecord());
    clock->advance(0.001);
    ticket->complete(saved);
    settle();
    executor->runUntilIdle();
    EXPECT_EQ(jq(saved.metadataURL, ".card | [.offered, .reason]"), R"x([false,"bridged detection (no verdict card)"])x");

    clock->advance(1);
    ticket->disposition(true, std::nullopt);
    executor->advance(30);  // the states made before the clip was known succeed on their retry
    EXPECT_EQ(jq(saved.metadataURL, ".card | [.offered, has(\"reason\")]"), "[true,false]");
    EXPECT_EQ(jq(saved.metadataURL, ".detection.outcome"), R"("accepted")");
    EXPECT_EQ(journal->status().count, 0) << "every state applied";

}

// A completed ticket keeps its clip in a compact form of its own; every state made after the
// completion still names the clip by the reference its address gave then (with the capture its
// sidecar named, when it named one), the card's reason still reaches the sidecar the capture
// handed over, beside the clip or not, and the final record names the clip's URL.
TEST_F(CaptureTicketTest, StatesAfterTheCompletionNameTheClipAndSidecarItHandedOver) {
    struct Case {
        const char* name;
        bool sidecarBesideTheClip;
        bool sidecarNamesItsCapture;
    };
    for (const Case& each : {Case{"beside, naming its capture", true, true}, Case{"beside", true, false},
                             Case{"elsewhere", false, false}}) {
        SCOPED_TRACE(each.name);
        auto ticket = makeTicket();
        CaptureTicket::Clip saved = clip(std::string("2026-03-01 12-00-00 cluck ") + each.name);
        json::Value sidecar = sidecarOf(saved.audioURL);
        sidecar["detectionID"] = ticket->id().uuidString();
        sidecar["sound"] = "cluck";
        if (each.sidecarNamesItsCapture) sidecar["captureJournalID"] = Uuid::random().uuidString();
        if (!each.sidecarBesideTheClip) saved.metadataURL = saved.audioURL.parent_path() / "kept apart.json";
        test::writeFile(saved.metadataURL, sidecar.dump());
        const std::optional<JournalClipReference> reference = JournalClipReference::identified(saved.audioURL);
        ASSERT_TRUE(reference);
        ASSERT_EQ(reference->captureJournalID.has_value(), each.sidecarNamesItsCapture);

        ticket->record(cluckRecord());
        clock->advance(0.001);
        ticket->complete(saved);
        clock->advance(0.001);
        ticket->setAction("expired", std::nullopt, std::nullopt);
        clock->advance(0.001);
        ticket->disposition(false, std::string("kept for later"));
        const json::Value card = payloads(CaptureTicket::cardKind).back();
        const json::Value action = payloads(CaptureTicket::actionKind).back();
        EXPECT_EQ(card["clip"].dump(), reference->toJSON().dump());
        EXPECT_EQ(action["clip"].dump(), reference->toJSON().dump());
        ASSERT_FALSE(finals.empty());
        EXPECT_EQ(finals.back().clipPath, saved.audioURL.native());
        executor->runUntilIdle();
        EXPECT_EQ(jq(saved.metadataURL, ".card.reason"), R"("kept for later")");
    }
}

// Tickets share one sidecar queue, as the controller's do. A ticket queues nothing until it first
// has sidecar work, which then runs in the order it came (the newest reason is the one the sidecar
// keeps), also when the ticket is gone before the journal admitted its states: a bridged pop's
// ticket goes with its capture's completion.
TEST_F(CaptureTicketTest, SidecarWorkRunsInOrderOnTheSharedQueueAlsoOnceItsTicketIsGone) {
    auto ticketWorker = std::make_shared<ManualExecutor>(clock);
    auto sharedQueue = std::make_shared<SerialQueue>("test.capture-tickets", ticketWorker);
    registerHandlers();
    auto ticket = std::make_shared<CaptureTicket>(std::string("Standard"), std::string("standard"), sharedQueue,
                                                  journal.get(), [this](const Record& record) { finals.push_back(record); });
    const CaptureTicket::Clip saved = clip("2026-03-01 12-00-00 cluck 80%");
    json::Value sidecar = sidecarOf(saved.audioURL);
    sidecar["detectionID"] = ticket->id().uuidString();
    sidecar["sound"] = "cluck";
    test::writeFile(saved.metadataURL, sidecar.dump());
    ticket->record(cluckRecord());
    settle();
    EXPECT_EQ(ticketWorker->pendingCount(), 0u) << "no sidecar work yet";

    const char* const reasons[] = {"detection processing", "awaiting pop card policy", "bridged detection (no verdict card)"};
    clock->advance(0.001);
    ticket->complete(saved);
    for (const char* reason : reasons) {
        clock->advance(0.001);
        ticket->disposition(false, std::string(reason));
    }
    ticket.reset();
    settle();
    ASSERT_GT(ticketWorker->pendingCount(), 0u) << "the reasons wait on the tickets' queue";
    ticketWorker->runUntilIdle();
    settle();
    EXPECT_EQ(jq(saved.metadataURL, ".card | [.offered, .reason]"), R"x([false,"bridged detection (no verdict card)"])x");
}

// The states a pop journals before its clip is saved wait in the journal's backoff; the clip's
// arrival has them applied at once, not 5 s later, so that a quit a moment after the clip finds
// nothing of the pop left waiting.
TEST_F(CaptureTicketTest, StatesWaitingForTheClipAreAppliedAsSoonAsItIsSaved) {
    registerHandlers();
    auto ticket = makeTicket(true);
    ticket->record(cluckRecord());
    clock->advance(0.001);
    ticket->disposition(true, std::nullopt);
    settle();
    ASSERT_GE(journal->status().backoffCount, 2) << "the record and the card state wait for the clip";

    const CaptureTicket::Clip saved = clip("2026-03-01 12-00-00 cluck 80%");
    json::Value sidecar = sidecarOf(saved.audioURL);
    sidecar["detectionID"] = ticket->id().uuidString();
    sidecar["detectedAtSeconds"] = unixSeconds(cluckRecord().detectedAt);
    sidecar["sound"] = "cluck";
    test::writeFile(saved.metadataURL, sidecar.dump());
    clock->advance(0.001);
    ticket->complete(saved);
    executor->advance(0.5);
    EXPECT_EQ(journal->status().count, 0) << journal->status().toJSON().dump();
    EXPECT_EQ(jq(saved.metadataURL, "[.card.offered, .detection.outcome]"), R"([true,"accepted"])");
}

// A pop's states and records find its clip among the clips this process saved, before and after
// the ticket hears of it: none lists the clip's day, which for a day of thousands of clips would
// read every sidecar again for each pop. A clip saved without the ticket hearing of it (a save
// retried from the spool) is found there too.
TEST_F(CaptureTicketTest, APopsStatesFindItsClipWithoutListingItsDay) {
    registerHandlers();
    const int builds = JournalClipAddressIndex::shared().builds();
    auto saveClip = [&](const CaptureTicket& ticket, const std::string& name) {
        const fs::path audio = writeClip("2026-03-01", name,
                                         {{"detectionID", ticket.id().uuidString()},
                                          {"detectedAt", "2026-03-01T12:00:00Z"},
                                          {"detectedAtSeconds", unixSeconds(cluckRecord().detectedAt)},
                                          {"sound", "cluck"}});
        return CaptureTicket::Clip{audio, CaptureLayout::metadataURL(audio), std::nullopt};
    };

    auto told = makeTicket(true);
    told->record(cluckRecord());
    clock->advance(0.001);
    told->disposition(true, std::nullopt);
    told->setAction("performed", std::nullopt, std::nullopt);
    settle();
    const CaptureTicket::Clip saved = saveClip(*told, "2026-03-01 12-00-00 cluck 80%");
    clock->advance(0.001);
    told->complete(saved);
    executor->advance(0.5);
    EXPECT_EQ(journal->status().count, 0) << journal->status().toJSON().dump();
    EXPECT_EQ(jq(saved.metadataURL, "[.card.offered, .detection.outcome, .action.result]"), R"([true,"accepted","performed"])");

    auto untold = makeTicket(true);
    untold->record(cluckRecord());
    clock->advance(0.001);
    untold->disposition(true, std::nullopt);
    settle();
    const CaptureTicket::Clip spooled = saveClip(*untold, "2026-03-01 12-00-00 cluck 81%");
    executor->advance(30);  // the states' backoff
    EXPECT_EQ(jq(spooled.metadataURL, "[.card.offered, .detection.outcome]"), R"([true,"accepted"])");

    EXPECT_EQ(JournalClipAddressIndex::shared().builds(), builds);
}

// A bulk change of more sidecars than the clips told of lately hold (a backfill, tags restored, an
// outside sync) pushes a pop's clip out of them before its states have found it: they find it in
// its day instead of waiting for a restart.
TEST_F(CaptureTicketTest, APopsStatesFindItsClipPushedOutOfTheClipsToldOfLately) {
    registerHandlers();
    auto ticket = makeTicket(true);
    ticket->record(cluckRecord());
    clock->advance(0.001);
    ticket->disposition(true, std::nullopt);
    clock->advance(0.001);
    ticket->setAction("performed", std::nullopt, std::nullopt);
    settle();
    const fs::path saved = writeClip("2026-03-01", "2026-03-01 12-00-00 cluck 80%",
                                     {{"detectionID", ticket->id().uuidString()},
                                      {"detectedAt", "2026-03-01T12:00:00Z"},
                                      {"detectedAtSeconds", unixSeconds(cluckRecord().detectedAt)},
                                      {"sound", "cluck"}});
    fs::create_directories(clipsRoot / "2026-03-02");
    for (int n = 0; n <= 1024; ++n) {
        const fs::path other = clipsRoot / "2026-03-02" / (std::to_string(n) + ".flac");
        test::writeFile(other, "");
        JournalClipReference::changed(other);
    }
    executor->advance(30);  // the states' backoff
    EXPECT_EQ(journal->status().count, 0) << journal->status().toJSON().dump();
    EXPECT_EQ(jq(CaptureLayout::metadataURL(saved), "[.card.offered, .detection.outcome, .action.result]"),
              R"([true,"accepted","performed"])");
}

// A detection whose capture ended without a clip of its own, and which lives on only as a call of
// a sequence clip, finds that clip as the lookup in its day does (through the call, with the
// sequence's sound, the call's time and a folder that lookup searches), also among the clips told
// of lately; where that lookup finds nothing, its action stays out of the sequence clip's own
// "action".
TEST_F(CaptureTicketTest, ADetectionLeftOnlyAsASequenceCallFindsTheClipAsItsDaysLookupDoes) {
    registerHandlers();
    struct Case {
        const char* name;
        std::string folder;
        const char* sound;
        double callLateSeconds;
        bool found;
    };
    const Case cases[] = {
        {"its sound, the call at its time, in the day folder", "2026-03-01", "cluck", 0, true},
        {"a sequence of another sound", "2026-03-01", "horse_call", 0, false},
        {"the call a second from its time", "2026-03-01", "cluck", 1, false},
        {"a folder the lookup does not search", "2026-03-01/Rejected", "cluck", 0, false},
    };
    const double detectedAt = unixSeconds(cluckRecord().detectedAt);
    int n = 0;
    for (const Case& c : cases) {
        auto ticket = makeTicket(true);
        ticket->record(cluckRecord());
        ticket->complete(std::nullopt);
        settle();
        const std::string first = Uuid::random().uuidString();
        const json::Value calls = {
            {{"detectionID", first}, {"position", 1}, {"captured", true}, {"detectedAtSeconds", detectedAt - 2}},
            {{"detectionID", ticket->id().uuidString()}, {"position", 2}, {"captured", true},
             {"detectedAtSeconds", detectedAt + c.callLateSeconds}}};
        const fs::path sequence = writeClip(c.folder, "2026-03-01 11-59-58 cluck sequence " + std::to_string(n++),
                                            {{"detectionID", first},
                                             {"sound", c.sound},
                                             {"detectedAt", "2026-03-01T11:59:58Z"},
                                             {"detectedAtSeconds", detectedAt - 2},
                                             {"sequence", {{"calls", calls}}}});
        clock->advance(0.001);
        ticket->setAction("performed", std::nullopt, std::nullopt);
        settle();
        EXPECT_EQ(jq(CaptureLayout::metadataURL(sequence), ".action.result"), c.found ? R"("performed")" : "null") << c.name;

        FalsePositiveLog::ClipQuery dayLookup;
        dayLookup.sound = "cluck";
        dayLookup.detectedAt = cluckRecord().detectedAt;
        dayLookup.clips = clipsRoot;
        dayLookup.detectionID = ticket->id();
        EXPECT_EQ(FalsePositiveLog::findClip(dayLookup) == sequence, c.found) << c.name << ": the day's lookup";
    }
}

// A flush waits for the ticket work queued so far, also when the queue drops the work.
TEST_F(CaptureTicketTest, FlushWaitsForQueuedTicketWork) {
    auto pump = std::make_shared<test::ExecutorPump>();
    auto ticketWorker = std::make_shared<ManualExecutor>(clock);
    ticketQueue = std::make_shared<SerialQueue>("test.capture-ticket", ticketWorker);
    registerHandlers();
    auto ticket = makeTicket();
    ticket->complete(clip("2026-03-01 12-00-00 cluck 80%"));
    ticket->disposition(false, std::string("detection processing"));
    settle();  // admitted: the reason's work waits on the ticket's queue
    ASSERT_GT(ticketWorker->pendingCount(), 0u);
    bool flushed = false;
    CaptureTicket::flushPersistence(pump, [&flushed] { flushed = true; });
    pump->manual().runUntilIdle();
    EXPECT_FALSE(flushed);
    ticketWorker->runUntilIdle();
    pump->pumpUntil([&flushed] { return flushed; });

    ticket->disposition(false, std::string("awaiting pop card policy"));
    settle();
    ASSERT_GT(ticketWorker->pendingCount(), 0u);
    bool flushedAgain = false;
    CaptureTicket::flushPersistence(pump, [&flushedAgain] { flushedAgain = true; });
    ticket.reset();
    ticketQueue.reset();  // the queue goes, and its work with it
    pump->pumpUntil([&flushedAgain] { return flushedAgain; });
    ticketWorker->runUntilIdle();
}

}  // namespace
}  // namespace capture_ticket_tests
}  // namespace burlix
