#include "Burlix/models/ShadowHoldTracker.h"

#include <gtest/gtest.h>

namespace burlix {
namespace shadow_hold_tracker_tests {
namespace {

std::vector<double> times(const ShadowHoldTracker& tracker) {
    std::vector<double> at;
    for (const auto& hold : tracker.holds()) at.push_back(hold.at);
    return at;
}

TEST(ShadowHoldTracker, ForgetsIdleHoldsMoreThanEightSecondsOld) {
    struct Case {
        const char* name;
        double second;
        bool firstCaptures;
        std::vector<double> kept;
    };
    const Case cases[] = {
        {"8.5 s later", 18.5, false, {18.5}},
        {"exactly 8 s later", 18.0, false, {10.0, 18.0}},
        {"capturing hold", 30.0, true, {10.0, 30.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShadowHoldTracker tracker;
        tracker.began("hiss", 10.0);
        if (c.firstCaptures) {
            ASSERT_TRUE(tracker.capture("hiss", 10.0));
        }
        tracker.began("hum", c.second);
        EXPECT_EQ(times(tracker), c.kept);
    }
}

TEST(ShadowHoldTracker, ReleasesCapturesDiscardsAndResets) {
    ShadowHoldTracker tracker;
    tracker.began("hiss", 1.0);
    tracker.began("hiss", 2.0);
    tracker.began("hum", 1.5);
    EXPECT_FALSE(tracker.capture("hiss", 1.25));  // only exactly the detection's time
    auto held = tracker.capture("hiss", 1.0);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->capturing);
    EXPECT_FALSE(held->releasedAt);

    // Only the hiss holds begun by then, once; only capturing ones are named.
    EXPECT_EQ(tracker.release("hiss", 1.8), std::vector<Uuid>{held->id});
    EXPECT_TRUE(tracker.release("hiss", 1.9).empty());
    EXPECT_EQ(tracker.holds()[0].releasedAt, 1.8);
    EXPECT_FALSE(tracker.holds()[1].releasedAt);
    EXPECT_FALSE(tracker.holds()[2].releasedAt);

    tracker.discard("hiss", 2.0);
    EXPECT_EQ(times(tracker), (std::vector<double>{1.0, 1.5}));
    EXPECT_EQ(tracker.reset(), std::vector<Uuid>{held->id});
    EXPECT_TRUE(tracker.holds().empty());
}

}  // namespace
}  // namespace shadow_hold_tracker_tests
}  // namespace burlix
