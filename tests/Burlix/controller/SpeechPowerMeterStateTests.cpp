// The speech power meter's model: smoothing, the held peak, throttled publication, the
// speech/room statistics and their percentiles, pause and clear.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Burlix/controller/SpeechPowerMeterState.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace speech_power_meter_state_tests {
namespace {

constexpr float cutoff = 0.6f;

RoviroLiveFrame frame(float power, std::optional<float> speech = std::nullopt) {
    RoviroLiveFrame f;
    f.power = power;
    if (speech) f.probabilities.insert_or_assign(RoviroSound::speech, *speech);
    return f;
}

class SpeechPowerMeterStateTest : public ::testing::Test {
protected:
    test::CountingPublications ledger;
    SpeechPowerMeterState meter{ledger};
};

TEST_F(SpeechPowerMeterStateTest, TheFirstFrameAfterAStartOrAPausePublishesItsPowerAtOnce) {
    meter.update(frame(-3), 5, cutoff);
    EXPECT_EQ(*meter.level, 0.0f) << "negative powers count as 0";
    EXPECT_EQ(*meter.peak, 0.0f);
    meter.update(frame(200), 5.01, cutoff);
    EXPECT_EQ(*meter.level, 0.0f) << "within 1/30 s of the last publication";
    meter.pause();
    EXPECT_EQ(*meter.level, std::nullopt);
    EXPECT_EQ(*meter.peak, std::nullopt);
    EXPECT_FALSE(*meter.isSpeech);
    meter.update(frame(80), 5.02, cutoff);
    EXPECT_EQ(*meter.level, 80.0f);
    EXPECT_EQ(*meter.peak, 80.0f);
    EXPECT_EQ(meter.stats().room.size(), 3u) << "pause keeps the statistics";
}

TEST_F(SpeechPowerMeterStateTest, FramesThatAreNotFiniteOrOlderChangeNothing) {
    meter.update(frame(50), 10, cutoff);
    const std::uint64_t published = ledger.count("SpeechPowerMeterState.level");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    meter.update(frame(std::numeric_limits<float>::infinity()), 11, cutoff);
    meter.update(frame(60), nan, cutoff);
    meter.update(frame(70), 9, cutoff);
    EXPECT_EQ(meter.stats().room.size(), 1u);
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.level"), published);
    // The same time again is taken, with no decay.
    meter.update(frame(40), 10, cutoff);
    EXPECT_EQ(meter.stats().room.size(), 2u);
}

TEST_F(SpeechPowerMeterStateTest, TheLevelFallsBackSmoothlyAndThePeakHoldsForOneAndAHalfSeconds) {
    meter.update(frame(1000), 0, cutoff);
    meter.update(frame(0), 0.1, cutoff);
    EXPECT_NEAR(**meter.level, 1000 * std::exp(-0.4), 0.01);
    EXPECT_EQ(*meter.peak, 1000.0f);
    meter.update(frame(10), 1.5, cutoff);
    EXPECT_EQ(*meter.peak, 1000.0f) << "held up to 1.5 s";
    meter.update(frame(20), 1.6, cutoff);
    EXPECT_EQ(*meter.peak, 20.0f) << "then straight down to the current power";
}

TEST_F(SpeechPowerMeterStateTest, AWindowIsSpeechFromItsOwnProbabilityAtOrAboveTheCutoff) {
    struct Case {
        const char* what;
        RoviroLiveFrame frame;
        bool speech;
    };
    RoviroLiveFrame onlyPeak = frame(30);
    onlyPeak.peakProbabilities.insert_or_assign(RoviroSound::speech, 0.99f);
    const std::vector<Case> cases{
        {"no speech probability", frame(30), false},
        {"not a number", frame(30, std::numeric_limits<float>::quiet_NaN()), false},
        {"below the cutoff", frame(30, 0.59f), false},
        {"at the cutoff", frame(30, cutoff), true},
        {"only the peak says speech", onlyPeak, false},
    };
    double at = 0;
    for (const Case& c : cases) {
        const auto speechBefore = meter.stats().speech.size();
        meter.update(c.frame, at += 1, cutoff);
        EXPECT_EQ(*meter.isSpeech, c.speech) << c.what;
        EXPECT_EQ(meter.stats().speech.size(), speechBefore + (c.speech ? 1 : 0)) << c.what;
    }
}

TEST_F(SpeechPowerMeterStateTest, PercentilesNeedFiveSamplesAndInterpolateBetweenRanks) {
    // Four speech windows: no speech bands yet; room counts without percentiles too.
    const std::vector<float> powers{50, 10, 40, 20, 30};
    double at = 0;
    for (std::size_t i = 0; i < 4; ++i) meter.update(frame(powers[i], 0.9f), at += 1, cutoff);
    EXPECT_EQ(meter.summary->speechCount, 4);
    EXPECT_EQ(meter.summary->speechP10, std::nullopt);
    meter.update(frame(powers[4], 0.9f), at += 1, cutoff);
    // Sorted 10, 20, 30, 40, 50: a + 0.4 (b − a), c, d + 0.6 (e − d).
    EXPECT_FLOAT_EQ(*meter.summary->speechP10, 14);
    EXPECT_FLOAT_EQ(*meter.summary->speechMedian, 30);
    EXPECT_FLOAT_EQ(*meter.summary->speechP90, 46);
    EXPECT_EQ(meter.summary->roomMedian, std::nullopt);
    EXPECT_EQ(meter.summary->roomCount, 0);

    // A minute later the old windows are gone from the counts.
    meter.update(frame(7), at + 60.5, cutoff);
    EXPECT_EQ(meter.summary->speechCount, 0);
    EXPECT_EQ(meter.summary->roomCount, 1);

    EXPECT_EQ(SpeechPowerStats::percentile({}, 0.5), std::nullopt);
    EXPECT_EQ(SpeechPowerStats::percentile({3, 9}, 2), 9.0f) << "q is clamped";
}

TEST_F(SpeechPowerMeterStateTest, TheSummaryIsRepublishedOnlyWhenItChangesAndClearEmptiesIt) {
    meter.update(frame(30), 1, cutoff);
    meter.update(frame(30), 2, cutoff);
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.summary"), 2u);
    meter.update(frame(30, 0.9f), 2.01, cutoff);  // throttled: nothing published
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.level"), 2u);
    EXPECT_EQ(meter.summary->speechCount, 0);
    // The window at 1 s leaves as one at 61.5 s arrives; the speech window at 2.01 s is new.
    meter.update(frame(30), 61.5, cutoff);
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.summary"), 3u);
    EXPECT_EQ(meter.summary->speechCount, 1);
    EXPECT_EQ(meter.summary->roomCount, 2);
    // The room window at 2 s leaves as another arrives: the same summary is not published again.
    meter.update(frame(30), 62.005, cutoff);
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.level"), 4u);
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.summary"), 3u);

    meter.clear();
    EXPECT_EQ(*meter.summary, SpeechPowerStats::Summary{});
    EXPECT_EQ(ledger.count("SpeechPowerMeterState.summary"), 4u);
    EXPECT_TRUE(meter.stats().speech.empty());
    EXPECT_TRUE(meter.stats().room.empty());
    EXPECT_EQ(*meter.level, std::nullopt);
}

// A flood of frames with one time would keep every sample within the minute: each list keeps
// the newest 6,000, and the percentiles still follow the samples kept.
TEST_F(SpeechPowerMeterStateTest, AFloodOfFramesKeepsTheNewestSixThousandOfEach) {
    for (int index = 0; index < 6100; ++index) meter.update(frame(float(index)), 10, cutoff);
    for (int index = 0; index < 6010; ++index) meter.update(frame(float(index), 0.9f), 10, cutoff);
    ASSERT_EQ(meter.stats().room.size(), SpeechPowerStats::maximumSamples);
    ASSERT_EQ(meter.stats().speech.size(), SpeechPowerStats::maximumSamples);
    EXPECT_EQ(meter.stats().room.front().power, 100.0f) << "the oldest went first";
    const SpeechPowerStats::Summary summary = meter.stats().summary();
    EXPECT_EQ(summary.roomCount, 6000);
    EXPECT_FLOAT_EQ(*summary.roomMedian, 100 + 5999 * 0.5f);
    EXPECT_FLOAT_EQ(*summary.speechP10, 10 + 5999 * 0.1f);
    meter.update(frame(1), 70.5, cutoff);
    EXPECT_EQ(meter.stats().summary().roomCount, 1) << "and a minute later all are gone";
    EXPECT_EQ(meter.stats().summary().speechCount, 0);
}

}  // namespace
}  // namespace speech_power_meter_state_tests
}  // namespace burlix
