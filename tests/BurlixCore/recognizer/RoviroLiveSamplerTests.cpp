#include "BurlixCore/recognizer/RoviroLiveSampler.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace burlix {
namespace roviro_live_sampler_tests {
namespace {

const RoviroSound kClick("click");
const RoviroSound kHiss("hiss");
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RoviroLiveSampler, PublishesEverySeventhFrameWithMatchesAndPeaksSinceTheLastRow) {
    RoviroLiveSampler sampler;
    const RoviroSoundMap<RoviroLiveThreshold> thresholds{{kClick, {0.5f, 20}}, {kHiss, {0.5f, 20}}};
    std::vector<std::int64_t> published;
    std::optional<RoviroLiveFrame> row8;
    for (std::int64_t frame = 1; frame <= 15; ++frame) {
        const float click = frame == 3 ? 0.9f : 0.1f;
        const float hiss = frame == 5 ? 1.3f : 0.2f;
        auto row = sampler.process(frame, 40, {{kClick, click}, {kHiss, hiss}}, thresholds, "click");
        if (row) published.push_back(frame);
        if (frame == 8) row8 = row;
    }
    EXPECT_EQ(published, (std::vector<std::int64_t>{1, 8, 15}));
    ASSERT_TRUE(row8.has_value());
    EXPECT_FALSE(row8->matching.contains(kClick));
    EXPECT_TRUE(row8->matchedSincePrevious.contains(kClick));
    EXPECT_EQ(row8->lastMatchFrames.at(kClick), 3);
    EXPECT_EQ(row8->peakProbabilities.at(kHiss), 1.0f) << "peaks are clamped";
    EXPECT_EQ(row8->probabilities.at(kHiss), 0.2f);
    EXPECT_EQ(sampler.lastMatches.at(kClick), 3) << "kept until the sound matches again";
}

TEST(RoviroLiveSampler, QuietFramesUnusableThresholdsAndNaNNeverMatch) {
    struct Case {
        const char* name;
        float power;
        float probability;
        RoviroLiveThreshold threshold;
        bool matches;
        bool raisesPeak;
    };
    const std::vector<Case> cases = {
        {"loud and confident", 40, 0.9f, {0.5f, 20}, true, true},
        {"power 15", 15, 0.9f, {0.5f, 0}, false, false},
        {"NaN power", kNaN, 0.9f, {0.5f, 0}, false, false},
        {"confidence above 1", 40, 1.0f, {1.5f, 20}, false, true},
        {"negative confidence", 40, 0.9f, {-0.1f, 20}, false, true},
        {"NaN confidence", 40, 0.9f, {kNaN, 20}, false, true},
        {"negative power threshold", 40, 0.9f, {0.5f, -1}, false, true},
        {"NaN probability", 40, kNaN, {0.5f, 20}, false, false},
        {"power below threshold", 19, 0.9f, {0.5f, 20}, false, true},
    };
    for (const auto& c : cases) {
        RoviroLiveSampler sampler;
        auto row = sampler.process(0, c.power, {{kClick, c.probability}}, {{kClick, c.threshold}}, std::nullopt);
        ASSERT_TRUE(row.has_value()) << c.name << ": a fresh sampler publishes at frame 0";
        EXPECT_EQ(row->matching.contains(kClick), c.matches) << c.name;
        EXPECT_EQ(row->peakProbabilities.contains(kClick), c.raisesPeak) << c.name;
    }
}

TEST(RoviroLiveThreshold, PopFollowsTheRecogniserSettingsOthersTheirEntryOrDefaults) {
    RoviroRecognizerSettings settings;
    settings.popProbabilityThreshold = 0.8f;
    settings.popPowerThreshold = 120;
    RoviroSoundSettings entry;
    entry.confidence = 0.4f;
    entry.power = 33;
    const RoviroSoundMap<RoviroSoundSettings> entries{{RoviroSound("pop"), entry}, {kClick, entry}};
    EXPECT_EQ(RoviroLiveThreshold::lane(RoviroSound("pop"), settings, entries), (RoviroLiveThreshold{0.8f, 120}));
    EXPECT_EQ(RoviroLiveThreshold::lane(kClick, settings, entries), (RoviroLiveThreshold{0.4f, 33}));
    const auto defaults = RoviroSoundSettings::defaults(kHiss);
    EXPECT_EQ(RoviroLiveThreshold::lane(kHiss, settings, entries),
              (RoviroLiveThreshold{defaults.confidence, defaults.power}));
}

}  // namespace
}  // namespace roviro_live_sampler_tests
}  // namespace burlix
