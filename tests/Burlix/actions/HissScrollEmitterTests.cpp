#include "Burlix/actions/HissScrollEmitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace burlix {
namespace hiss_scroll_emitter_tests {
namespace {

constexpr double tick = HissScrollEmitter::tickSeconds;

TEST(HissScrollMapping, PixelsFollowSpeedStepAndDirectionWithinTheirCaps) {
    const HissScrollSettings down{};
    const HissScrollSettings up{HissScrollDirection::up, 900};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        float level;
        double step;
        HissScrollSettings settings;
        double pixels;
    };
    const std::vector<Row> rows{
        {1, tick, down, -15},                                   // full speed at 900 px/s
        {1, tick, up, 15},
        {0.18f, tick, up, 0.18f * 15},                          // the lowest active speed
        {2, tick, up, 15},                                      // level capped at 1
        {1, 1, up, 90},                                         // a step counts at most 0.1 s
        {1, tick, {HissScrollDirection::up, 60'000}, 5000 * tick},  // 5000 px/s at most
        {1, -tick, up, 0},
        {1, nan, up, 0},
        {static_cast<float>(nan), tick, up, 0},
        {1, tick, {HissScrollDirection::up, nan}, 0},
        {1, tick, {HissScrollDirection::up, -900}, 0},
    };
    for (const Row& row : rows) {
        const double pixels = HissScrollMapping::pixelDelta(row.level, row.step, row.settings);
        EXPECT_NEAR(pixels, row.pixels, 1e-4) << row.level << " " << row.step << " " << row.settings.maximumPixelsPerSecond;
    }
}

TEST(HissScrollMotion, EasesTowardTheTargetAndKeepsTheFraction) {
    const HissScrollSettings up{HissScrollDirection::up, 900};
    HissScrollMotion idle;
    EXPECT_FALSE(idle.emit(tick, up));

    HissScrollMotion motion{true, 0.1, 0.1, 0};  // 1.5 px per tick
    EXPECT_EQ(motion.emit(tick, up), 1);
    EXPECT_NEAR(motion.residualPixels, 0.5, 1e-6);
    EXPECT_EQ(motion.emit(tick, up), 2);
    EXPECT_NEAR(motion.residualPixels, 0, 1e-6);
    EXPECT_FALSE(motion.emit(0, up));

    motion.targetSpeedLevel = 1;
    (void)motion.emit(tick, up);
    const double eased = 0.1 + 0.9 * (1 - std::exp(-tick / 0.025));
    EXPECT_NEAR(motion.currentSpeedLevel, eased, 1e-9) << "eases with a 25 ms time constant";
    (void)motion.emit(10, up);  // a long pause counts as 1/30 s
    EXPECT_NEAR(motion.currentSpeedLevel, eased + (1 - eased) * (1 - std::exp(-(1.0 / 30) / 0.025)), 1e-9);
}

class HissScrollEmitterTest : public ::testing::Test {
public:
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::vector<std::int32_t> posted;
    bool postWorks = true;
    HissScrollEmitter emitter{[this](std::int32_t pixels) {
                                  posted.push_back(pixels);
                                  return postWorks;
                              },
                              queue};
    const HissScrollSettings up{HissScrollDirection::up, 900};
};

TEST_F(HissScrollEmitterTest, ScrollsWhileFramesComeAndStopsWhenTheyStop) {
    emitter.handle(true, 1, true, up);
    EXPECT_TRUE(emitter.isTimerRunning());
    EXPECT_EQ(emitter.motion().currentSpeedLevel, 1) << "a start jumps to the proposed speed";
    queue->advance(3 * tick + 1e-6);
    ASSERT_EQ(posted.size(), 3u);
    // 15 px a tick at full speed; a tick a hair short of 1/60 s carries its fraction over.
    EXPECT_GE(posted[0], 14);
    EXPECT_NEAR(posted[0] + posted[1] + posted[2], 45, 1);

    // With no further frame, scrolling ends on the first tick more than 0.2 s after the last one.
    queue->advance(0.5);
    EXPECT_FALSE(emitter.isTimerRunning());
    EXPECT_EQ(emitter.motion(), HissScrollMotion{});
    EXPECT_GE(posted.size(), 11u);
    EXPECT_LE(posted.size(), 12u) << "ticks only up to 0.2 s after the frame";
}

TEST_F(HissScrollEmitterTest, AnyFrameThatMayNotScrollStopsAtOnce) {
    struct Row {
        bool active;
        float level;
        bool enabled;
    };
    for (const Row row : {Row{false, 1, true}, Row{true, 1, false}, Row{true, 0, true}, Row{true, -1, true}}) {
        emitter.handle(true, 1, true, up);
        ASSERT_TRUE(emitter.isTimerRunning());
        emitter.handle(row.active, row.level, row.enabled, up);
        EXPECT_FALSE(emitter.isTimerRunning()) << row.active << row.level << row.enabled;
        EXPECT_EQ(emitter.motion(), HissScrollMotion{});
    }
    emitter.handle(true, 1, true, up);
    emitter.reset();
    posted.clear();
    queue->advance(1);
    EXPECT_TRUE(posted.empty()) << "a reset stops scrolling";
}

TEST_F(HissScrollEmitterTest, AFailedPostStopsAndCallsTheFailureHandlerOnce) {
    int failures = 0;
    emitter.setFailureHandler([&failures] { ++failures; });
    postWorks = false;
    emitter.handle(true, 1, true, up);
    queue->advance(0.1);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_FALSE(emitter.isTimerRunning());
}

}  // namespace
}  // namespace hiss_scroll_emitter_tests
}  // namespace burlix
