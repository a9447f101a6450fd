// The pointer monitor as the pop cards' "whenStill" rule asks it: a card for a pop heard after
// the newest sample waits for the next sample, and the stillness it then reads is the monitor's.
#include "Burlix/controller/MouseActivityPort.h"

#include <gtest/gtest.h>

#include <optional>

#include "Burlix/guards/MouseActivity.h"

namespace burlix {
namespace mouse_activity_port_tests {
namespace {

TEST(MouseActivityPort, AWaitEndsWithTheNextSampleNotOneAlreadyTaken) {
    double now = 10.0;
    ScreenPoint position{1, 1};
    MouseActivity activity([&] { return now; }, [&]() -> std::optional<ScreenPoint> { return position; },
                           [] { return std::optional<double>(9.0); });
    MouseActivityPort pointer(activity);
    EXPECT_EQ(pointer.lastPoll(), std::nullopt) << "nothing sampled yet";

    activity.sample();
    EXPECT_EQ(pointer.lastPoll(), 10.0);
    now = 10.05;
    bool ran = false;
    pointer.waitForSample([&] { ran = true; });
    EXPECT_FALSE(ran) << "the sample at 10.0 came before the wait";
    now = 10.1;
    position = {5, 5};
    activity.sample();
    EXPECT_TRUE(ran);
    EXPECT_EQ(pointer.lastPoll(), 10.1);

    // The pointer moved between 10.0 and 10.1: a pop at 10.3 finds it still for 0.2 s at least.
    now = 10.3;
    activity.sample();
    EXPECT_NEAR(pointer.idleSecondsAtLeast(10.3), 0.2, 1e-9);
    EXPECT_NEAR(pointer.idleSeconds(10.3).value(), 0.2, 1e-9);
    EXPECT_NEAR(pointer.inputIdleSeconds(10.3).value(), 1.3, 1e-9);
}

}  // namespace
}  // namespace mouse_activity_port_tests
}  // namespace burlix
