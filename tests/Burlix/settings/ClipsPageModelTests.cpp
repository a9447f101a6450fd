// The Clips page's arithmetic and texts without Qt: value texts, choices, meter levels, notes,
// the grid's hover texts, the job lines and the transcription rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/SpeechDropoutCapture.h"
#include "Burlix/settings/BackfillButtons.h"
#include "Burlix/settings/BlockedCaptureGridModel.h"
#include "Burlix/settings/ClipsPageModel.h"
#include "Burlix/clips/TranscriptionChoices.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace clips_page_model_tests {
namespace {

using Job = ClipBackfill::Job;

ClipBackfill::Report preview(std::int64_t changes) {
    ClipBackfill::Report made;
    made.id = "preview";
    made.changes = changes;
    return made;
}

struct ClipsPageModelTest : ::testing::Test {
    void SetUp() override { ::setenv("LC_ALL", "en_US.UTF-8", 1); }
    void TearDown() override { ::unsetenv("LC_ALL"); }
};

TEST_F(ClipsPageModelTest, ValueTextsAndHelpsCarryTheirNumbers) {
    struct Row {
        std::string got;
        std::string expected;
    };
    const Row rows[] = {
        {ClipsPageModel::appleSpeechValueText(1), "Keep all"},
        {ClipsPageModel::appleSpeechValueText(1.2), "Keep all"},
        {ClipsPageModel::appleSpeechValueText(0.5), "50%"},
        {ClipsPageModel::appleSpeechValueText(0.05), "5%"},
        {ClipsPageModel::appleSpeechValueText(0.996), "100%"},
        {ClipsPageModel::quietFloorText(3), "3"},
        {ClipsPageModel::quietFloorText(2.5), "2.5"},
        {ClipsPageModel::quietFloorText(2.54), "2.5"},
        {ClipsPageModel::missedCallSecondsLabel(8), "8 s"},
        {ClipsPageModel::dropoutSpacingLabel(1), "Every one"},
        {ClipsPageModel::dropoutSpacingLabel(30), "One per 30 s"},
        {ClipsPageModel::dropoutHelp({2, 17}).substr(ClipsPageModel::dropoutHelp({2, 17}).rfind("at most")),
         "at most 1000 a day. 2 today, 17 in all."},
        {ClipsPageModel::quietHitsHelp().substr(ClipsPageModel::quietHitsHelp().find("(power")),
         "(power 15 or less) are judged again boosted to power 15."},
        {BlockedCaptureGridModel::help(), "At most one clip per sound and blocker every 10 s and 30 an hour. Never transcribed."},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.expected);
}

TEST_F(ClipsPageModelTest, StoredValuesOutsideTheChoicesSelectNothing) {
    EXPECT_EQ(ClipsPageModel::choiceIndex(ClipsPageModel::missedCallSecondsChoices, 6), 2u);
    EXPECT_EQ(ClipsPageModel::choiceIndex(ClipsPageModel::missedCallSecondsChoices, 3), std::nullopt);
    EXPECT_EQ(ClipsPageModel::choiceIndex(ClipsPageModel::missedCallSecondsChoices, 6.5), std::nullopt);
    EXPECT_EQ(ClipsPageModel::choiceIndex(SpeechDropoutCapture::spacingChoices, 1), 0u);
    EXPECT_EQ(ClipsPageModel::choiceIndex(SpeechDropoutCapture::spacingChoices, 20), std::nullopt);
}

TEST_F(ClipsPageModelTest, TheMeterMarksSpeechSolidAndBackgroundDashed) {
    struct Row {
        bool background, speech;
        bool shown;
        ClipsPageModel::MeterLevels levels;
    };
    const Row rows[] = {
        {false, false, false, {120, 120}},
        {true, false, true, {120, 120}},
        {false, true, true, {80, 80}},
        {true, true, true, {80, 120}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.background) + std::to_string(row.speech));
        EXPECT_EQ(ClipsPageModel::meterShown(row.background, row.speech), row.shown);
        EXPECT_EQ(ClipsPageModel::meterLevels(row.background, row.speech, 120, 80), row.levels);
    }
    EXPECT_EQ(ClipsPageModel::meterLevels(true, true, 0.1, 0.1).solid, 0.1f) << "handed over as single precision";
}

TEST_F(ClipsPageModelTest, NotesShowOnlyWhatIsWrong) {
    EXPECT_EQ(ClipsPageModel::flacStopNote(false, "backfill-snapshot-unverified"), "Stopped: backfill-snapshot-unverified");
    EXPECT_EQ(ClipsPageModel::flacStopNote(true, "backfill-snapshot-unverified"), std::nullopt);
    EXPECT_EQ(ClipsPageModel::flacStopNote(false, std::nullopt), std::nullopt);
    EXPECT_EQ(ClipsPageModel::watcherNote({{"unavailable", 1}}), "clip watcher unavailable (1)");
    EXPECT_EQ(ClipsPageModel::watcherNote({{"unavailable", 0}}), std::nullopt);
    EXPECT_EQ(ClipsPageModel::watcherNote({{"unavailable", true}}), std::nullopt);
    EXPECT_EQ(ClipsPageModel::watcherNote(json::Value::array()), std::nullopt);
}

TEST_F(ClipsPageModelTest, TheWatcherNoteFollowsTheStatusEveryTwoSeconds) {
    auto clock = std::make_shared<ManualExecutor>();
    json::Value status{{"unavailable", 0}};
    std::vector<std::optional<std::string>> shown;
    {
        ClipsPageModel::WatcherNotePoller poller(clock, [&] { return status; }, [&](const auto& note) { shown.push_back(note); });
        EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::nullopt})) << "read at once";
        status["unavailable"] = 1;
        clock->advance(1.9);
        EXPECT_EQ(shown.size(), 1u);
        clock->advance(0.1);
        EXPECT_EQ(shown.back(), "clip watcher unavailable (1)");
        clock->advance(4);
        EXPECT_EQ(shown.size(), 2u) << "an unchanged note is not shown again";
    }
    status["unavailable"] = 0;
    clock->advance(10);
    EXPECT_EQ(shown.size(), 2u) << "nothing after the page is gone";
}

TEST_F(ClipsPageModelTest, GridSoundsAndHoverTexts) {
    const auto sounds = BlockedCaptureGridModel::sounds(RoviroModelChoice::standard, std::vector<RoviroSound>{RoviroSound::speech});
    for (const RoviroSound& sound : sounds) EXPECT_FALSE(sound.isBlockerOnly()) << sound.rawValue();
    EXPECT_FALSE(sounds.empty());
    BlockedClipCounts::Counts counts;
    counts[RoviroSound::pop] = {3, 12};
    EXPECT_EQ(BlockedCaptureGridModel::countText(RoviroSound::pop, counts), "Pop: 3 blocked clips today, 12 in all");
    EXPECT_EQ(BlockedCaptureGridModel::checkboxHover(RoviroSound::cluck, BlockedCaptureCategory::otherSound, counts),
              "Cluck: 0 blocked clips today, 0 in all \u00B7 saving those blocked by other sound");
}

TEST_F(ClipsPageModelTest, AJobLineFollowsTheRunner) {
    const std::map<Job, std::string> status{{Job::retireOrange, "No Orange left"}};
    struct Row {
        const char* name;
        Job job;
        bool disabled;
        std::optional<Job> running;
        bool stopping;
        bool built;
        BackfillButtons::Shown expected;
    };
    const std::string orangeHelp(BackfillButtons::line(Job::retireOrange).help);
    const std::string dedupeHelp(BackfillButtons::line(Job::dedupeDoubles).help);
    const std::string stopHelp(BackfillButtons::stopHelp);
    const Row rows[] = {
        {"idle", Job::retireOrange, false, std::nullopt, false, true, {"Remove the Orange label from clips", orangeHelp, true, false, "No Orange left"}},
        {"another runs", Job::retireOrange, false, Job::horseSingles, false, true, {"Remove the Orange label from clips", orangeHelp, false, false, "No Orange left"}},
        {"its own run", Job::retireOrange, false, Job::retireOrange, false, true, {"Stop", stopHelp, true, true, "No Orange left"}},
        {"stopping", Job::retireOrange, false, Job::retireOrange, true, true, {"Stop", stopHelp, false, true, "No Orange left"}},
        {"page disables", Job::retireOrange, true, std::nullopt, false, true, {"Remove the Orange label from clips", orangeHelp, false, false, "No Orange left"}},
        {"not built", Job::retireOrange, false, std::nullopt, false, false, {"Remove the Orange label from clips", orangeHelp, false, false, "No Orange left"}},
        {"not built, never run", Job::explainMissed, false, std::nullopt, false, false,
         {"Explain missed calls", std::string(BackfillButtons::line(Job::explainMissed).help), false, false, "Not built yet"}},
        {"a preview never stops", Job::dedupeDoubles, false, Job::dedupeDoubles, false, true,
         {"Mark duplicate doubles\u2026", dedupeHelp, false, true, std::nullopt}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BackfillButtons::shown(row.job, row.disabled, row.running, row.stopping, status, row.built), row.expected);
    }
    ASSERT_EQ(BackfillButtons::backfillRow().size(), 12u);
    EXPECT_EQ(BackfillButtons::backfillRow().front(), Job::transcribe);
    EXPECT_EQ(BackfillButtons::backfillRow().back(), Job::modelUsage);
    for (const Job job : ClipBackfill::allJobs) EXPECT_EQ(BackfillButtons::line(job).job, job);
}

TEST_F(ClipsPageModelTest, ConfirmationsNeedSomethingToChangeAndTranscriptionAKeyOrTheDevice) {
    EXPECT_FALSE(BackfillButtons::confirmEnabled(std::nullopt));
    EXPECT_FALSE(BackfillButtons::confirmEnabled(preview(0)));
    EXPECT_TRUE(BackfillButtons::confirmEnabled(preview(2)));
    EXPECT_EQ(BackfillButtons::confirmButton(Job::dedupeDoubles), "Mark duplicates");
    EXPECT_EQ(BackfillButtons::confirmButton(Job::trimExtendedHorse), "Trim clips");
    EXPECT_TRUE(BackfillButtons::transcribeDisabled(false, "gpt-transcribe"));
    EXPECT_FALSE(BackfillButtons::transcribeDisabled(false, "apple-speech"));
    EXPECT_FALSE(BackfillButtons::transcribeDisabled(false, "apple-dictation"));
    EXPECT_FALSE(BackfillButtons::transcribeDisabled(true, "gpt-transcribe"));
}

TEST_F(ClipsPageModelTest, TheStoredModelIsAlwaysOfferedAndTheKeyButtonSaysWhatItDoes) {
    using TranscriptionChoices::Model;
    const auto ids = [](const std::vector<Model>& models) {
        std::vector<std::string> listed;
        for (const Model& model : models) listed.push_back(model.id);
        return listed;
    };
    EXPECT_EQ(ids(TranscriptionChoices::choices({}, "gpt-transcribe")),
              (std::vector<std::string>{"apple-speech", "apple-dictation", "gpt-transcribe"}));
    const std::vector<Model> listed{{"gpt-4o-transcribe", std::nullopt}, {"whisper-1", std::nullopt}};
    EXPECT_EQ(ids(TranscriptionChoices::choices(listed, "whisper-1")),
              (std::vector<std::string>{"apple-speech", "apple-dictation", "gpt-4o-transcribe", "whisper-1"}));
    EXPECT_EQ(ids(TranscriptionChoices::choices(listed, "gone")).back(), "gone");

    EXPECT_EQ(TranscriptionChoices::label({"whisper-1", std::nullopt}), "whisper-1");
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(TranscriptionChoices::label({"whisper-1", Clock::Date(std::chrono::seconds(1'764'720'000))}),
              "whisper-1 \u00B7 Dec 3, 2025");
    ::unsetenv("TZ");

    struct Row {
        bool empty, hasKey;
        std::string_view title;
        bool enabled;
    };
    for (const Row row : {Row{true, true, "Remove", true}, Row{true, false, "Save", false}, Row{false, true, "Save", true},
                          Row{false, false, "Save", true}}) {
        EXPECT_EQ(TranscriptionChoices::keyButtonTitle(row.empty, row.hasKey), row.title);
        EXPECT_EQ(TranscriptionChoices::keyButtonEnabled(row.empty, row.hasKey), row.enabled);
    }
    EXPECT_EQ(TranscriptionChoices::keyPlaceholder(true, true), "Key file refused");
    EXPECT_EQ(TranscriptionChoices::keyPlaceholder(true, false), "Saved in the key file");

    TranscriptionChoices::ModelListRequests requests;
    const auto first = requests.next();
    const auto second = requests.next();
    EXPECT_FALSE(requests.isLatest(first)) << "of two lists only the newer applies";
    EXPECT_TRUE(requests.isLatest(second));
}

}  // namespace
}  // namespace clips_page_model_tests
}  // namespace burlix
