#include "Burlix/popgate/PopRunawayProtection.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

namespace burlix {
namespace pop_runaway_protection_tests {
namespace {

using Decision = PopRunawayProtection::Decision;

Decision evaluate(PopRunawayProtection& protection, double at, PopEventSource source = PopEventSource::roviro) {
    std::lock_guard guard(protection.lock());
    return protection.evaluateWhileLocked(at, source).first;
}

bool tripped(PopRunawayProtection& protection) {
    std::lock_guard guard(protection.lock());
    return protection.trippedWhileLocked();
}

TEST(PopRunawayProtection, TripsOnTheFifthPopWithinTheWindowOnly) {
    struct Case {
        const char* name;
        std::vector<double> pops;
        std::vector<Decision> expected;
    };
    const auto allow = Decision::allow, trip = Decision::trip, reject = Decision::reject;
    const std::vector<Case> cases = {
        {"fifth at 4.9 trips", {0, 1, 2, 3, 4.9}, {allow, allow, allow, allow, trip}},
        {"fifth at 5.0: the first lies exactly one window back", {0, 1, 2, 3, 5.0}, {allow, allow, allow, allow, allow}},
        {"after a trip everything is rejected", {0, 1, 2, 3, 4, 100}, {allow, allow, allow, allow, trip, reject}},
        {"the same time again is rejected", {0, 1, 1, 2, 3, 4}, {allow, allow, reject, allow, allow, trip}},
        {"an earlier time is rejected", {0, 2, 1, 3, 4, 4.5}, {allow, allow, reject, allow, allow, trip}},
        {"a slow stream never trips", {0, 2, 4, 6, 8, 10, 12, 14}, std::vector<Decision>(8, allow)},
        {"unusable times are rejected", {-1, std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(), 0},
         {reject, reject, reject, allow}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PopRunawayProtection protection({4, 5.0});
        for (std::size_t index = 0; index < test.pops.size(); ++index)
            EXPECT_EQ(evaluate(protection, test.pops[index]), test.expected[index]) << "pop " << index;
    }
}

TEST(PopRunawayProtection, IncidentDescribesTheBurst) {
    PopRunawayProtection protection({4, 5.0});
    for (double at : {0.0, 1.0, 2.0, 3.0}) evaluate(protection, at);
    std::lock_guard guard(protection.lock());
    const auto [decision, incident] = protection.evaluateWhileLocked(4.9, PopEventSource::talon);
    ASSERT_EQ(decision, Decision::trip);
    ASSERT_TRUE(incident);
    EXPECT_EQ(*incident, (PopRunawayProtection::Incident{4.9, PopEventSource::talon, 5, 4, 5.0, 4 / 4.9}));
}

TEST(PopRunawayProtection, RingKeepsOnlyTheWindowAcrossWraps) {
    // Three slots: the ring wraps many times while the pops stay two per window.
    PopRunawayProtection protection({2, 1.0});
    for (int index = 0; index < 20; ++index) EXPECT_EQ(evaluate(protection, index * 0.6), Decision::allow) << index;
    // Then three within one second: the third trips, measured from the oldest of the three.
    EXPECT_EQ(evaluate(protection, 13.0), Decision::allow);
    EXPECT_EQ(evaluate(protection, 13.1), Decision::allow);
    std::lock_guard guard(protection.lock());
    const auto [decision, incident] = protection.evaluateWhileLocked(13.5, PopEventSource::roviro);
    ASSERT_EQ(decision, Decision::trip);
    EXPECT_EQ(incident->observedEvents, 3);
    EXPECT_NEAR(incident->observedRate, 2 / 0.5, 1e-9);
}

TEST(PopRunawayProtection, TripOnTheVeryFirstPopHasTheRateOfOnePerWindow) {
    PopRunawayProtection protection({0, 4.0});
    std::lock_guard guard(protection.lock());
    const auto [decision, incident] = protection.evaluateWhileLocked(7.0, PopEventSource::native);
    ASSERT_EQ(decision, Decision::trip);
    EXPECT_EQ(incident->observedEvents, 1);
    EXPECT_DOUBLE_EQ(incident->observedRate, 1 / 4.0);
}

TEST(PopRunawayProtection, NewConfigurationEmptiesTheWindowButKeepsTheLatch) {
    PopRunawayProtection protection({2, 5.0});
    evaluate(protection, 1.0);
    evaluate(protection, 2.0);
    // Unchanged values keep the window: the third pop trips.
    protection.update({2, 5.0});
    EXPECT_EQ(evaluate(protection, 3.0), Decision::trip);

    PopRunawayProtection other({2, 5.0});
    evaluate(other, 1.0);
    evaluate(other, 2.0);
    other.update({2, 6.0});
    // Changed values: the window starts empty and the last time is forgotten.
    EXPECT_EQ(evaluate(other, 0.5), Decision::allow);
    EXPECT_EQ(evaluate(other, 0.6), Decision::allow);
    EXPECT_EQ(evaluate(other, 0.7), Decision::trip);

    other.update({3, 6.0});
    EXPECT_TRUE(tripped(other));
    EXPECT_EQ(evaluate(other, 50.0), Decision::reject);
}

TEST(PopRunawayProtection, RearmClearsTheLatchAndTheWindow) {
    PopRunawayProtection protection({1, 5.0});
    evaluate(protection, 1.0);
    ASSERT_EQ(evaluate(protection, 2.0), Decision::trip);
    {
        std::lock_guard guard(protection.lock());
        protection.rearmWhileLocked();
    }
    EXPECT_FALSE(tripped(protection));
    // The last time was forgotten too: an earlier pop is evaluated again.
    EXPECT_EQ(evaluate(protection, 1.5), Decision::allow);
    EXPECT_EQ(evaluate(protection, 1.6), Decision::trip);
}

}  // namespace
}  // namespace pop_runaway_protection_tests
}  // namespace burlix
