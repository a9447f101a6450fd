// What the shadow section shows, over a plain controller view and a real library whose catalogue
// a loopback server serves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/TestController.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/views/ShadowSectionModel.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Text.h"

namespace burlix::ShadowSectionModelTests_tests {

using Tally = ShadowScoreboard::Tally;

class ShadowSectionModelTest : public test::ModelLibraryTest {
protected:
    void SetUp() override {
        serve("/index.json", {.body = "[" + test::cardJSON("nightly", R"(,"trained":"2040-01-01T00:00:00Z")") + "]"});
        start();
        refresh();
    }
    ShadowSectionModel::Section shown(const std::map<std::string, ShadowScoreboard::Verdicts>& verdicts = {}) {
        return ShadowSectionModel::section(controller, library(), verdicts, now);
    }
    test::TestController controller;
    Clock::Date now = *text::parseISO8601("2027-03-01T12:00:00Z");
};

TEST_F(ShadowSectionModelTest, WithoutAShadowOnlyThePickerShows) {
    const auto section = shown();
    ASSERT_FALSE(section.choices.empty());
    EXPECT_EQ(section.choices[0].title, "None");
    EXPECT_EQ(section.choices[0].key, std::nullopt);
    EXPECT_EQ(section.selected, 0u);
    EXPECT_FALSE(section.showsSwap);
    EXPECT_FALSE(section.hasShadow);
    EXPECT_EQ(section.silentNote, std::nullopt);
    // The catalogue model not yet downloaded is offered with its mark.
    const auto nightly = std::find_if(section.choices.begin(), section.choices.end(),
                                      [](const auto& choice) { return choice.key == "library:nightly"; });
    ASSERT_NE(nightly, section.choices.end());
    EXPECT_TRUE(nightly->title.ends_with(" \u2193")) << nightly->title;

    // A stored key that is no choice selects nothing.
    controller.shadowKey = "builtin:standard";  // the live model itself
    EXPECT_EQ(shown().selected, std::nullopt);
}

TEST_F(ShadowSectionModelTest, TheSilentNoteNamesParsedKeysAndSaysWhenPaused) {
    const struct {
        std::vector<std::string> keys;
        std::optional<std::string> shadow;
        std::string note;
    } cases[] = {
        {{"builtin:expanded", "library:nightly", "odd"}, "builtin:guttural",
         "Silent: " + ModelChoice::title(RoviroModelChoice::expanded) + ", " +
             CaptureNameAdmission::modelOutput("nightly")},
        {{"builtin:guttural"}, std::nullopt, "Silent: " + ModelChoice::title(RoviroModelChoice::guttural) +
                                                 " (paused: no shadow model)"},
        {{"nothing:here"}, "builtin:guttural", "Silent: "},
    };
    for (const auto& row : cases) {
        controller.silentKeys = row.keys;
        controller.shadowKey = row.shadow;
        const auto section = shown();
        EXPECT_EQ(section.silentNote, row.note);
        EXPECT_EQ(section.silentTooltip, "Also compared with live, logged only to the day files in " +
                                             ShadowDayLog::defaultRoot().string() +
                                             "; no cards or clips. burlix-ctl shadow add=MODEL / remove=MODEL / primary=MODEL.");
    }
}

TEST_F(ShadowSectionModelTest, TheScoreboardListsComparedSoundsWithTheVerdicts) {
    controller.shadowKey = "builtin:expanded";
    controller.scoreboard.tallies = {{"pop", Tally{3, 1, 2, 0}}, {"gulp", Tally{0, 0, 0, 4}}, {"Wet_Gulp", Tally{0, 1, 0, 0}}};
    controller.shadowOnly = {"gulp", "hiss"};
    controller.scoreboard.record("gulp", ShadowPairing::Outcome::shadowSound, now, false);
    controller.scoreboard.record("gulp", ShadowPairing::Outcome::shadowSound, now - std::chrono::hours(48), false);
    const auto section = shown({{"pop", {2, 1, 0}}});
    EXPECT_TRUE(section.hasShadow);
    EXPECT_TRUE(section.showsSwap);
    EXPECT_TRUE(section.swapEnabled);
    ASSERT_EQ(section.scoreboard.size(), 2u) << "a sound with only shadow-sound results is not listed";
    EXPECT_EQ(section.scoreboard[0].sound, "Wet_Gulp");
    EXPECT_EQ(section.scoreboard[0].name, "Wet Gulp") << "unknown names keep their case, underscores as spaces";
    EXPECT_EQ(section.scoreboard[0].liveRight, 0);
    EXPECT_EQ(section.scoreboard[1], (ShadowSectionModel::ScoreRow{"pop", ShadowSectionModel::soundName("pop"), 3, 1, 2, 2, 1}));

    ASSERT_TRUE(section.shadowSoundsToday);
    const auto& today = *section.shadowSoundsToday;
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0].sound, "gulp");
    EXPECT_EQ(today[0].count, 1) << "only today's";
    EXPECT_EQ(today[0].identifier, "shadowSoundCount:gulp");
    EXPECT_EQ(today[0].tooltip, "Detected only by the shadow model today; saved in Shadow Sounds/gulp");
    EXPECT_EQ(today[1].count, 0) << "a shadow sound not heard today";
    EXPECT_FALSE(section.componentsToday);
}

TEST_F(ShadowSectionModelTest, SwapWaitsForANameableLiveModel) {
    controller.shadowKey = "builtin:expanded";
    controller.model = RoviroModelChoice::trained;  // no library model is active
    const auto section = shown();
    EXPECT_TRUE(section.showsSwap);
    EXPECT_FALSE(section.swapEnabled);
}

}  // namespace burlix::ShadowSectionModelTests_tests
