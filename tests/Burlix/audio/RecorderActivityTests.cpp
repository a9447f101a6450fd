#include "Burlix/audio/RecorderActivity.h"

#include <gtest/gtest.h>

#include <limits>

namespace burlix {
namespace recorder_activity_tests {
namespace {

TEST(RecorderActivityState, ChangesCloseIntervalsThatCountBothEnds) {
    RecorderActivity::State state;
    state.update(true, 10.0);
    state.update(true, 10.5);
    state.update(false, 11.0);
    ASSERT_EQ(state.intervals.size(), 1u);
    EXPECT_EQ(state.intervals[0], std::make_pair(10.0, 11.0));
    EXPECT_EQ(state.generation, 2u);
    EXPECT_EQ(state.changedAt, 11.0);
    EXPECT_TRUE(state.isActive(10.0));
    EXPECT_TRUE(state.isActive(11.0));
    EXPECT_FALSE(state.isActive(11.2));
    EXPECT_FALSE(state.active);

    state.update(true, 20.0);
    EXPECT_TRUE(state.isActive(1e9));  // under way: any later time
    EXPECT_FALSE(state.isActive(19.0));
    state.update(false, 19.0);         // an earlier end closes at the start
    EXPECT_EQ(state.intervals.back(), std::make_pair(20.0, 20.0));

    const RecorderActivity::State before = state;
    state.update(true, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(state, before);
}

TEST(RecorderActivity, TheSharedServiceAnswersUnderItsLock) {
    RecorderActivity& shared = RecorderActivity::shared();
    EXPECT_EQ(&shared, &RecorderActivity::shared());
    {
        std::lock_guard guard(shared.lock);
        shared.state.update(true, 5.0);
    }
    EXPECT_TRUE(shared.isActive(6.0));
    EXPECT_TRUE(shared.snapshot().active);
}

}  // namespace
}  // namespace recorder_activity_tests
}  // namespace burlix
