// The pop ripple as data: the loudness and match dynamics, the template ring's outline, each
// look's layers and timing, sampling at hand-computed moments, reduced motion, hand-edited
// settings, and where the window goes near a screen's edge.
#include "Burlix/views/PopRippleScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace burlix {
namespace pop_ripple_scene_tests {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(PopVisualizationDynamics, FollowLoudnessAndMatchDistanceWithinTheirLimits) {
    EXPECT_EQ(PopVisualizationDynamics(std::nullopt), PopVisualizationDynamics());
    EXPECT_EQ(PopVisualizationDynamics().matchQuality, 1.0);
    struct Case {
        float powerDBFS;
        float distance;
        double size;
        double glow;
        double quality;
    };
    const Case cases[] = {
        {-30, 3.5, 0.82, 0.65, 1.0},   // quietest, closest
        {-45, 2.0, 0.82, 0.65, 1.0},   // beyond both limits
        {-21, 6.0, 1.02, 1.025, 0.5},  // the midpoints
        {-12, 8.5, 1.22, 1.4, 0.0},    // loudest, poorest
        {0, 12.0, 1.22, 1.4, 0.0},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), 0.82, 0.65, 0.0},
    };
    for (const Case& c : cases) {
        const PopVisualizationDynamics dynamics(PopVisualizationSignal{c.powerDBFS, c.distance});
        EXPECT_NEAR(dynamics.sizeMultiplier, c.size, 1e-9) << c.powerDBFS;
        EXPECT_NEAR(dynamics.glowMultiplier, c.glow, 1e-9) << c.powerDBFS;
        EXPECT_NEAR(dynamics.matchQuality, c.quality, 1e-9) << c.distance;
    }
}

TEST(KorvathRingShape, HasMoreCornersAndLessZigzagAsTheMatchImproves) {
    const std::pair<double, int> counts[] = {{0, 20}, {0.5, 31}, {1, 42}, {3, 42}, {-1, 20}, {nan, 20}, {0.25, 26}};
    for (const auto& [quality, count] : counts) EXPECT_EQ(KorvathRingShape::pointCount(quality), count) << quality;

    const CuePoint centre{52, 52};
    const CuePath close = KorvathRingShape::path(centre, 15, 0.995, KorvathRingShape::Variant::outer);
    EXPECT_TRUE(close.vertices.empty()) << "a circle";
    EXPECT_EQ(close.centre, centre);
    EXPECT_EQ(close.radius, 15);

    // The poorest match: 20 corners around a centre moved by (-0.06 R, +0.07 R), the even ones
    // out and the odd ones in.
    const CuePath poor = KorvathRingShape::path(centre, 10, 0, KorvathRingShape::Variant::outer);
    ASSERT_EQ(poor.vertices.size(), 20u);
    EXPECT_NEAR(poor.centre.x, 51.4, 1e-9);
    EXPECT_NEAR(poor.centre.y, 52.7, 1e-9);
    const auto radiusOf = [&](const CuePath& path, std::size_t i) {
        return std::hypot(path.vertices[i].x - path.centre.x, path.vertices[i].y - path.centre.y);
    };
    // Vertex 0 at angle 0: w = 0.72 (0.3 sin(-0.7875) + 0.5 sin(1.75) + 0.2 cos(2.275)) + 0.28.
    const double w0 = 0.72 * (0.3 * std::sin(-0.7875) + 0.5 * std::sin(1.75) + 0.2 * std::cos(2.275)) + 0.28;
    EXPECT_NEAR(poor.vertices[0].x, 51.4 + 10 * (1 + 0.16 * w0), 1e-9);
    EXPECT_NEAR(poor.vertices[0].y, 52.7, 1e-9);
    double zigzag = 0;
    for (std::size_t i = 0; i + 1 < poor.vertices.size(); i += 2) zigzag += radiusOf(poor, i) - radiusOf(poor, i + 1);
    EXPECT_GT(zigzag / 10, 0.5) << "even corners stand out";

    const CuePath fair = KorvathRingShape::path(centre, 10, 0.5, KorvathRingShape::Variant::inner);
    ASSERT_EQ(fair.vertices.size(), 31u);
    EXPECT_NEAR(fair.centre.x, 52.35, 1e-9);
    EXPECT_NEAR(fair.centre.y, 51.75, 1e-9);
    for (std::size_t i = 0; i < fair.vertices.size(); ++i) {
        EXPECT_NEAR(radiusOf(fair, i), 10, 10 * 0.08 * 1.0001) << "at most 8 % off at half quality";
    }
}

TEST(CueTiming, CurvesMeetTheirEndsAndMirrorEachOther) {
    for (CueTiming timing : {CueTiming::linear, CueTiming::easeIn, CueTiming::easeOut, CueTiming::easeInEaseOut}) {
        EXPECT_NEAR(cueTimingValue(timing, 0), 0, 1e-9);
        EXPECT_NEAR(cueTimingValue(timing, 1), 1, 1e-9);
        EXPECT_NEAR(cueTimingValue(timing, 2), 1, 1e-9) << "clamped";
    }
    // Solved by hand: x(s) = 1.74 s² − 0.74 s³ = 0.5 at s ≈ 0.6258, y = 3 s² − 2 s³.
    EXPECT_NEAR(cueTimingValue(CueTiming::easeOut, 0.5), 0.6846, 1e-3);
    EXPECT_NEAR(cueTimingValue(CueTiming::easeIn, 0.5), 1 - 0.6846, 1e-3);
    EXPECT_NEAR(cueTimingValue(CueTiming::easeInEaseOut, 0.5), 0.5, 1e-9);
    EXPECT_NEAR(cueTimingValue(CueTiming::easeIn, 0.3), 1 - cueTimingValue(CueTiming::easeOut, 0.7), 1e-9);
}

struct LookCase {
    PopEventSource source;
    std::size_t layers;
    double lifetime;         // animation end + 0.25 s
    double reducedLifetime;  // the same with reduced motion
};

TEST(PopRippleScene, EachLookHasItsLayersAndLifetime) {
    const LookCase cases[] = {
        {PopEventSource::roviro, 2, 0.675, 0.61},
        {PopEventSource::talon, 1, 0.65, 0.59},
        {PopEventSource::native, 3, 0.75, 0.59},
    };
    for (const LookCase& c : cases) {
        for (bool reduced : {false, true}) {
            const CueScene scene = PopRippleScene::build(c.source, 104, {}, {}, reduced);
            EXPECT_EQ(scene.layers().size(), c.layers);
            EXPECT_NEAR(scene.animationEnd() + PopRippleScene::lingering, reduced ? c.reducedLifetime : c.lifetime, 1e-9)
                << int(c.source) << (reduced ? " reduced" : "");
            // Everything starts and ends invisible, and stays so.
            for (double t : {0.0, scene.animationEnd(), scene.animationEnd() + 5}) {
                for (const CueLayerSample& layer : scene.sample(t)) EXPECT_NEAR(layer.opacity, 0, 1e-9) << t;
            }
            if (reduced) {
                for (double t = 0; t < scene.animationEnd(); t += 0.01) {
                    for (const CueLayerSample& layer : scene.sample(t)) EXPECT_EQ(layer.scale, 1) << "nothing scales";
                }
            }
        }
    }
    // Duration stretches the lengths, not the start delays: the ring's 0.025 + 0.8.
    PopVisualizationSettings slow;
    slow.duration = 2;
    EXPECT_NEAR(PopRippleScene::build(PopEventSource::roviro, 104, slow, {}, false).animationEnd(), 0.825, 1e-9);
}

TEST(PopRippleScene, SamplesTheTalonRingAtHandComputedMoments) {
    const CueScene scene = PopRippleScene::build(PopEventSource::talon, 104, {}, {}, false);
    struct Moment {
        double t;
        double scale;
        double opacity;
    };
    // Length 0.4: scale 0.45 → 1 over 0.08 s and 1 → 1.75 to the end, both easing out; opacity
    // 0 → 1 over 0.032 s, 1 → 0.85 until 0.22 s, then 0.
    const Moment moments[] = {
        {0, 0.45, 0},
        {0.016, 0.45 + 0.55 * cueTimingValue(CueTiming::easeOut, 0.2), 0.5},
        {0.04, 0.45 + 0.55 * 0.6846, 1 - 0.15 * (0.008 / 0.188)},
        {0.08, 1, 1 - 0.15 * (0.048 / 0.188)},
        {0.24, 1 + 0.75 * 0.6846, 0.85 * (1 - 0.02 / 0.18)},
        {0.4, 1.75, 0},
    };
    for (const Moment& m : moments) {
        const auto sample = scene.sample(m.t).at(0);
        EXPECT_NEAR(sample.scale, m.scale, 2e-3) << m.t;
        EXPECT_NEAR(sample.opacity, m.opacity, 1e-9) << m.t;
    }
    // The green ring waits 0.025 s holding its first values; the dot has already begun.
    const CueScene roviro = PopRippleScene::build(PopEventSource::roviro, 104, {}, {}, false);
    const auto early = roviro.sample(0.02);
    EXPECT_EQ(early[0], (CueLayerSample{0.55, 0}));
    EXPECT_GT(early[1].opacity, 0);
}

TEST(PopRippleScene, ScalesWithItsSideAndCapsBrightnessButNotLines) {
    PopVisualizationSettings strong;
    strong.intensity = 1.25;
    const PopVisualizationDynamics loud(PopVisualizationSignal{-6, 9});
    const CueScene scene = PopRippleScene::build(PopEventSource::native, 208, strong, loud, false);
    ASSERT_EQ(scene.layers().size(), 3u);
    const CueLayer& outer = scene.layers()[0];
    const CueLayer& inner = scene.layers()[1];
    const CueLayer& flash = scene.layers()[2];
    EXPECT_EQ(outer.colour, PopRippleScene::violet);
    EXPECT_EQ(inner.colour, PopRippleScene::cyan);
    EXPECT_EQ(flash.shadowColour, PopRippleScene::cyan);
    EXPECT_EQ(inner.path.vertices.size(), 20u) << "a poor match zigzags";
    EXPECT_TRUE(outer.miterJoins && inner.miterJoins);
    EXPECT_NEAR(outer.lineWidth, 2.4 * 2 * 1.25, 1e-9);
    EXPECT_NEAR(inner.lineWidth, 3 * 2 * 1.25, 1e-9);
    EXPECT_NEAR(flash.path.radius, 9, 1e-9);
    EXPECT_NEAR(outer.shadowRadius, 5 * 1.4 * 1.25 * 2, 1e-9);
    for (const CueLayer& layer : scene.layers()) EXPECT_EQ(layer.shadowOpacity, 1) << "capped";
    for (double t = 0; t < scene.animationEnd(); t += 0.005) {
        for (const CueLayerSample& layer : scene.sample(t)) EXPECT_LE(layer.opacity, 1);
    }
    // No signal: two plain circles with round joins.
    const CueScene plain = PopRippleScene::build(PopEventSource::native, 104, {}, {}, false);
    EXPECT_TRUE(plain.layers()[0].path.vertices.empty() && plain.layers()[1].path.vertices.empty());
    EXPECT_FALSE(plain.layers()[0].miterJoins);
}

TEST(PopRippleScene, DrawsHandEditedSettingsWithinTheControlsRanges) {
    struct Case {
        PopVisualizationSettings stored;
        PopVisualizationSettings drawn;
    };
    const Case cases[] = {
        {{0, 0, 0}, {64, 0.5, 0.4}},
        {{-5, -5, -5}, {64, 0.5, 0.4}},
        {{1e9, 1e9, 1e9}, {180, 4, 1.25}},
        {{nan, nan, nan}, {104, 1, 1}},
        {{156, 2, 0.8}, {156, 2, 0.8}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PopRippleScene::drawable(c.stored), c.drawn) << c.stored.size;
        const CueScene scene = PopRippleScene::build(PopEventSource::talon, 104, c.stored, {}, false);
        EXPECT_NEAR(scene.animationEnd(), 0.4 * c.drawn.duration, 1e-9);
    }
    EXPECT_NEAR(PopRippleScene::sideFor({1e9, 1, 1}, PopVisualizationDynamics(PopVisualizationSignal{-12, 3})), 180 * 1.22, 1e-9);
}

TEST(PopRippleScene, KeepsTheRippleOnTheScreenUnderThePointer) {
    const std::vector<CueRect> screens = {{0, 0, 1440, 900}, {1440, 100, 1920, 1080}};
    struct Case {
        CuePoint point;
        bool keep;
        CueRect frame;
    };
    const Case cases[] = {
        {{1430, 450}, true, {1336, 398, 104, 104}},    // 10 points from the right edge: moved left
        {{1430, 450}, false, {1378, 398, 104, 104}},   // a cursor cue stays centred, cut by the edge
        {{20, 10}, true, {0, 0, 104, 104}},            // the bottom-left corner
        {{1450, 1170}, true, {1440, 1076, 104, 104}},  // the second screen's top-left corner
        {{1500, 50}, true, {1448, -2, 104, 104}},      // on no screen: left centred
    };
    for (const Case& c : cases) EXPECT_EQ(PopRippleScene::frame(c.point, 104, screens, c.keep), c.frame) << c.point.x;
}

}  // namespace
}  // namespace pop_ripple_scene_tests
}  // namespace burlix
