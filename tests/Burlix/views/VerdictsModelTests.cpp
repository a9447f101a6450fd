// The verdict list's model: its row texts and buttons, loads over a log and clips in a temporary
// home (newest 500, gone clips, the latest load wins), and verdicts given again through a real
// journal: one "verdict" intent with what the row showed, privacy refusals, the admission table
// shared with the catch-up stack, and journal failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/review/CatchUpStackPersistence.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/views/VerdictsModel.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace verdicts_model_tests {
namespace {

using Operation = PendingVerdictsStore::Operation;
using enum DetectionVerdict;

TEST(VerdictsModelRows, ButtonsFollowTheSoundAndEachVerdictHasItsLook) {
    VerdictRecord horse;
    horse.sound = "horse_call";
    VerdictRecord cluck;
    cluck.sound = "cluck";
    std::vector<std::string> labels;
    for (DetectionVerdict verdict : VerdictsModel::choices(horse)) labels.emplace_back(VerdictsModel::look(verdict).label);
    EXPECT_EQ(labels, (std::vector<std::string>{"✓", "1×", "2×", "✕", "?"}));
    labels.clear();
    for (DetectionVerdict verdict : VerdictsModel::choices(cluck)) labels.emplace_back(VerdictsModel::look(verdict).label);
    EXPECT_EQ(labels, (std::vector<std::string>{"✓", "✕", "?"}));
    EXPECT_EQ(VerdictsModel::look(truePositive).colour, NamedColour::green);
    EXPECT_EQ(VerdictsModel::look(falsePositive).colour, NamedColour::red);
    EXPECT_EQ(VerdictsModel::look(missedDouble).colour, NamedColour::orange);
    EXPECT_EQ(VerdictsModel::look(falseDouble).colour, NamedColour::orange);
    EXPECT_EQ(VerdictsModel::look(unsure).colour, NamedColour::yellow);
}

TEST(VerdictsModelRows, SoundAndConfidenceTexts) {
    EXPECT_EQ(VerdictsModel::soundText("my_new_sound"), "my new sound");
    EXPECT_EQ(VerdictsModel::soundText("horse_call"), text::lowercased(RoviroSound::horseCall.title()));
    const struct {
        std::optional<float> confidence;
        const char* shown;
    } cases[] = {{0.99999f, "99.9%"}, {0.93456f, "93.4%"}, {0.9f, "90.0%"}, {1.0f, "100.0%"}, {std::nullopt, ""}};
    for (const auto& tried : cases) EXPECT_EQ(VerdictsModel::confidenceText(tried.confidence), tried.shown);
}

TEST(VerdictsModelRows, TimeInTheUsersLocaleWithLowerCaseAmPm) {
    const char* before = std::getenv("TZ");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    // 15:04:05 in New York.
    EXPECT_EQ(VerdictsModel::timeText(*text::parseISO8601("2026-03-05T20:04:05Z"), "en_US"), "Mar 5  3:04:05pm");
    EXPECT_EQ(VerdictsModel::timeText(*text::parseISO8601("2026-03-05T14:00:00Z"), "en_US"), "Mar 5  9:00:00am");
    if (saved) ::setenv("TZ", saved->c_str(), 1); else ::unsetenv("TZ");
}

class VerdictsModelTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        clearAdmissions();
        // No clips where the journal looks: verdicts stay pending there, where the test reads them.
        FalsePositiveLog::journalClipsOverride = temp.path() / "Clips";
        VerdictLog::setURLOverride(temp.path() / "verdicts.jsonl");
    }
    void TearDown() override {
        ReviewStackTest::TearDown();
        FalsePositiveLog::journalClipsOverride.reset();
        VerdictLog::setURLOverride(std::nullopt);
        clearAdmissions();
    }
    static void clearAdmissions() {
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission.clear();
    }

    // A cluck record of `second` past a fixed minute whose clip file lies in the temporary home.
    VerdictRecord record(int second, bool withClip = true) {
        VerdictRecord made;
        made.sound = "cluck";
        made.detectedAt = at("2026-03-01T10:00:00Z", second);
        made.model = "standard";
        made.confidence = 0.9f;
        made.given = truePositive;
        made.detectionID = Uuid::random();
        const auto clip = temp.path() / "clips" / ("clip-" + std::to_string(second) + ".flac");
        if (withClip) put(clip, "audio");
        made.clipPath = clip.string();
        return made;
    }
    std::shared_ptr<VerdictsModel> modelOver(std::vector<VerdictRecord> records, PersistenceJournal* on = nullptr) {
        VerdictsModel::Services services;
        services.read = [records](std::size_t limit) {
            return std::vector<VerdictRecord>(records.begin(), records.begin() + std::ptrdiff_t(std::min(limit, records.size())));
        };
        services.journal = on != nullptr ? on : journal.get();
        return VerdictsModel::make(std::move(services));
    }
    std::vector<Operation> verdicts() { return CatchUpStackPersistence::pendingVerdicts(*journal); }
    // The lines the list itself logs (the journal logs its own refusal beside them).
    static std::vector<std::string> saveFailures(const Log::Capture& capture) {
        std::vector<std::string> found;
        for (const std::string& line : capture.lines()) {
            if (line.starts_with("[Burlix] pending verdict save failed")) found.push_back(line);
        }
        return found;
    }
};

TEST_F(VerdictsModelTest, ALoadShowsTheNewest500AndMarksGoneClips) {
    std::vector<VerdictRecord> records;
    for (int second = 0; second < 600; ++second) records.push_back(record(second, second != 1));
    auto model = modelOver(records);
    int published = 0;
    model->onChanged = [&published] { ++published; };
    model->load();
    settle();
    EXPECT_EQ(published, 1);
    ASSERT_EQ(model->records().size(), 500u);
    EXPECT_EQ(model->missing(), (std::set<std::string>{records[1].id()}));
    EXPECT_EQ(model->clips().size(), 499u);
    EXPECT_FALSE(model->clips().contains(records[1].id()));
}

TEST_F(VerdictsModelTest, OnlyTheLatestLoadPublishesAndAGoneModelHearsNothing) {
    int reads = 0;
    VerdictsModel::Services services;
    const VerdictRecord first = record(1);
    const VerdictRecord second = record(2);
    services.read = [&reads, first, second](std::size_t) { return std::vector<VerdictRecord>{++reads == 1 ? first : second}; };
    services.journal = journal.get();
    auto model = VerdictsModel::make(services);
    model->load();
    model->load();
    settle();
    ASSERT_EQ(model->records().size(), 1u);
    EXPECT_EQ(model->records()[0].id(), second.id());

    model->load();
    model.reset();
    settle();  // the late result finds nobody
}

TEST_F(VerdictsModelTest, AChangeSubmitsOneVerdictWithWhatTheRowShowedAndSelectsItOnceDurable) {
    VerdictRecord judged = record(3);
    VerdictRecord noModel = record(4);
    noModel.model.reset();
    noModel.detectionID.reset();
    noModel.detectedAtSeconds = unixSeconds(noModel.detectedAt);
    auto model = modelOver({judged, noModel});
    model->load();
    settle();

    model->change(judged, falsePositive);
    model->change(noModel, unsure);
    settle();
    const std::vector<Operation> made = verdicts();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].verdict, falsePositive);
    EXPECT_EQ(made[0].detectionID, judged.detectionID);
    EXPECT_FALSE(made[0].expectedVerdict);  // the clip carries no tags yet
    EXPECT_EQ(made[1].model, "korvath");
    EXPECT_EQ(model->current().at(judged.id()), falsePositive);
    EXPECT_EQ(model->current().at(noModel.id()), unsure);

    // Pressed again, the selected verdict expects itself.
    model->change(judged, falsePositive);
    settle();
    ASSERT_EQ(verdicts().size(), 3u);
    EXPECT_EQ(verdicts()[2].expectedVerdict, falsePositive);
}

TEST_F(VerdictsModelTest, RefusedAndBlockedChangesDoNothing) {
    VerdictRecord refused = record(5);
    refused.sound = "not a sound/../x";
    VerdictRecord blocked = record(6);
    VerdictRecord gone = record(7, false);
    auto model = modelOver({refused, blocked, gone});
    model->load();
    settle();
    // The stack's ✕ for the same detection still awaits admission.
    Operation waiting;
    {
        waiting.id = Uuid::random();
        waiting.sound = blocked.sound;
        waiting.model = "standard";
        waiting.verdict = falsePositive;
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission[blocked.detectionID->uuidString()] = waiting;
    }
    Log::Capture lines;
    model->change(refused, falsePositive);
    model->change(blocked, truePositive);
    model->change(gone, truePositive);
    settle();
    EXPECT_TRUE(verdicts().empty());
    EXPECT_TRUE(model->current().empty());
    EXPECT_TRUE(lines.lines().empty());

    // The agreeing verdict travels as the stack's waiting operation.
    model->change(blocked, falsePositive);
    settle();
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0].id, waiting.id);
    EXPECT_EQ(model->current().at(blocked.id()), falsePositive);
}

TEST_F(VerdictsModelTest, AJournalFailureLogsOnceKeepsTheSelectionAndRetriesTheSameOperation) {
    auto full = std::make_unique<PersistenceJournal>(temp.path() / "Full", 64, false);
    const VerdictRecord judged = record(8);
    auto model = modelOver({judged}, full.get());
    model->load();
    settle();
    Log::Capture lines;
    model->change(judged, falsePositive);
    for (int round = 0; round < 50 && executor->runUntilIdle() > 0; ++round) full->drain();
    full->drain();
    executor->runUntilIdle();
    ASSERT_EQ(saveFailures(lines).size(), 1u);
    EXPECT_EQ(saveFailures(lines)[0], "[Burlix] pending verdict save failed domain=0 code=2 detection=" +
                                          judged.detectionID->uuidString());
    EXPECT_FALSE(model->current().contains(judged.id()));
    Uuid first{{}};
    {
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        ASSERT_EQ(FalsePositiveLog::awaitingAdmission.size(), 1u);
        first = FalsePositiveLog::awaitingAdmission.begin()->second.id;
    }
    model->change(judged, falsePositive);
    for (int round = 0; round < 50 && executor->runUntilIdle() > 0; ++round) full->drain();
    std::lock_guard guard(FalsePositiveLog::admissionLock);
    ASSERT_EQ(FalsePositiveLog::awaitingAdmission.size(), 1u);
    EXPECT_EQ(FalsePositiveLog::awaitingAdmission.begin()->second.id, first);
    EXPECT_EQ(saveFailures(lines).size(), 2u);
}

}  // namespace
}  // namespace verdicts_model_tests
}  // namespace burlix
