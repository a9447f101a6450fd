#include "Burlix/review/RejectionCaptureThrottle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace burlix {
namespace rejection_capture_throttle_tests {
namespace {

TEST(RejectionCaptureThrottleTest, OneCapturePerSoundWithinHalfASecond) {
    struct Call {
        const char* sound;
        double at;
        bool allowed;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {"first call", {{"pop", 3, true}}},
        {"0.4 s later", {{"pop", 10.0, true}, {"pop", 10.4, false}}},
        {"exactly 0.5 s later", {{"pop", 10.0, true}, {"pop", 10.5, true}}},
        {"two sounds at once", {{"pop", 10.0, true}, {"cluck", 10.0, true}}},
        {"a refusal does not restart the window", {{"pop", 10.0, true}, {"pop", 10.3, false}, {"pop", 10.6, true}}},
        {"earlier than the last", {{"pop", 10.0, true}, {"pop", 9.0, false}}},
        {"a steady stream", {{"pop", 0, true}, {"pop", 0.2, false}, {"pop", 0.4, false}, {"pop", 0.6, true},
                             {"pop", 0.8, false}, {"pop", 1.0, false}, {"pop", 1.2, true}}},
        // A time that is not a number passes but is not remembered, or the throttle would stop.
        {"not a number", {{"pop", 10.0, true}, {"pop", nan, true}, {"pop", 10.2, false}, {"pop", 10.5, true}}},
        {"infinite", {{"pop", inf, true}, {"pop", 10.0, true}, {"pop", 10.1, false}}},
    };
    for (const Case& c : cases) {
        RejectionCaptureThrottle throttle;
        for (const Call& call : c.calls) {
            EXPECT_EQ(throttle.allow(RoviroSound(call.sound), call.at), call.allowed)
                << c.name << ": " << call.sound << " at " << call.at;
        }
    }
}

}  // namespace
}  // namespace rejection_capture_throttle_tests
}  // namespace burlix
