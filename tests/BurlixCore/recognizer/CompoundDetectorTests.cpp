#include "BurlixCore/recognizer/CompoundDetector.h"

#include <gtest/gtest.h>

#include <limits>

namespace burlix {
namespace compound_detector_tests {
namespace {

using Component = ShadowCompositeConfiguration::Component;

ShadowCompositeConfiguration configuration(bool ordered = true, std::vector<double> window = {100, 400},
                                           Component component = Component{0.8f, 10, 2, 45, 0},
                                           double cooldownMs = 0) {
    ShadowCompositeConfiguration result;
    result.definition.name = "pop_cluck";
    result.definition.components = {"pop", "cluck"};
    result.definition.ordered = ordered;
    result.definition.pairWindowMs = std::move(window);
    result.definition.completionCooldownMs = cooldownMs;
    result.components = {{"pop", component}, {"cluck", component}};
    return result;
}

// Plays frames 15 ms apart from t0, each with the given probabilities at power 50, and returns
// every detection.
struct Player {
    explicit Player(CompoundDetector start) : detector(std::move(start)) {}

    CompoundDetector detector;
    double t = 1.0;
    std::vector<ShadowCompositeDetection> heard;

    void frame(std::map<std::string, float> probabilities, float power = 50) {
        for (auto& detection : detector.process(t, power, probabilities)) heard.push_back(std::move(detection));
        t += CompoundDetector::frameSeconds;
    }
    void frames(int count, const std::map<std::string, float>& probabilities) {
        for (int i = 0; i < count; ++i) frame(probabilities);
    }
    std::vector<std::string> sounds() const {
        std::vector<std::string> names;
        for (const auto& detection : heard) names.push_back(detection.sound);
        return names;
    }
};

TEST(CompoundDetector, HitFramesNeedTheConfidenceAndMoreThanThePower) {
    struct Case {
        const char* name;
        float probability;
        float power;
        bool fires;
    };
    const Case cases[] = {
        {"exactly the confidence", 0.8f, 50, true},
        {"below the confidence", 0.79f, 50, false},
        {"power equal to the component power", 0.9f, 10, false},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player player{CompoundDetector(configuration())};
        player.frame({{"pop", c.probability}}, c.power);
        player.frame({{"pop", c.probability}}, c.power);
        EXPECT_EQ(player.heard.size(), c.fires ? 1u : 0u);
        if (c.fires) {
            EXPECT_EQ(player.heard[0].at, 1.0);  // the first hit frame
            EXPECT_EQ(player.heard[0].completedAt, 1.015);
            EXPECT_DOUBLE_EQ(player.heard[0].availableAt, 1.09);
            EXPECT_TRUE(player.heard[0].component);
        }
    }
    // A component of confidence 0 hits whenever the power is above its own, label or not.
    auto anyLabel = configuration(true, {100, 400}, Component{0, 10, 1, 45, 0});
    Player player{CompoundDetector(anyLabel)};
    player.frame({});
    EXPECT_EQ(player.sounds(), (std::vector<std::string>{"pop", "cluck"}));
}

TEST(CompoundDetector, ComponentsReArmAfterTheirNonHitTimeAndWaitOutTheirRefractoryTime) {
    struct Case {
        double rearmMs;
        int gapFrames;
        std::size_t firings;
    };
    const Case cases[] = {{45, 2, 1}, {45, 3, 2}, {0, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapFrames);
        Player player{CompoundDetector(configuration(true, {100, 400}, Component{0.8f, 10, 1, c.rearmMs, 0}))};
        player.frame({{"pop", 0.9f}});
        player.frames(c.gapFrames, {});
        player.frame({{"pop", 0.9f}});
        EXPECT_EQ(player.heard.size(), c.firings);
    }
    // Armed but inside the refractory time: fires on the first later frame of the run past it.
    Player refractory{CompoundDetector(configuration(true, {100, 400}, Component{0.8f, 10, 1, 0, 60}))};
    refractory.frame({{"pop", 0.9f}});
    refractory.frame({});
    refractory.frames(4, {{"pop", 0.9f}});
    ASSERT_EQ(refractory.heard.size(), 2u);
    EXPECT_NEAR(refractory.heard[1].completedAt, 1.0 + 4 * 0.015, 1e-9);
    EXPECT_NEAR(refractory.heard[1].at, 1.0 + 2 * 0.015, 1e-9);
}

TEST(CompoundDetector, MissedOrRepeatedFramesClearTheRun) {
    for (const double step : {0.015, 0.03, 0.0}) {
        SCOPED_TRACE(step);
        CompoundDetector detector(configuration());
        detector.process(1.0, 50, {{"pop", 0.9f}});
        const auto heard = detector.process(1.0 + step, 50, {{"pop", 0.9f}});
        EXPECT_EQ(heard.size(), step == 0.015 ? 1u : 0u);
    }
    CompoundDetector detector(configuration());
    detector.process(1.0, 50, {{"pop", 0.9f}});
    EXPECT_TRUE(detector.process(std::numeric_limits<double>::infinity(), 50, {}).empty());
    EXPECT_TRUE(detector.isFresh());
}

// Pop at frame 0, cluck `gapFrames` later, each a run of two hit frames.
std::vector<std::string> pair(const ShadowCompositeConfiguration& config, const char* first, const char* second,
                              int gapFrames) {
    Player player{CompoundDetector(config)};
    player.frames(2, {{first, 0.9f}});
    player.frames(gapFrames - 2, {});
    player.frames(2, {{second, 0.9f}});
    player.frames(20, {});
    return player.sounds();
}

TEST(CompoundDetector, CompoundsFollowOrderAndWindow) {
    const std::vector<std::string> composite{"pop", "cluck", "pop_cluck"};
    const std::vector<std::string> parts{"pop", "cluck"};
    const std::vector<std::string> reversed{"cluck", "pop"};
    EXPECT_EQ(pair(configuration(true), "pop", "cluck", 7), composite);
    EXPECT_EQ(pair(configuration(true), "pop", "cluck", 3), parts);  // 45 ms: under the window
    EXPECT_EQ(pair(configuration(true), "cluck", "pop", 7), reversed);
    EXPECT_EQ(pair(configuration(false), "cluck", "pop", 7), (std::vector<std::string>{"cluck", "pop", "pop_cluck"}));
}

TEST(CompoundDetector, ACompoundCarriesItsPartsAndTheCooldownConsumesTheNextOnes) {
    Player player{CompoundDetector(configuration(true, {100, 400}, Component{0.8f, 10, 2, 45, 0}, 5000))};
    for (int round = 0; round < 2; ++round) {
        player.frames(2, {{"pop", 0.9f}});
        player.frames(5, {});
        player.frames(2, {{"cluck", 0.7f}, {"pop", 0.1f}});
        player.frames(1, {});
        player.frames(2, {{"cluck", 0.95f}});
        player.frames(20, {});
    }
    std::vector<ShadowCompositeDetection> compounds;
    for (const auto& detection : player.heard) {
        if (!detection.component) compounds.push_back(detection);
    }
    ASSERT_EQ(compounds.size(), 1u);
    EXPECT_EQ(compounds[0].components.size(), 2u);
    EXPECT_EQ(compounds[0].at, 1.0);
    EXPECT_EQ(compounds[0].completedAt, compounds[0].components[1].at);
    EXPECT_EQ(compounds[0].confidence, 0.9f);
    EXPECT_EQ(compounds[0].captureCompletedAt(), compounds[0].components[1].completedAt);
    EXPECT_TRUE(player.detector.pending().empty() || player.detector.pending().back().sound == "cluck");
}

TEST(ShadowCompositeConfiguration, ReorderDelayAndCaptureHistoryFit) {
    auto config = configuration(true, {150, 300});
    config.components = {{"pop", Component{0.9f, 10, 3, 45, 20}}, {"cluck", Component{0.9f, 10, 1, 45, 60}}};
    EXPECT_DOUBLE_EQ(config.reorderDelay(), 0.06);
    EXPECT_TRUE(config.fitsCaptureHistory());
    auto tooLong = configuration(true, {100, 6800});
    tooLong.components = {{"pop", Component{0.9f, 10, 2, 45, 120}}};
    EXPECT_FALSE(tooLong.fitsCaptureHistory());
    EXPECT_FALSE(configuration(true, {100}).fitsCaptureHistory());
    ShadowCompositeConfiguration none;
    EXPECT_EQ(none.reorderDelay(), 0);
}

}  // namespace
}  // namespace compound_detector_tests
}  // namespace burlix
