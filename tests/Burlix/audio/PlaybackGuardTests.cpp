#include "Burlix/audio/PlaybackGuard.h"

#include <gtest/gtest.h>

#include <limits>

namespace burlix {
namespace playback_guard_tests {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(PlaybackGuardState, IntervalsAreHalfOpenAndAnOpenExternalPlaybackCoversAllLaterTimes) {
    PlaybackGuard::State state;
    state.beginOwnPlayback(1.0, 10.0);  // [10, 11.4)
    EXPECT_TRUE(state.isPlaying(10.0));
    EXPECT_FALSE(state.isPlaying(11.4));
    EXPECT_FALSE(state.isPlaying(9.99));
    EXPECT_FALSE(state.overlaps(11.4, 12));  // from equal to the end
    EXPECT_TRUE(state.overlaps(5, 10.0));    // through equal to the start

    state.beginExternal(20.0);
    EXPECT_TRUE(state.isPlaying(20.0));
    EXPECT_TRUE(state.isPlaying(1e9));
    EXPECT_FALSE(state.isPlaying(15.0));
    EXPECT_TRUE(state.overlaps(0, 20.0));
}

TEST(PlaybackGuardState, OwnPlaybackEndsEarlyOnceAndOddDurationsGiveTheTailAlone) {
    for (const double duration : {-1.0, nan, infinity}) {
        PlaybackGuard::State state;
        state.beginOwnPlayback(duration, 10.0);
        ASSERT_EQ(state.intervals.size(), 1u);
        EXPECT_NEAR(state.intervals[0].end - state.intervals[0].start, 0.4, 1e-9);
    }
    PlaybackGuard::State early;
    const Uuid token = early.beginOwnPlayback(3.0, 100.0);
    early.endOwnPlayback(token, 101.0);
    EXPECT_DOUBLE_EQ(early.intervals[0].end, 101.4);
    EXPECT_EQ(early.generation, 2u);
    early.endOwnPlayback(token, 100.5);  // the owner is gone: nothing changes
    EXPECT_DOUBLE_EQ(early.intervals[0].end, 101.4);
    early.endOwnPlayback(Uuid::random(), 100.5);
    EXPECT_EQ(early.generation, 2u);

    PlaybackGuard::State late;
    const Uuid lateToken = late.beginOwnPlayback(3.0, 100.0);
    late.endOwnPlayback(lateToken, 105.0);
    EXPECT_DOUBLE_EQ(late.intervals[0].end, 103.4);
    EXPECT_EQ(late.generation, 1u);
    EXPECT_EQ(late.intervals[0].owner, std::nullopt);
}

TEST(PlaybackGuardState, ExternalPlaybackBeginsOnceAndClosesWithItsTail) {
    PlaybackGuard::State state;
    state.endExternal(5.0);  // nothing open
    EXPECT_EQ(state.generation, 0u);
    state.beginExternal(10.0);
    state.beginExternal(12.0);
    EXPECT_EQ(state.externalSince, 10.0);
    state.endExternal(15.0);
    ASSERT_EQ(state.externalIntervals.size(), 1u);
    EXPECT_EQ(state.externalIntervals[0].start, 10.0);
    EXPECT_DOUBLE_EQ(state.externalIntervals[0].end, 15.4);
    EXPECT_EQ(state.externalSince, std::nullopt);
    EXPECT_EQ(state.generation, 2u);
    EXPECT_EQ(state.changedAt, 15.0);
}

TEST(PlaybackGuardState, ChangesPruneIntervalsEndedTenMinutesBefore) {
    PlaybackGuard::State state;
    state.beginOwnPlayback(0.6, 0.0);    // ends at 1.0
    state.beginOwnPlayback(0.6, 2.0);    // ends at 3.0
    state.beginOwnPlayback(0.0, 602.0);  // a change at 602: 1.0 lies 601 s back, 3.0 lies 599 s back
    ASSERT_EQ(state.intervals.size(), 2u);
    EXPECT_EQ(state.intervals[0].start, 2.0);
    const PlaybackGuard::State before = state;
    state.beginOwnPlayback(1, nan);
    state.endOwnPlayback(Uuid::random(), infinity);
    state.endExternal(nan);
    EXPECT_EQ(state, before);
}

TEST(PlaybackGuard, TheProcessWideGuardReadsTheGivenClock) {
    FakeClock clock;
    EXPECT_FALSE(PlaybackGuard::isPlaying(clock));
    const Uuid token = PlaybackGuard::beginOwnPlayback(2.0, clock);
    EXPECT_TRUE(PlaybackGuard::isPlaying(clock));
    clock.advance(1.0);
    PlaybackGuard::endOwnPlayback(token, clock);
    clock.advance(0.5);
    EXPECT_FALSE(PlaybackGuard::isPlaying(clock));
    PlaybackGuard::beginExternal(clock);
    EXPECT_EQ(PlaybackGuard::snapshot().externalSince, clock.uptime() - 0.3);
    PlaybackGuard::endExternal(clock);
    EXPECT_EQ(PlaybackGuard::snapshot().generation, 4u);
}

}  // namespace
}  // namespace playback_guard_tests
}  // namespace burlix
