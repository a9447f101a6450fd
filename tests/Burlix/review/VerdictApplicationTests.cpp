#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/VerdictLog.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace verdict_application_tests {
namespace {

namespace fs = std::filesystem;
using Operation = PendingVerdictsStore::Operation;
using Tags = std::vector<FinderTags::Tag>;
using V = DetectionVerdict;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

class VerdictApplication : public test::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        fs::create_directories(clipsRoot);
        test::requireUserXattrs(clipsRoot);
        FalsePositiveLog::journalClipsOverride = clipsRoot;
        VerdictLog::setURLOverride(temp.path() / "verdicts.jsonl");
    }
    void TearDown() override {
        FalsePositiveLog::journalClipsOverride.reset();
        FalsePositiveLog::triggerLogVerdict = {};
        VerdictLog::setURLOverride(std::nullopt);
        ReviewTest::TearDown();
    }
    fs::path clip(const Tags& tags, const std::string& stem = "2026-03-01 12-00-00 pop") {
        const fs::path made =
            writeClip("2026-03-01", stem, {{"detectedAt", "2026-03-01T12:00:00Z"}, {"source", "roviro"}, {"detectedAtSeconds", kNoon}, {"detectionID", detection.uuidString()}, {"model", "standard"}});
        EXPECT_TRUE(FinderTags::write(tags, made));
        return made;
    }
    Operation operation(V given, std::optional<V> expected) const {
        Operation made;
        made.id = Uuid::random();
        made.sound = "pop";
        made.detectedAt = *dateFromUnixSeconds(kNoon);
        made.detectedAtSeconds = kNoon;
        made.model = "standard";
        made.verdict = given;
        made.expectedVerdict = expected;
        made.detectionID = detection;
        made.requestedAt = *dateFromUnixSeconds(kNoon + 60);
        return made;
    }
    // As the journal runs it: off the main thread.
    bool apply(const Operation& made, PersistenceJournal* on = nullptr) {
        bool applied = false;
        std::thread([&] { applied = FalsePositiveLog::applyJournalVerdict(made.id, made.toJSON().dump(), on ? on : journal.get()); })
            .join();
        return applied;
    }
    std::vector<VerdictRecord> logged() const { return VerdictLog::recentChecked(100).value_or(std::vector<VerdictRecord>{}); }

    Uuid detection = Uuid::random();
};

TEST_F(VerdictApplication, TheVerdictAppliesWhenTheClipShowsWhatTheUserSawElseAConflict) {
    struct Case {
        const char* name;
        Tags present;
        std::optional<V> expected;
        V given;
        Tags after;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {"untagged, none expected", {{"Followup", 0}}, std::nullopt, V::falsePositive, {{"Followup", 0}, {"Red", 6}}, false},
        {"the expected verdict", {{"Green", 2}}, V::truePositive, V::falsePositive, {{"Red", 6}}, false},
        {"already the new verdict", {{"Red", 6}}, std::nullopt, V::falsePositive, {{"Red", 6}}, false},
        {"another verdict", {{"Yellow", 5}}, std::nullopt, V::falsePositive, {{"Yellow", 5}}, true},
        {"cleared in the file manager", {}, V::falsePositive, V::truePositive, {}, true},
        {"a double", {{"Green", 2}}, V::truePositive, V::missedDouble, {{"Blue", 4}, {"Green", 2}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detection = Uuid::random();
        fs::remove_all(clipsRoot);
        const fs::path judged = clip(c.present);
        const Operation made = operation(c.given, c.expected);
        const std::size_t linesBefore = logged().size();
        ASSERT_TRUE(apply(made));
        EXPECT_EQ(FinderTags::readChecked(judged), c.after);
        const json::Value sidecar = sidecarOf(judged);
        EXPECT_EQ(sidecar["journalVerdictIntents"], json::Value::array({made.id.uuidString()}));
        const json::Value history = sidecar.value("tagHistory", json::Value::array());
        EXPECT_EQ(!history.empty() && history.back()["source"] == "conflict", c.conflict) << history.dump();
        ASSERT_EQ(logged().size(), linesBefore + 1) << "the verdict is logged, conflict or not";
        EXPECT_EQ(logged().back().given, c.given);
        EXPECT_EQ(logged().back().journalID, made.id);

        // A repeat does no tag work and logs nothing twice.
        ASSERT_TRUE(apply(made));
        EXPECT_EQ(sidecarOf(judged).value("tagHistory", json::Value::array()).size(), history.size());
        EXPECT_EQ(logged().size(), linesBefore + 1);
    }
}

TEST_F(VerdictApplication, SiblingClipsTakeTheVerdictAndThePersonalTags) {
    const fs::path judged = clip({{"Followup", 0}, {"Green", 2}});
    std::vector<fs::path> siblings;
    for (const char* mic : {"Desk", "Headset"}) {
        const std::string stem = judged.stem().string() + MicSiblings::nameSeparator + mic;
        siblings.push_back(writeClip("2026-03-01/Siblings", stem, {{"siblingOf", {{"detectionID", detection.uuidString()}}}}));
        ASSERT_TRUE(FinderTags::write({{"Green", 2}}, siblings.back()));
    }
    ASSERT_EQ(MicSiblings::siblings(judged), siblings);
    std::vector<std::string> told;
    FalsePositiveLog::triggerLogVerdict = [&](const fs::path& clipTold, const std::vector<std::string>& tags) {
        EXPECT_EQ(clipTold, judged);
        told = tags;
    };
    // The siblings' tag intents are journalled synchronously: a journal on threads of its own.
    PersistenceJournal threaded(temp.path() / "Threaded", PersistenceJournal::sharedMaximumBytes, false);
    const Operation made = operation(V::falsePositive, V::truePositive);
    ASSERT_TRUE(apply(made, &threaded));
    EXPECT_EQ(FinderTags::readChecked(judged), (Tags{{"Followup", 0}, {"Red", 6}}));
    for (const fs::path& sibling : siblings) EXPECT_EQ(FinderTags::readChecked(sibling), (Tags{{"Followup", 0}, {"Red", 6}})) << sibling;
    EXPECT_EQ(told, (std::vector<std::string>{"Followup", "Red"}));
    ASSERT_TRUE(apply(made, &threaded));
    EXPECT_TRUE(threaded.pendingPayloads(FinderTags::journalKind).empty());
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(VerdictApplication, WhatCanNeverApplyIsSetAsideAndAMissingClipWaits) {
    const Operation early = operation(V::falsePositive, std::nullopt);
    EXPECT_FALSE(apply(early)) << "no clip yet";
    EXPECT_EQ(journal->status().rejected, 0);
    const fs::path judged = clip({});
    EXPECT_TRUE(apply(early)) << "the clip is saved now";
    EXPECT_EQ(FinderTags::readChecked(judged), (Tags{{"Red", 6}}));

    // Operations that can never apply are set aside by the journal, not retried for ever.
    Operation unsound = operation(V::truePositive, std::nullopt);
    unsound.sound = "a/b";
    const std::vector<std::pair<Uuid, std::string>> never = {{unsound.id, unsound.toJSON().dump()}, {Uuid::random(), "{}"}};
    for (const auto& [id, payload] : never) {
        EXPECT_TRUE(journal->submitDurably(PendingVerdictsStore::journalKind, payload, id,
                                           [this](const Uuid& intent, std::string_view data) {
                                               return FalsePositiveLog::applyJournalVerdict(intent, data, journal.get());
                                           }));
    }
    for (int step = 0; step < 10; ++step) settle();
    EXPECT_EQ(journal->status().rejected, 2);

    // A clip reference that is not the clip's, present or former, can never be logged.
    Operation elsewhere = operation(V::truePositive, V::falsePositive);
    elsewhere.clipReference = JournalClipReference{"2026-03-01", std::string(64, 'a')};
    EXPECT_EQ(FalsePositiveLog::verdictRecord(elsewhere, judged).error().code, EINVAL);
    elsewhere.clipReference = JournalClipReference::make(judged);
    EXPECT_TRUE(FalsePositiveLog::verdictRecord(elsewhere, judged));
    EXPECT_EQ(logged().size(), 1u);
}

}  // namespace
}  // namespace verdict_application_tests
}  // namespace burlix
