// The controller's detection journal over a real journal: histories of detections without a
// ticket reach the day files, and the clips' deferred facts are journalled in the shapes the
// sidecars take, waiting for their clip.
#include "Burlix/controller/DetectionJournal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace detection_journal_tests {
namespace {

namespace fs = std::filesystem;
using Mutation = FalsePositiveLog::DeferredClipMutation;

class DetectionJournalTest : public test::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        fs::create_directories(clipsRoot);
        FalsePositiveLog::journalClipsOverride = clipsRoot;
        port = std::make_unique<DetectionJournal>(journal.get());
    }
    void TearDown() override {
        port.reset();
        DetectionHistory::triggerLogRecord = {};
        FalsePositiveLog::journalClipsOverride.reset();
        ReviewTest::TearDown();
    }

    static Clock::Date noon() { return *text::parseISO8601("2026-03-01T12:00:00Z"); }
    static DetectionRecordFields cluck() {
        DetectionRecordFields record;
        record.sound = "cluck";
        record.detectedAt = noon();
        record.confidence = 0.9f;
        record.power = 120;
        record.model = "expanded";
        record.outcome = "ignored";
        record.reason = "repeat cooldown";
        record.latencySeconds = 0.25;
        record.blockerAges = std::map<std::string, double>{{"speech", 0.5}};
        return record;
    }
    // The "sequence-metadata" intents the journal holds, decoded, in submission order.
    std::vector<Mutation> journalledFacts() {
        std::vector<Mutation> facts;
        for (const JournalRecordFile::Record& record : test::recordsIn(file())) {
            if (!record.intent || record.intent->kind != FalsePositiveLog::metadataJournalKind) continue;
            auto fact = Mutation::fromJSON(json::Value::parse(record.intent->payload));
            EXPECT_TRUE(fact.has_value()) << record.intent->payload;
            if (fact) facts.push_back(*fact);
        }
        return facts;
    }

    // On the test's journal (made in SetUp).
    std::unique_ptr<DetectionJournal> port;
};

// A detection without a ticket: one line in its day file, with the id the trigger log was handed.
TEST_F(DetectionJournalTest, AHistoryRecordLandsInTheDayFileWithTheIdTheTriggerLogHeard) {
    registerHandlers();
    std::vector<DetectionHistory::Record> heard;
    DetectionHistory::triggerLogRecord = [&](const DetectionHistory::Record& record) { heard.push_back(record); };

    port->recordHistory(cluck());
    settle();

    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].detectionID) << "a record without an id is given one";
    const fs::path day = detections / (DetectionHistory::dayName(noon()) + ".ndjson");
    EXPECT_EQ(jq(day, "[.detectionID, .sound, .outcome, .reason, .latencySeconds, .blockerAges.speech]"),
              "[\"" + heard[0].detectionID->uuidString() + "\",\"cluck\",\"ignored\",\"repeat cooldown\",0.25,0.5]");
    EXPECT_EQ(journal->status().count, 0) << "applied";

    // The trigger log alone: the hook hears it as it is, the history does not.
    DetectionRecordFields triggerOnly = cluck();
    triggerOnly.detectionID = Uuid::random();
    triggerOnly.outcome = "rejected";
    port->sendToTriggerLog(triggerOnly);
    settle();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].detectionID, triggerOnly.detectionID);
    EXPECT_EQ(heard[1].outcome, "rejected");
    EXPECT_EQ(jq(day, "[.outcome] | length"), "1");

    // With no trigger log installed, a trigger-only record goes nowhere and nothing fails.
    DetectionHistory::triggerLogRecord = {};
    port->sendToTriggerLog(triggerOnly);
    settle();
    EXPECT_EQ(journal->status().count, 0);
}

// Each deferred fact carries only its own fields; the sequence keeps only what the allow-list
// admits, and a sound the allow-list refuses journals nothing.
TEST_F(DetectionJournalTest, DeferredFactsAreJournalledInTheirShapes) {
    json::Value fields = {{"position", 1},          {"of", 2},       {"outcome", "completed"},
                          {"gap", 0.4},             {"window", 0.6}, {"lateCallAfter", 1.25},
                          {"loneAfterTimeout", true}, {"owner", "/home/me"}};
    port->recordSequence("cluck", noon(), fields);
    port->queueOffered("cluck", noon(), true);
    port->queueCanceledSpeech("cluck", noon(), "speech_canceled");
    port->queueOffered("/home/me/private sound", noon(), false);
    settle();

    const std::vector<Mutation> facts = journalledFacts();
    ASSERT_EQ(facts.size(), 3u);
    for (const Mutation& fact : facts) {
        EXPECT_EQ(fact.sound, "cluck");
        EXPECT_EQ(fact.detectedAt, noon());
        EXPECT_FALSE(fact.clipReference) << "no clip yet";
    }
    ASSERT_TRUE(facts[0].sequence);
    EXPECT_EQ(json::Value::parse(*facts[0].sequence),
              json::Value({{"position", 1}, {"of", 2}, {"outcome", "completed"}, {"gap", 0.4}, {"window", 0.6},
                           {"lateCallAfter", 1.25}}));
    EXPECT_FALSE(facts[0].offered || facts[0].tag || facts[0].action);

    EXPECT_EQ(facts[1].offered, true);
    EXPECT_FALSE(facts[1].sequence || facts[1].tag || facts[1].action);

    EXPECT_EQ(facts[2].tag, (FinderTags::JournalTag{"Canceled speech", 1}));
    EXPECT_EQ(facts[2].action, "speech_canceled");
    EXPECT_FALSE(facts[2].sequence || facts[2].offered);

    EXPECT_LT(facts[0].mutationVersion, facts[1].mutationVersion);
    EXPECT_LT(facts[1].mutationVersion, facts[2].mutationVersion);
}

// Facts that come before their clip wait for it, then land in its sidecar.
TEST_F(DetectionJournalTest, FactsWaitForTheirClipThenLandInItsSidecar) {
    port->recordSequence("cluck", noon(), {{"position", 2}, {"of", 2}, {"outcome", "completed"}, {"secret", 1}});
    port->queueOffered("cluck", noon(), false);
    settle();
    executor->advance(30);
    EXPECT_EQ(journal->status().pending.at(FalsePositiveLog::metadataJournalKind), 2) << "no clip yet";

    const fs::path clip = writeClip("2026-03-01", "2026-03-01 12-00-00 cluck",
                                    {{"sound", "cluck"}, {"detectedAt", "2026-03-01T12:00:00Z"},
                                     {"detectedAtSeconds", unixSeconds(noon())}});
    journal->replay();
    executor->advance(300);
    EXPECT_EQ(journal->status().pending.count(FalsePositiveLog::metadataJournalKind), 0u);
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    EXPECT_EQ(jq(sidecar, ".sequence | del(.journalVersion, .journalIntentID)"),
              R"({"of":2,"outcome":"completed","position":2})");
    EXPECT_EQ(jq(sidecar, ".card.offered"), "false");
}

}  // namespace
}  // namespace detection_journal_tests
}  // namespace burlix
