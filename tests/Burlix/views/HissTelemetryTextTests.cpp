// The hiss page's texts and levels: the state and its dot, the header's second text, the meters,
// the footer, the chart's levels and spoken summary, the parameter rows' value texts, the
// loudness range kept open and "Reset Hiss"; numbers that are not finite show a dash.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/HissTelemetryText.h"

namespace burlix {
namespace hiss_telemetry_text_tests {
namespace {

namespace Text = HissTelemetryText;
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();

Text::Inputs on(bool scrolling = false, HissScrollDirection direction = HissScrollDirection::down) {
    Text::Inputs inputs;
    inputs.isHissEnabled = true;
    inputs.isListening = true;
    inputs.isHissScrollEnabled = scrolling;
    inputs.direction = direction;
    return inputs;  // sensitivity 5, quiet -52 dBFS
}

HissDetectorFrame frame(float match, float power, float progress = 0, bool active = false, bool guarded = false) {
    HissDetectorFrame made;
    made.matchScore = match;
    made.smoothedPowerDBFS = power;
    made.candidateProgress = progress;
    made.isActive = active;
    made.isSpeechGuarded = guarded;
    made.speechLowBandShare = 0.25f;
    made.activeDurationSeconds = 1.234;
    made.proposedSpeed = 0.42f;
    return made;
}

TEST(HissTelemetryText, TheStateFollowsTheFirstMatchingRowAndTheDotItsOwnOrder) {
    Text::Inputs off = on();
    off.isHissEnabled = false;
    Text::Inputs deaf = on();
    deaf.isListening = false;
    using Dot = Text::Dot;
    struct Case {
        Text::Inputs inputs;
        std::optional<HissDetectorFrame> frame;
        const char* label;
        Dot dot;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {off, frame(9, -20, 0, true), "Off", Dot::secondary, "1.23 s"},
        {deaf, std::nullopt, "Mic unavailable", Dot::secondary, std::nullopt},
        {on(), std::nullopt, "Ready", Dot::green, std::nullopt},
        {on(), frame(9, -20, 0.5f, true, true), "Speech guard", Dot::orange, "Low band 25%"},
        {on(), frame(9, -20, 1, true), "Hissing", Dot::cyan, "1.23 s"},
        {on(true, HissScrollDirection::up), frame(9, -20, 1, true), "Scrolling up", Dot::cyan, "1.23 s"},
        {on(), frame(6, -58, 0.3f), "Too quiet", Dot::yellow, "Needs -52 dBFS"},
        {on(), frame(6, -58, 0), "Too quiet", Dot::green, "Needs -52 dBFS"},
        {on(), frame(2, -30, 0.4f), "Starting", Dot::yellow, "Start 40%"},
        {on(), frame(2, -30, 0), "Ready", Dot::green, "Low band 25%"},
    };
    for (const Case& row : cases) {
        const Text::State state = Text::state(row.inputs, row.frame);
        EXPECT_EQ(state.label, row.label);
        EXPECT_EQ(state.dot, row.dot) << row.label;
        EXPECT_EQ(Text::secondaryState(row.inputs, row.frame), row.detail) << row.label;
    }
}

TEST(HissTelemetryText, MetersShowTheirValuesLevelsAndMarks) {
    HissDetectorFrame loud = frame(150, -30);
    loud.brightnessHz = 9774.6f;
    const auto meters = Text::meters(on(), loud);
    ASSERT_EQ(meters.size(), 4u);
    EXPECT_EQ(meters[0].valueText, ">99×");
    EXPECT_EQ(meters[0].level, 1.0);
    EXPECT_DOUBLE_EQ(*meters[0].thresholdLevel, 5.0 / 12);
    EXPECT_EQ(meters[1].valueText, "-30.0 dBFS");
    EXPECT_DOUBLE_EQ(meters[1].level, 0.5);
    EXPECT_EQ(meters[2].valueText, "9.8 kHz");
    EXPECT_NEAR(meters[2].level, 0.52, 0.01);
    EXPECT_EQ(meters[3].title, "Speed preview");
    EXPECT_EQ(meters[3].valueText, "42%");
    EXPECT_EQ(Text::meters(on(true), loud)[3].title, "Scroll speed");

    Text::Inputs sharp = on();
    sharp.settings.sensitivity = 8;
    EXPECT_DOUBLE_EQ(*Text::meters(sharp, loud)[0].thresholdLevel, 0.5);
    HissDetectorFrame odd = frame(nanF, -75);
    odd.proposedSpeed = nanF;
    const auto quiet = Text::meters(on(), odd);
    EXPECT_EQ(quiet[0].valueText, ">99×");
    EXPECT_EQ(quiet[0].level, 0) << "NaN draws an empty gauge";
    EXPECT_EQ(quiet[1].level, 0);
    EXPECT_EQ(quiet[2].valueText, "—");
    EXPECT_EQ(quiet[3].valueText, "—");
    EXPECT_EQ(quiet[3].level, 0);
    for (const auto& meter : Text::meters(on(), std::nullopt)) {
        EXPECT_EQ(meter.valueText, "—");
        EXPECT_EQ(meter.level, 0);
    }
}

TEST(HissTelemetryText, TheFooterSaysWhatScrollingDoes) {
    EXPECT_EQ(Text::scrollText(on(false), frame(9, -20, 1, true)), "Preview only — not scrolling");
    EXPECT_EQ(Text::scrollText(on(true, HissScrollDirection::up), frame(9, -20, 1, true)), "Scrolling up at 42%");
    EXPECT_EQ(Text::scrollText(on(true, HissScrollDirection::down), frame(2, -20)), "Scroll down armed");
    EXPECT_EQ(Text::lastDurationText(std::nullopt), "Last —");
    EXPECT_EQ(Text::lastDurationText(0.734), "Last 0.73 s");
    EXPECT_EQ(Text::lastDurationText(std::numeric_limits<double>::infinity()), "Last —");
    EXPECT_EQ(Text::detectedText(3), "Detected 3");
}

TEST(HissTelemetryText, TheChartsLevelsAndSpokenSummary) {
    EXPECT_DOUBLE_EQ(Text::matchLevel(5, 5), 5.0 / 12);
    EXPECT_DOUBLE_EQ(Text::matchLevel(6, 6), 0.5) << "a score at the threshold meets the dashed line";
    EXPECT_EQ(Text::matchLevel(40, 5), 1.0);
    EXPECT_EQ(Text::matchLevel(-3, 5), 0.0);
    EXPECT_EQ(Text::spokenSummary({}), "No hiss signal yet");
    HissDetectorFrame first = frame(150, -20);
    first.proposedSpeed = 0.5f;
    EXPECT_EQ(Text::spokenSummary({frame(1, -20), first}), "Match >99×, brightness —, speed 50%");
    HissDetectorFrame second = frame(3.2f, -20);
    second.brightnessHz = 6100;
    second.proposedSpeed = 0.25f;
    EXPECT_EQ(Text::spokenSummary({second}), "Match 3.20×, brightness 6.1 kHz, speed 25%");
}

TEST(HissPageRows, DefaultsReadAsTheirTextsAndTheLoudnessRangeStaysOpen) {
    const HissDetectorSettings d = HissDetectorSettings::defaults();
    EXPECT_EQ(HissPageRows::sensitivityText(d.sensitivity), "5.0×");
    EXPECT_EQ(HissPageRows::millisecondsText(d.minimumDurationSeconds * 1000), "58 ms");
    EXPECT_EQ(HissPageRows::ratioText(d.releaseThresholdRatio), "40%");
    EXPECT_EQ(HissPageRows::millisecondsText(d.speechGuardSeconds * 1000), "290 ms");
    EXPECT_EQ(HissPageRows::decibelText(d.quietPowerDBFS), "-52 dB");
    EXPECT_EQ(HissPageRows::decibelText(d.fullSpeedPowerDBFS), "-16 dB");
    EXPECT_EQ(HissPageRows::speedText(900), "900 px/s");
    EXPECT_EQ(HissPageRows::decibelText(nanF), "— dB");
    EXPECT_EQ(HissPageRows::millisecondsText(1e300), "— ms");

    HissDetectorSettings s = d;  // full speed -16
    EXPECT_EQ(HissPageRows::withQuietPower(s, -15).quietPowerDBFS, -17.0f);
    s.quietPowerDBFS = -20;
    EXPECT_EQ(HissPageRows::withFullSpeedPower(s, -30).fullSpeedPowerDBFS, -19.0f);
    EXPECT_EQ(HissPageRows::withFullSpeedPower(s, -10).fullSpeedPowerDBFS, -10.0f);
    EXPECT_EQ(HissPageRows::resetScroll(), (HissScrollSettings{HissScrollDirection::down, 900}));
}

}  // namespace
}  // namespace hiss_telemetry_text_tests
}  // namespace burlix
