#include "BurlixCore/recognizer/QuietBoost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace quiet_boost_tests {
namespace {

using Candidate = QuietBoostTracker::Candidate;

TEST(QuietBoostSettings, ReadsStoredValuesWithFallbacksAndClamping) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> floor;
        float expected;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 3.0f},
        {"in range", UserDefaults::Value(7.5), 7.5f},
        {"integer", UserDefaults::Value(4), 4.0f},
        {"below range", UserDefaults::Value(0.5), 1.0f},
        {"above range", UserDefaults::Value(20.0), 14.0f},
        {"text", UserDefaults::Value("5"), 3.0f},
        {"infinite", UserDefaults::Value(std::numeric_limits<double>::infinity()), 3.0f},
        {"not a number", UserDefaults::Value(std::numeric_limits<double>::quiet_NaN()), 3.0f},
        {"Boolean", UserDefaults::Value(true), 3.0f},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        if (c.floor) {
            ASSERT_TRUE(defaults.set(QuietBoost::floorKey, *c.floor).has_value()) << c.name;
        }
        EXPECT_EQ(QuietBoost::read(defaults).floor, c.expected) << c.name;
        EXPECT_FALSE(QuietBoost::read(defaults).enabled) << c.name;
    }
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(QuietBoost::enabledKey, UserDefaults::Value(1)).has_value());
    EXPECT_FALSE(QuietBoost::read(defaults).enabled) << "a number is not a Boolean";
    ASSERT_TRUE(defaults.set(QuietBoost::enabledKey, UserDefaults::Value(true)).has_value());
    EXPECT_TRUE(QuietBoost::read(defaults).enabled);
}

TEST(QuietBoostSettings, ReloadReplacesTheCache) {
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(QuietBoost::enabledKey, UserDefaults::Value(true)).has_value());
    ASSERT_TRUE(defaults.set(QuietBoost::floorKey, UserDefaults::Value(6.0)).has_value());
    QuietBoost::reload(defaults);
    EXPECT_EQ(QuietBoost::current(), (QuietBoost::Settings{true, 6.0f}));
    QuietBoost::reload(UserDefaults());
    EXPECT_EQ(QuietBoost::current(), (QuietBoost::Settings{false, 3.0f}));
}

TEST(QuietBoostSettings, GainReachesTheTargetPowerAndStaysFinite) {
    EXPECT_FLOAT_EQ(QuietBoost::gain(5), 3.0f);
    EXPECT_NEAR(QuietBoost::boostDB(5), 9.5424f, 1e-3);
    EXPECT_FLOAT_EQ(QuietBoost::gain(15), 1.0f);
    EXPECT_FLOAT_EQ(QuietBoost::boostDB(15), 0.0f);
    for (float power : {0.0f, -3.0f}) {
        EXPECT_TRUE(std::isfinite(QuietBoost::gain(power))) << power;
        EXPECT_TRUE(std::isfinite(QuietBoost::boostDB(power))) << power;
    }
}

// Feeds frames to a tracker and collects the closed runs with the frame that closed them.
struct TrackerScript {
    QuietBoostTracker tracker;
    std::vector<std::pair<std::int64_t, QuietHit>> closed;
    int unboostedAsks = 0;
    std::int64_t capFrames = 267;

    void frame(std::int64_t index, std::optional<Candidate> candidate, float power = 40) {
        auto unboosted = [this](const std::string&) -> std::optional<float> {
            ++unboostedAsks;
            return 0.25f;
        };
        if (auto hit = tracker.consume(index, power, 3, candidate, unboosted, capFrames)) closed.emplace_back(index, *hit);
    }
};

Candidate gateCandidate(float score, std::string label = "pop") {
    return {QuietHit::Band::belowGate, std::move(label), score, 0.9f, 150};
}

TEST(QuietBoostTracker, RunsCloseAfterAGapOfMoreThan33Frames) {
    TrackerScript script;
    script.frame(90, gateCandidate(0.95f));
    script.frame(100, gateCandidate(0.97f));
    script.frame(133, std::nullopt);
    EXPECT_TRUE(script.closed.empty()) << "33 frames after the last candidate the run is still open";
    script.frame(134, std::nullopt);
    ASSERT_EQ(script.closed.size(), 1u);
    const auto& [closingFrame, hit] = script.closed[0];
    EXPECT_EQ(closingFrame, 134);
    EXPECT_EQ(hit.frameIndex, 90);
    EXPECT_FLOAT_EQ(hit.score, 0.97f);
    EXPECT_EQ(hit.unboostedScore, 0.97f) << "a frame scored at its own level is its own unboosted score";
    EXPECT_EQ(hit.boostDB, 0.0f);
    EXPECT_DOUBLE_EQ(hit.durationSeconds, 11 * 0.015) << "the duration counts up to the last candidate";
    EXPECT_DOUBLE_EQ(hit.bestOffsetSeconds, 10 * 0.015);
    EXPECT_EQ(script.unboostedAsks, 0);
    EXPECT_FALSE(script.tracker.best.has_value());
}

TEST(QuietBoostTracker, TheCapClosesARunAndTheSameFrameOpensTheNext) {
    TrackerScript script;
    for (std::int64_t frame = 1; frame <= 268; ++frame) script.frame(frame, gateCandidate(0.95f));
    ASSERT_EQ(script.closed.size(), 1u);
    EXPECT_EQ(script.closed[0].first, 268) << "267 frames after the start";
    EXPECT_EQ(script.closed[0].second.frameIndex, 1);
    EXPECT_DOUBLE_EQ(script.closed[0].second.durationSeconds, 267 * 0.015);
    ASSERT_TRUE(script.tracker.best.has_value());
    EXPECT_EQ(script.tracker.best->frameIndex, 268);
}

TEST(QuietBoostTracker, EarlierBestWinsTiesAndBoostedFramesAskForTheirUnboostedScore) {
    TrackerScript script;
    script.frame(1, Candidate{QuietHit::Band::boosted, "click", 0.95f, 0.9f, 50}, 5);
    script.frame(2, Candidate{QuietHit::Band::boosted, "tsk", 0.95f, 0.9f, 50}, 10);
    auto hit = script.tracker.flush();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->label, "click");
    EXPECT_EQ(hit->unboostedScore, 0.25f);
    EXPECT_NEAR(hit->boostDB, 20 * std::log10(3.0f), 1e-4);
    EXPECT_FLOAT_EQ(hit->power, 5);
    EXPECT_EQ(hit->targetPower, 15.0f);
    EXPECT_EQ(script.unboostedAsks, 1) << "only a frame that becomes the best is rescored";
    EXPECT_FALSE(script.tracker.flush().has_value());
}

}  // namespace
}  // namespace quiet_boost_tests
}  // namespace burlix
