// The pop page's texts: the confidence after the status, the runaway window in two locales, the
// steppers' labels, the Korvath pop's power and match, the shift bins, and what numbers that are
// not finite or huge show instead of reaching an integer conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Burlix/views/PopPageText.h"

namespace burlix {
namespace pop_page_text_tests {
namespace {

namespace Text = PopPageText;
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
constexpr float infF = std::numeric_limits<float>::infinity();
constexpr double nanD = std::numeric_limits<double>::quiet_NaN();
constexpr double infD = std::numeric_limits<double>::infinity();

TEST(PopPageText, ConfidenceIsAClampedRoundedPercentOnlyWhileRecognisedAndFinite) {
    struct Case {
        std::optional<float> confidence;
        bool recognizing;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {0.934f, true, "93%"},  {0.935f, true, "94%"},    {0.0f, true, "0%"},       {1.0f, true, "100%"},
        {1.2f, true, "100%"},   {-0.1f, true, "0%"},      {3e38f, true, "100%"},    {-3e38f, true, "0%"},
        {0.0051f, true, "1%"},   {std::nullopt, true, {}}, {nanF, true, {}},         {infF, true, {}},
        {-infF, true, {}},      {0.9f, false, {}},
    };
    for (const Case& c : cases) {
        const auto shown = c.confidence ? std::to_string(*c.confidence) : std::string("none");
        EXPECT_EQ(Text::nativeRoviroConfidenceText(c.confidence, c.recognizing), c.expected)
            << shown << (c.recognizing ? " recognised" : " not recognised");
    }
    EXPECT_EQ(Text::confidenceAccessibleName("93%"), "Roviro confidence 93%");
}

TEST(PopPageText, RunawayWindowHasAtMostTwoFractionDigitsInTheUsersLocale) {
    struct Case {
        double seconds;
        const char* english;
        const char* german;
    };
    const Case cases[] = {
        {5, "5", "5"},
        {2.5, "2.5", "2,5"},
        {1.25, "1.25", "1,25"},
        {1.256, "1.26", "1,26"},
        // 1.255 is stored as 1.25499999…: rounding sees the digits the double really has.
        {1.255, "1.25", "1,25"},
        {30, "30", "30"},
        {0.004, "0", "0"},
        {-0.004, "0", "0"},
        {nanD, "\u2014", "\u2014"},
        {infD, "\u2014", "\u2014"},
        {-infD, "\u2014", "\u2014"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::runawayWindowDurationText(c.seconds, "en_US"), c.english) << c.seconds;
        EXPECT_EQ(Text::runawayWindowDurationText(c.seconds, "de_DE"), c.german) << c.seconds;
    }
    // A huge window is written out, never converted to an integer.
    EXPECT_EQ(Text::runawayWindowDurationText(1e20, "en_US"), "100,000,000,000,000,000,000");
}

TEST(PopPageText, RunawayTextsFollowTheLocaleOfTheMoment) {
    const char* saved = std::getenv("LC_ALL");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(Text::windowDurationLabel(2.5), "within 2,5 s");
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(Text::windowDurationLabel(2.5), "within 2.5 s");
    EXPECT_EQ(Text::windowDurationAccessibleName(5), "Within 5 seconds");
    EXPECT_EQ(Text::windowDurationLabel(nanD), "within \u2014 s");
    if (saved != nullptr) {
        ::setenv("LC_ALL", before.c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
    EXPECT_EQ(Text::tripCountLabel(6), "after 6 pops");
    EXPECT_EQ(Text::tripCountAccessibleName(30), "Pause after 30 pops");
}

TEST(PopPageText, KorvathPowerAndMatchShowADashForWhatIsNotFinite) {
    struct Case {
        std::optional<float> value;
        const char* power;
        const char* match;
    };
    const Case cases[] = {
        {-17.25f, "Power -17.2 dBFS", "Match -17.25"},  // %.1f of the float's exact value
        {5.123f, "Power 5.1 dBFS", "Match 5.12"},
        {-897.0f, "Power -897.0 dBFS", "Match -897.00"},
        {std::nullopt, "Power \u2014", "Match \u2014"},
        {nanF, "Power \u2014", "Match \u2014"},
        {infF, "Power \u2014", "Match \u2014"},
        {-infF, "Power \u2014", "Match \u2014"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::powerText(c.value), c.power);
        EXPECT_EQ(Text::matchText(c.value), c.match);
    }
    // The largest float is written in full rather than cut or converted.
    EXPECT_EQ(Text::powerText(std::numeric_limits<float>::max()).substr(0, 12), "Power 340282");
}

TEST(PopPageText, ShiftBinsRoundHalfAwayWithinTheSlidersRange) {
    struct Case {
        double value;
        std::int64_t bins;
    };
    const Case cases[] = {{0, 0},       {2.5, 3},   {2.4999, 2}, {9.5, 10}, {10.6, 10}, {-3, 0},
                          {1e300, 10},  {-1e300, 0}, {nanD, 0},   {infD, 0}, {-infD, 0}};
    for (const Case& c : cases) EXPECT_EQ(Text::shiftBins(c.value), c.bins) << c.value;
}

TEST(PopPageText, ShownUnitsConvertBothWays) {
    EXPECT_DOUBLE_EQ(Text::percentShown(1.5), 150);
    EXPECT_DOUBLE_EQ(Text::factorStored(75), 0.75);
    EXPECT_DOUBLE_EQ(Text::millisecondsShown(0.05), 50);
    EXPECT_DOUBLE_EQ(Text::secondsStored(125), 0.125);
    EXPECT_TRUE(std::isnan(Text::percentShown(nanD)));  // the slider keeps it out of its thumb
}

TEST(PopPageText, BadgeSwitchCountersAndWaitingLines) {
    EXPECT_EQ(Text::listeningText(true), "Listening");
    EXPECT_EQ(Text::listeningText(false), "Off");
    EXPECT_EQ(Text::switchText(true), "on");
    EXPECT_EQ(Text::switchText(false), "off");
    EXPECT_EQ(Text::detectedText(0), "Detected 0");
    EXPECT_EQ(Text::savedText(INT64_MAX), "Saved 9223372036854775807");
    EXPECT_EQ(Text::notBuiltText("The cursor cue picker"), "The cursor cue picker is not built yet");
}

}  // namespace
}  // namespace pop_page_text_tests
}  // namespace burlix
