#include "Platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

namespace burlix {
namespace random_tests {
namespace {

// The statistical checks below have bounds so loose that a correct generator fails them with
// a probability far below one in 10^20; a stuck or biased one fails them at once.

TEST(Random, BytesFillEveryLengthAndDiffer) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{33}, size_t{100000}}) {
        auto first = Random::bytes(count);
        auto second = Random::bytes(count);
        ASSERT_EQ(first.size(), count);
        if (count >= 33) {
            EXPECT_NE(first, second) << count;
            // Each byte value is about equally likely; a zero-filled tail would show here.
            auto zeros = std::count(first.end() - 32, first.end(), std::uint8_t{0});
            EXPECT_LT(zeros, 16) << count;
        }
    }
}

TEST(Random, UniformStaysInRangeAndReachesEveryValue) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t lowest, highest;
        std::int64_t expectedLow, expectedHigh;  // after swapping
        bool everyValue;                         // small ranges: all values must appear
    };
    const Case cases[] = {
        {5, 5, 5, 5, true},
        {-3, 3, -3, 3, true},
        {3, -3, -3, 3, true},
        {kMax - 1, kMax, kMax - 1, kMax, true},
        {kMin, kMin + 2, kMin, kMin + 2, true},
        {kMin, kMax, kMin, kMax, false},
        {0, (std::int64_t{1} << 62) + 1, 0, (std::int64_t{1} << 62) + 1, false},
    };
    for (const auto& c : cases) {
        std::map<std::int64_t, int> seen;
        constexpr int kDraws = 3000;
        for (int i = 0; i < kDraws; ++i) {
            auto value = Random::uniform(c.lowest, c.highest);
            ASSERT_GE(value, c.expectedLow);
            ASSERT_LE(value, c.expectedHigh);
            ++seen[value];
        }
        if (c.everyValue) {
            const auto values = static_cast<int>(c.expectedHigh - c.expectedLow + 1);
            ASSERT_EQ(static_cast<int>(seen.size()), values) << c.lowest << ".." << c.highest;
            for (const auto& [value, count] : seen) {
                EXPECT_GT(count, kDraws / values / 2) << value;
                EXPECT_LT(count, kDraws / values * 2) << value;
            }
        } else {
            EXPECT_GT(seen.size(), kDraws - 5u);
        }
    }
}

TEST(Random, UniformHasNoModuloBiasOnAnUnevenSpan) {
    // A span of 3 * 2^62 leaves a remainder of 2^62 in 64 bits: reducing a raw draw modulo the
    // span makes the lowest third twice as likely as the others.
    const std::int64_t third = std::int64_t{1} << 62;
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t highest = lowest + 3 * static_cast<std::uint64_t>(third) - 1;
    int counts[3] = {0, 0, 0};
    constexpr int kDraws = 30000;
    for (int i = 0; i < kDraws; ++i) {
        auto offset = static_cast<std::uint64_t>(Random::uniform(lowest, highest)) - static_cast<std::uint64_t>(lowest);
        ++counts[offset / static_cast<std::uint64_t>(third)];
    }
    for (int count : counts) {
        EXPECT_GT(count, kDraws / 3 - 1000);
        EXPECT_LT(count, kDraws / 3 + 1000);
    }
}

TEST(Random, UnitIsInHalfOpenIntervalAndSpreadOut) {
    double sum = 0;
    double smallest = 1;
    double largest = 0;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
        double value = Random::unit();
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
        sum += value;
        smallest = std::min(smallest, value);
        largest = std::max(largest, value);
    }
    EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
    EXPECT_LT(smallest, 0.01);
    EXPECT_GT(largest, 0.99);
}

}  // namespace
}  // namespace random_tests
}  // namespace burlix
