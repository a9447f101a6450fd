#include "Burlix/guards/HorseDoubleSpeechVeto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Platform/UserDefaults.h"

namespace burlix {
namespace horse_double_speech_veto_tests {
namespace {

TEST(HorseDoubleSpeechVeto, WindowAndRunAreClampedWithDefaults) {
    struct Row {
        std::optional<UserDefaults::Value> before, after, run;
        double expectedBefore, expectedAfter;
        int expectedRun;
    };
    using Value = UserDefaults::Value;
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt, 0.05, 0.1, 3},
        {Value(500.0), Value(-3.0), Value(std::int64_t(40)), 0.3, 0, 20},
        {Value(std::numeric_limits<double>::infinity()), Value("120"), Value(0.0), 0.05, 0.1, 1},
        {Value(std::int64_t(120)), Value(250.0), Value(std::numeric_limits<double>::quiet_NaN()), 0.12, 0.25, 3},
    };
    for (const Row& row : rows) {
        UserDefaults defaults;
        if (row.before) (void)defaults.set("horseDoubleSpeechVetoBeforeMs", *row.before);
        if (row.after) (void)defaults.set("horseDoubleSpeechVetoAfterMs", *row.after);
        if (row.run) (void)defaults.set("horseDoubleSpeechVetoRun", *row.run);
        const auto window = HorseDoubleSpeechVeto::window(defaults);
        EXPECT_DOUBLE_EQ(window.before, row.expectedBefore);
        EXPECT_DOUBLE_EQ(window.after, row.expectedAfter);
        EXPECT_EQ(HorseDoubleSpeechVeto::run(defaults), row.expectedRun);
    }
}

}  // namespace
}  // namespace horse_double_speech_veto_tests
}  // namespace burlix
