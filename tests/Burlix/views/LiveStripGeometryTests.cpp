// What the live monitor's strip draws: bar placement and groups, thresholds, markers near the
// edges, the voice-activity stretches, and canvases or times that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "Burlix/views/LiveStripGeometry.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace live_strip_geometry_tests {
namespace {

using Outcome = RoviroLiveDetection::Outcome;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A live frame with `cluck` at `value`, matching when asked, and an optional cluck threshold.
RoviroLiveFrame cluckFrame(float value, bool matching = false, std::optional<float> threshold = std::nullopt) {
    RoviroLiveFrame frame;
    frame.power = 100;
    frame.probabilities.insert_or_assign(RoviroSound::cluck, value);
    frame.probabilities.insert_or_assign(RoviroSound::speech, value);
    if (matching) frame.matching = {RoviroSound::cluck};
    if (threshold) frame.thresholds.insert_or_assign(RoviroSound::cluck, RoviroLiveThreshold{*threshold, 10});
    return frame;
}

// Rectangles equal within rounding of the time-to-x arithmetic.
void expectRects(const std::vector<LiveRect>& actual, const std::vector<LiveRect>& expected, const char* what = "") {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-6) << what << " #" << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-6) << what << " #" << i;
        EXPECT_NEAR(actual[i].width, expected[i].width, 1e-6) << what << " #" << i;
        EXPECT_NEAR(actual[i].height, expected[i].height, 1e-4) << what << " #" << i;
    }
}

// One lane on a 600 × 100 canvas at now = 10: x(t) = 600 − (10 − t) × 100, the plot from y = 3
// to 97, and a minimum bar of 10.5 points.
class StripGeometry : public ::testing::Test {
protected:
    LiveStripGeometry::Lane draw(const RoviroLiveLane& lane, double width = 600) {
        const std::vector<RoviroLiveLane> lanes{lane};
        const LiveStripGeometry geometry = LiveStripGeometry::of(state, lanes, now, width, 100);
        EXPECT_EQ(geometry.lanes.size(), 1u);
        return geometry.lanes.at(0);
    }

    test::CountingPublications ledger;
    RoviroLiveState state{ledger};
    double now = 10;
    const RoviroLiveLane cluck = RoviroLiveLane::ofSound(RoviroSound::cluck);
};

TEST_F(StripGeometry, NoLanesDrawNothing) {
    state.update(cluckFrame(0.5f), 9);
    EXPECT_TRUE(LiveStripGeometry::of(state, {}, now, 600, 100).lanes.empty());
}

TEST_F(StripGeometry, BarsRunToTheNextSampleAndTheNewestIsOneFrameWide) {
    state.update(cluckFrame(0.01f), 8);
    state.update(cluckFrame(1.3f), 9);
    state.update(cluckFrame(0.5f, true), 9.5);
    const auto lane = draw(cluck);
    EXPECT_EQ(lane.plot, (LiveRect{0, 3, 600, 94}));
    EXPECT_EQ(lane.baseline, (LiveRect{0, 97, 600, 0.5}));
    // 0.01 draws nothing; 1.3 stands the plot's full height, to the next sample plus half a point.
    expectRects(lane.idleBars, {{500, 3, 50.5, 94}});
    expectRects(lane.matchBars, {{550, 50, 11, 47}}, "newest: 105 ms of the window + 0.5");
    EXPECT_FALSE(lane.thresholdY) << "no threshold entry in the frame";

    // On a narrow canvas the newest bar is at least one point (+ 0.5) wide.
    const auto narrow = draw(cluck, 30);
    ASSERT_EQ(narrow.matchBars.size(), 1u);
    EXPECT_DOUBLE_EQ(narrow.matchBars[0].width, 1.5);
}

TEST_F(StripGeometry, ASampleWhoseBarEndsBeforeTheLeftEdgeIsSkipped) {
    state.update(cluckFrame(0.5f), 3.0);  // x −100 to −10
    state.update(cluckFrame(0.5f), 3.9);  // x −10 to 10: partly shown
    state.update(cluckFrame(0.5f), 4.1);
    const auto lane = draw(cluck);
    ASSERT_EQ(lane.idleBars.size(), 2u);
    EXPECT_NEAR(lane.idleBars[0].x, -10, 1e-9);
    EXPECT_NEAR(lane.idleBars[1].x, 10, 1e-9);
}

TEST_F(StripGeometry, AThresholdLineOnlyWithinZeroToOne) {
    struct Row {
        std::optional<float> threshold;
        std::optional<double> y;
    };
    for (const Row& row : std::vector<Row>{{1.0f, 3.0},
                                           {0.5f, 50.0},
                                           {0.0f, 97.0},
                                           {1.2f, std::nullopt},
                                           {-0.1f, std::nullopt},
                                           {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                                           {std::numeric_limits<float>::infinity(), std::nullopt}}) {
        test::CountingPublications counters;
        RoviroLiveState fresh(counters);
        fresh.update(cluckFrame(0.2f, false, row.threshold), 9);
        const std::vector<RoviroLiveLane> lanes{cluck};
        const auto lane = LiveStripGeometry::of(fresh, lanes, now, 600, 100).lanes.at(0);
        ASSERT_EQ(lane.thresholdY.has_value(), row.y.has_value()) << (row.threshold ? *row.threshold : -1);
        if (row.y) {
            EXPECT_NEAR(*lane.thresholdY, *row.y, 1e-6);
        }
    }
    EXPECT_FALSE(draw(cluck).thresholdY) << "a sound lane without a live frame";
}

TEST_F(StripGeometry, MarkersShowUpToSixPointsOutsideTheCanvas) {
    state.update(cluckFrame(0.2f), 3.5);
    state.recordDetection(RoviroSound::cluck, 3.93, Outcome::recognized);  // x −7
    state.recordDetection(RoviroSound::cluck, 3.96, Outcome::recognized);  // x −4
    state.recordDetection(RoviroSound::hum, 9, Outcome::recognized);       // another sound
    state.recordDetection(RoviroSound::cluck, 9, Outcome::blocked);         // x 500
    state.recordDetection(RoviroSound::cluck, 10.07, Outcome::recognized);  // x 607
    const auto lane = draw(cluck);
    ASSERT_EQ(lane.markers.size(), 2u);
    EXPECT_NEAR(lane.markers[0].x, -4, 1e-9);
    EXPECT_EQ(lane.markers[0].outcome, Outcome::recognized);
    EXPECT_DOUBLE_EQ(lane.markers[0].centreY, 7.5) << "the circle's top touches the plot's top";
    EXPECT_NEAR(lane.markers[1].x, 500, 1e-9);
    EXPECT_EQ(lane.markers[1].outcome, Outcome::blocked);
}

TEST_F(StripGeometry, TheModelSpeechLaneMatchesAtHalfAndHasNoMarkers) {
    state.update(cluckFrame(0.49f), 9);
    state.update(cluckFrame(0.5f), 9.5);
    state.recordDetection(RoviroSound::speech, 9.5, Outcome::recognized);
    const auto lane = draw(RoviroLiveLane::modelSpeech());
    EXPECT_EQ(lane.idleBars.size(), 1u);
    EXPECT_EQ(lane.matchBars.size(), 1u);
    ASSERT_TRUE(lane.thresholdY);
    EXPECT_NEAR(*lane.thresholdY, 50.0, 1e-9);
    EXPECT_TRUE(lane.markers.empty());
}

TEST_F(StripGeometry, AShadowLaneDrawsTheShadowHistoryAgainstItsRowsCutoff) {
    state.configureShadow({{RoviroSound::hum, RoviroLiveThreshold{0.25f, 120}, false}});
    RoviroLiveFrame shadow;
    shadow.probabilities.insert_or_assign(RoviroSound::hum, 0.8f);
    shadow.matching = {RoviroSound::hum};
    state.updateShadow(shadow, 9.5);
    state.recordShadowDetection(RoviroSound::hum, 9.5, 9.6);
    state.update(cluckFrame(0.9f, true), 9.5);  // the live history is not the shadow lane's
    const auto lane = draw(RoviroLiveLane::ofShadow(RoviroSound::hum));
    ASSERT_EQ(lane.matchBars.size(), 1u);
    EXPECT_NEAR(lane.matchBars[0].height, 0.8 * 94, 1e-4);
    EXPECT_TRUE(lane.idleBars.empty());
    ASSERT_TRUE(lane.thresholdY);
    EXPECT_NEAR(*lane.thresholdY, 97 - 0.25 * 94, 1e-6);
    ASSERT_EQ(lane.markers.size(), 1u);

    state.configureShadow({{RoviroSound::hum, std::nullopt, false}});
    EXPECT_FALSE(draw(RoviroLiveLane::ofShadow(RoviroSound::hum)).thresholdY) << "judged by completed pairs";
}

TEST_F(StripGeometry, TheVoiceActivityLaneShowsSpeechStretches) {
    struct Row {
        double lastActiveAt;
        double x0;
        double x1;
    };
    // One second old: up to now. Four seconds old: 2.5 s long, ending 1.5 s before now.
    for (const Row& row : std::vector<Row>{{9, 500, 600}, {6, 200, 450}}) {
        test::CountingPublications counters;
        RoviroLiveState fresh(counters);
        fresh.update(cluckFrame(0.2f), 1);
        fresh.updateSpeech({true, 3.5});  // begins off the left edge
        fresh.updateSpeech({false, 4.5});
        fresh.updateSpeech({true, 5.0});
        fresh.updateSpeech({std::nullopt, 5.5});
        fresh.updateSpeech({true, row.lastActiveAt});
        const std::vector<RoviroLiveLane> lanes{RoviroLiveLane::silero()};
        const auto lane = LiveStripGeometry::of(fresh, lanes, now, 600, 100).lanes.at(0);
        const double top = 3 + 94 / 4.0;
        expectRects(lane.sileroStretches, {{0, top, 50, 47}, {100, top, 50, 47}, {row.x0, top, row.x1 - row.x0, 47}});
        EXPECT_TRUE(lane.idleBars.empty() && lane.matchBars.empty() && !lane.thresholdY);
    }
}

TEST_F(StripGeometry, LanesShareTheHeightAndNothingDrawnIsNotANumber) {
    state.update(cluckFrame(0.7f, true, 0.5f), 9);
    state.recordDetection(RoviroSound::cluck, 9, Outcome::recognized);
    state.updateSpeech({true, 9.2});
    const std::vector<RoviroLiveLane> lanes{cluck, RoviroLiveLane::modelSpeech(), RoviroLiveLane::silero()};
    const auto three = LiveStripGeometry::of(state, lanes, now, 600, 300);
    ASSERT_EQ(three.lanes.size(), 3u);
    EXPECT_DOUBLE_EQ(three.lanes[2].plot.y, 203);
    EXPECT_DOUBLE_EQ(three.lanes[2].plot.height, 94);

    auto finite = [](const LiveRect& r) {
        return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
    };
    struct Row {
        double now;
        double width;
        double height;
    };
    for (const Row& row : std::vector<Row>{{nan, 600, 300},
                                           {10, nan, 300},
                                           {10, 600, nan},
                                           {10, std::numeric_limits<double>::infinity(), -5},
                                           {std::numeric_limits<double>::infinity(), 600, 300}}) {
        const auto geometry = LiveStripGeometry::of(state, lanes, row.now, row.width, row.height);
        for (const auto& lane : geometry.lanes) {
            EXPECT_TRUE(finite(lane.plot) && finite(lane.baseline));
            for (const auto* group : {&lane.idleBars, &lane.matchBars, &lane.sileroStretches}) {
                for (const LiveRect& rect : *group) EXPECT_TRUE(finite(rect)) << row.now << " " << row.width;
            }
            for (const auto& marker : lane.markers) EXPECT_TRUE(std::isfinite(marker.x));
            if (lane.thresholdY) {
                EXPECT_TRUE(std::isfinite(*lane.thresholdY));
            }
        }
    }
}

TEST(RoviroLiveLaneIdentity, SameCaseAndSoundAreEqualAndHashAlike) {
    const auto a = RoviroLiveLane::ofSound(RoviroSound::cluck);
    EXPECT_EQ(a, RoviroLiveLane::ofSound(RoviroSound::cluck));
    EXPECT_EQ(std::hash<RoviroLiveLane>{}(a), std::hash<RoviroLiveLane>{}(RoviroLiveLane::ofSound(RoviroSound::cluck)));
    EXPECT_NE(a, RoviroLiveLane::ofShadow(RoviroSound::cluck));
    EXPECT_NE(RoviroLiveLane::modelSpeech(), RoviroLiveLane::silero());
}

}  // namespace
}  // namespace live_strip_geometry_tests
}  // namespace burlix
