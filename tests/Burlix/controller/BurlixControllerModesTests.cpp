#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"

namespace burlix {
namespace burlix_controller_modes_tests {
namespace {

TEST(BurlixControllerModes, PopCardsReadBackOnlyTheirExactNames) {
    for (const auto cards : BurlixController::allPopCards()) {
        EXPECT_EQ(BurlixController::popCardsFromRawValue(BurlixController::rawValue(cards)), cards);
    }
    EXPECT_EQ(BurlixController::popCardsFromRawValue("whenStill"), BurlixController::PopCards::whenStill);
    for (const char* text : {"WhenStill", "when-still", "", "off ", "Always"}) {
        EXPECT_FALSE(BurlixController::popCardsFromRawValue(text)) << text;
    }
}

TEST(BurlixControllerModes, CallTimeText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0 ms"},
        {0.25, "250 ms"},
        {0.0004, "0 ms"},
        {0.0005, "1 ms"},
        {0.1234, "123 ms"},
        {0.9995, "1000 ms"},  // the branch is chosen before rounding
        {1.0, "1.00 s"},
        {1.5, "1.50 s"},
        {-0.0005, "-1 ms"},
        // Beyond the 64-bit range the count saturates instead of converting out of range.
        {-1e300, "-9223372036854775808 ms"},
        {-infinity, "-9223372036854775808 ms"},
        {nan, "nan s"},
    };
    for (const Case& c : cases) EXPECT_EQ(BurlixController::callTimeText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace burlix_controller_modes_tests
}  // namespace burlix
