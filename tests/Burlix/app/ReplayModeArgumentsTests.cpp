#include "Burlix/app/ReplayModeArguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BurlixCore/support/TestRun.h"

namespace burlix {
namespace replay_mode_arguments_tests {
namespace {

using ReplayModeArguments::GateOffsetSplit;

TEST(ReplayModeArguments, NumbersAreReadWholeOrNotAtAll) {
    struct Case {
        std::string_view text;
        std::optional<double> number;
        std::optional<float> finite;
        std::optional<std::int64_t> whole;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {"3", 3.0, 3.0f, 3},
        {"-6", -6.0, -6.0f, -6},
        {"+2.5", 2.5, 2.5f, std::nullopt},
        {"0.93", 0.93, 0.93f, std::nullopt},
        {"1e2", 100.0, 100.0f, std::nullopt},
        {"inf", infinity, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt, std::nullopt},
        {" 3", std::nullopt, std::nullopt, std::nullopt},
        {"3 ", std::nullopt, std::nullopt, std::nullopt},
        {"3x", std::nullopt, std::nullopt, std::nullopt},
        {"+-3", std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999", 1e20, 1e20f, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(ReplayModeArguments::number(testCase.text), testCase.number);
        EXPECT_EQ(ReplayModeArguments::finiteFloat(testCase.text), testCase.finite);
        EXPECT_EQ(ReplayModeArguments::wholeNumber(testCase.text), testCase.whole);
    }
    const auto nan = ReplayModeArguments::number("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_EQ(ReplayModeArguments::finiteFloat("nan"), std::nullopt);
    // A value beyond the 32-bit range is no finite cutoff or gate.
    EXPECT_EQ(ReplayModeArguments::finiteFloat("1e39"), std::nullopt);
}

TEST(ReplayModeArguments, GateOffsetsNeedADeviceAndAFiniteLevelWithinFortyDecibels) {
    struct Case {
        std::string_view text;
        GateOffsetSplit split;
        std::optional<std::pair<std::string, double>> stored;
    };
    const std::vector<Case> cases{
        {"Built-in Microphone=-6", GateOffsetSplit::lastEquals, std::pair{"Built-in Microphone", -6.0}},
        {"Mic=40", GateOffsetSplit::lastEquals, std::pair{"Mic", 40.0}},
        {"Mic=-40", GateOffsetSplit::firstEquals, std::pair{"Mic", -40.0}},
        {"a=b=2", GateOffsetSplit::lastEquals, std::pair{"a=b", 2.0}},
        {"a=b=2", GateOffsetSplit::firstEquals, std::nullopt},
        {"Mic=41", GateOffsetSplit::firstEquals, std::nullopt},
        {"Mic=-41", GateOffsetSplit::lastEquals, std::nullopt},
        {"Mic=50", GateOffsetSplit::lastEquals, std::nullopt},
        {"Mic=40.5", GateOffsetSplit::lastEquals, std::nullopt},
        {"Mic=inf", GateOffsetSplit::lastEquals, std::nullopt},
        {"Mic=nan", GateOffsetSplit::firstEquals, std::nullopt},
        {"Mic=", GateOffsetSplit::lastEquals, std::nullopt},
        {"=3", GateOffsetSplit::lastEquals, std::nullopt},
        {"=3", GateOffsetSplit::firstEquals, std::nullopt},
        {"Mic", GateOffsetSplit::lastEquals, std::nullopt},
        {"Mic 6", GateOffsetSplit::firstEquals, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        PopExplainer::GateOffsets offsets{{"Other", 1.0}};
        const bool added = ReplayModeArguments::addGateOffset(testCase.text, testCase.split, offsets);
        EXPECT_EQ(added, testCase.stored.has_value());
        if (testCase.stored) {
            EXPECT_EQ(offsets, (PopExplainer::GateOffsets{{"Other", 1.0}, {testCase.stored->first, testCase.stored->second}}));
        } else {
            EXPECT_EQ(offsets, (PopExplainer::GateOffsets{{"Other", 1.0}}));
        }
    }
    // A later value for the same device replaces the earlier one.
    PopExplainer::GateOffsets offsets;
    ASSERT_TRUE(ReplayModeArguments::addGateOffset("Mic=3", GateOffsetSplit::lastEquals, offsets));
    ASSERT_TRUE(ReplayModeArguments::addGateOffset("Mic=-2", GateOffsetSplit::lastEquals, offsets));
    EXPECT_EQ(offsets, (PopExplainer::GateOffsets{{"Mic", -2.0}}));
}

TEST(ReplayModeArguments, ClipPathsExpandHomeAndBecomeAbsolute) {
    const auto current = std::filesystem::current_path();
    struct Case {
        std::string_view argument;
        std::filesystem::path path;
    };
    const std::vector<Case> cases{
        {"~", TestRun::home()},
        {"~/clips/a b.flac", TestRun::home() / "clips/a b.flac"},
        {"/tmp/x.flac", "/tmp/x.flac"},
        {"-clip.flac", current / "-clip.flac"},
        {"Ünïcödé clip.flac", current / "Ünïcödé clip.flac"},
        {"~other/x.flac", current / "~other/x.flac"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.argument);
        EXPECT_EQ(ReplayModeArguments::clipPath(testCase.argument), testCase.path);
    }
}

TEST(ReplayModeArguments, ShortestFloatTextKeepsAFractionOnWholeNumbers) {
    const std::vector<std::pair<float, std::string_view>> cases{
        {0.5f, "0.5"}, {2.0f, "2.0"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {0.70794576f, "0.70794576"}, {1e-8f, "1e-08"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(ReplayModeArguments::shortestFloatText(value), text);
    }
}

}  // namespace
}  // namespace replay_mode_arguments_tests
}  // namespace burlix
