#include "Burlix/app/MissedCall.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace missed_call_tests {
namespace {

TEST(MissedCall, TheLookbackIsTheStoredNumberWithinOneToEightSeconds) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        double seconds;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, 6},
        {"a number", 3.5, 3.5},
        {"an integer", std::int64_t{7}, 7},
        {"below the range", 0.2, 1},
        {"above the range", 30.0, 8},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 6},
        {"infinite", std::numeric_limits<double>::infinity(), 6},
        {"a text", std::string("4"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults& defaults = UserDefaults::standard();
        if (c.stored) {
            (void)defaults.set(MissedCall::lookbackSecondsKey, *c.stored);
        } else {
            (void)defaults.remove(MissedCall::lookbackSecondsKey);
        }
        EXPECT_EQ(MissedCall::lookbackSeconds(), c.seconds);
    }
}

}  // namespace
}  // namespace missed_call_tests
}  // namespace burlix
