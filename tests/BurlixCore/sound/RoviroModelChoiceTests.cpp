#include "BurlixCore/sound/RoviroModelChoice.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "BurlixCore/library/TrainedModelFacts.h"

namespace burlix {
namespace roviro_model_choice_tests {
namespace {

std::vector<std::string> rawValues(const std::vector<RoviroSound>& sounds) {
    std::vector<std::string> result;
    for (const auto& sound : sounds) result.push_back(sound.rawValue());
    return result;
}

TEST(RoviroModelChoice, ChoicesLabelsAndSounds) {
    struct Row {
        RoviroModelChoice choice;
        std::string rawValue, prefix;
        std::vector<std::string> labels, sounds;
    };
    const Row rows[] = {
        {RoviroModelChoice::standard, "standard", "RoviroModel",
         {"silence", "background", "speech", "cluck", "pop"},
         {"pop", "cluck", "speech", "background"}},
        {RoviroModelChoice::expanded, "expanded", "RoviroExpandedModel",
         {"silence", "background", "speech", "cluck", "pop", "hiss", "hum", "shush", "horse_call", "rolling-rs"},
         {"pop", "cluck", "hiss", "hum", "shush", "horse_call", "rolling-rs", "speech", "background"}},
        {RoviroModelChoice::experimental, "experimental", "RoviroExperimentalModel",
         {"silence", "background", "pop", "gulp", "shush", "blowing_air_through_lips", "cluck", "harmonica", "speech",
          "f_blowing_through_teeth", "horse_call", "bell2", "hiss", "bell", "zzh"},
         {"pop", "cluck", "hiss", "shush", "horse_call", "gulp", "blowing_air_through_lips", "f_blowing_through_teeth",
          "zzh", "bell", "bell2", "harmonica", "speech", "background"}},
        {RoviroModelChoice::guttural, "guttural", "RoviroGutturalModel",
         {"silence", "background", "cluck", "pop", "gulp", "guttural", "hiss", "rolling-rs", "speech"},
         {"pop", "cluck", "hiss", "rolling-rs", "gulp", "guttural", "speech", "background"}},
        {RoviroModelChoice::trained, "trained", "RoviroTrainedModel", {}, {}},
    };
    const auto all = allCases<RoviroModelChoice>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(all[i], row.choice);
        EXPECT_EQ(rawValue(row.choice), row.rawValue);
        EXPECT_EQ(fromRawValue<RoviroModelChoice>(row.rawValue), row.choice);
        EXPECT_EQ(ModelChoice::resourcePrefix(row.choice), row.prefix);
        EXPECT_EQ(ModelChoice::labels(row.choice), row.labels);
        EXPECT_EQ(rawValues(ModelChoice::sounds(row.choice)), row.sounds);
        EXPECT_EQ(ModelChoice::blockers(row.choice), ModelChoice::sounds(row.choice));
        const std::set<std::string> nothing = row.choice == RoviroModelChoice::trained
                                                  ? std::set<std::string>{"silence", "background"}
                                                  : std::set<std::string>{"silence"};
        EXPECT_EQ(ModelChoice::nothingLabels(row.choice), nothing);
    }
    for (const std::string text : {"Standard", "", "standard ", "none"}) {
        EXPECT_EQ(fromRawValue<RoviroModelChoice>(text), std::nullopt) << "'" << text << "'";
    }
}

TEST(RoviroModelChoice, FixedTitlesNameTheModelAndItsDate) {
    for (auto choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        const auto title = ModelChoice::title(choice);
        EXPECT_NE(title.find(" \u00B7 "), std::string::npos) << title;
    }
    // Without a trained model the trained choice still has a title.
    EXPECT_EQ(ModelChoice::title(RoviroModelChoice::trained), "Trained \u00B7 nothing exported yet");
}

TEST(RoviroModelChoice, TrainingDaysAreLocalMidnights) {
    struct Row {
        RoviroModelChoice choice;
        int year, month, day;
    };
    const Row rows[] = {
        {RoviroModelChoice::standard, 2026, 3, 1},
        {RoviroModelChoice::expanded, 2026, 9, 22},
        {RoviroModelChoice::experimental, 2025, 8, 14},
        {RoviroModelChoice::guttural, 2025, 8, 14},
    };
    for (const auto& row : rows) {
        auto date = ModelChoice::trainedDate(row.choice);
        ASSERT_TRUE(date.has_value());
        const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
        std::tm local{};
        localtime_r(&seconds, &local);
        EXPECT_EQ(local.tm_year + 1900, row.year);
        EXPECT_EQ(local.tm_mon + 1, row.month);
        EXPECT_EQ(local.tm_mday, row.day);
        EXPECT_EQ(local.tm_hour, 0);
        EXPECT_EQ(local.tm_min, 0);
    }
    EXPECT_EQ(ModelChoice::trainedDate(RoviroModelChoice::trained), std::nullopt);
}

TEST(RoviroModelChoice, TheTrainedChoiceFollowsTheTrainedSummary) {
    const auto previous = TrainedModelHook::summary;
    TrainedModelHook::summary = [] {
        return TrainedModelFacts{{"silence", "background", "pop", "my_click"},
                                 {RoviroSound::pop, RoviroSound("my_click")},
                                 "my_pops \u00B7 Mar 3, 2024"};
    };
    EXPECT_EQ(ModelChoice::labels(RoviroModelChoice::trained),
              (std::vector<std::string>{"silence", "background", "pop", "my_click"}));
    EXPECT_EQ(rawValues(ModelChoice::sounds(RoviroModelChoice::trained)), (std::vector<std::string>{"pop", "my_click"}));
    EXPECT_EQ(ModelChoice::title(RoviroModelChoice::trained), "my_pops \u00B7 Mar 3, 2024");
    EXPECT_EQ(ModelChoice::nothingLabels(RoviroModelChoice::trained), (std::set<std::string>{"silence", "background"}));
    EXPECT_EQ(ModelChoice::trainedDate(RoviroModelChoice::trained), std::nullopt);
    TrainedModelHook::summary = previous;
}

TEST(RoviroModelChoice, SoundsNamedPutsBuiltInsFirstInCatalogueOrder) {
    const std::vector<std::string> labels{"speech", "my_label", "pop", "my_label", "pop"};
    EXPECT_EQ(rawValues(ModelChoice::soundsNamed(labels)),
              (std::vector<std::string>{"pop", "speech", "my_label", "my_label"}));
    const std::vector<std::string> withSilence{"silence", "cluck"};
    EXPECT_EQ(rawValues(ModelChoice::soundsNamed(withSilence)), (std::vector<std::string>{"cluck", "silence"}));
    EXPECT_TRUE(ModelChoice::soundsNamed(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace roviro_model_choice_tests
}  // namespace burlix
