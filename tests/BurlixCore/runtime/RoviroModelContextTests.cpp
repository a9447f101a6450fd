#include "BurlixCore/runtime/RoviroModelContext.h"

#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

namespace burlix {
namespace roviro_model_context_tests {
namespace {

using Norm = RoviroModelContext::Norm;
using LogMels = std::vector<double>;

// 80 values a, then 80 values b.
LogMels halves(double a, double b) {
    LogMels values(160, a);
    std::fill(values.begin() + 80, values.end(), b);
    return values;
}

LogMels varied(double offset) {
    LogMels values(160);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = offset + std::sin(0.37 * static_cast<double>(i)) * 2.0;
    }
    return values;
}

TEST(RoviroModelContext, InputSizeCountsEveryWindowAndTheLevels) {
    struct Case {
        int back;
        int ahead;
        Norm norm;
        int windows;
        int inputSize;
    };
    const Case cases[] = {
        {0, 0, Norm::window, 1, 160},   {0, 0, Norm::levels, 1, 161},   {2, 1, Norm::levels, 4, 644},
        {2, 1, Norm::stack, 4, 640},    {16, 16, Norm::window, 33, 5280}, {16, 16, Norm::stack, 33, 5280},
        {16, 16, Norm::levels, 33, 5313},
    };
    for (const auto& c : cases) {
        const RoviroModelContext context{c.back, c.ahead, c.norm};
        EXPECT_EQ(context.windows(), c.windows) << c.back << "/" << c.ahead;
        EXPECT_EQ(context.inputSize(), c.inputSize) << c.back << "/" << c.ahead << "/" << RoviroModelContext::rawValue(c.norm);
    }
}

TEST(RoviroModelContext, NormRawValuesAreExactWords) {
    for (Norm norm : {Norm::window, Norm::stack, Norm::levels}) {
        EXPECT_EQ(RoviroModelContext::fromRawValue(RoviroModelContext::rawValue(norm)), norm);
    }
    EXPECT_EQ(RoviroModelContext::rawValue(Norm::levels), "levels");
    for (const char* text : {"Levels", "WINDOW", "", "stack ", "level"}) {
        EXPECT_FALSE(RoviroModelContext::fromRawValue(text).has_value()) << text;
    }
}

TEST(RoviroModelContext, EachNormalisationOnAHandComputedPair) {
    // Window 0: 80 × 1 then 80 × 3 (mean 2, sd 1). Window 1: 160 × 7 (no spread).
    // Joined: mean 4.5, variance 6.75. Levels 2 and 7 around 4.5, over 5.
    const std::vector<LogMels> windows{halves(1, 3), LogMels(160, 7)};
    const double stackSd = std::sqrt(6.75);
    struct Case {
        Norm norm;
        std::vector<float> expected;
    };
    auto build = [](std::initializer_list<std::pair<std::size_t, float>> runs) {
        std::vector<float> values;
        for (const auto& [count, value] : runs) values.insert(values.end(), count, value);
        return values;
    };
    const Case cases[] = {
        {Norm::window, build({{80, -1.0F}, {80, 1.0F}, {160, 0.0F}})},
        {Norm::stack, build({{80, static_cast<float>(-3.5 / stackSd)},
                             {80, static_cast<float>(-1.5 / stackSd)},
                             {160, static_cast<float>(2.5 / stackSd)}})},
        {Norm::levels, build({{80, -1.0F}, {80, 1.0F}, {160, 0.0F}, {1, -0.5F}, {1, 0.5F}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(RoviroModelContext::rawValue(c.norm));
        const RoviroModelContext context{1, 0, c.norm};
        const auto input = context.input(windows);
        ASSERT_EQ(input.size(), c.expected.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            ASSERT_FLOAT_EQ(input[i], c.expected[i]) << i;
        }
    }
}

TEST(RoviroModelContext, ASingleWindowIsTheExtractorsStandardisation) {
    const LogMels window = varied(3.0);
    std::vector<float> expected(160);
    RoviroFeatureExtractor::standardize(window, expected);
    for (Norm norm : {Norm::window, Norm::stack, Norm::levels}) {
        SCOPED_TRACE(RoviroModelContext::rawValue(norm));
        const auto input = RoviroModelContext{0, 0, norm}.input({window});
        ASSERT_EQ(input.size(), norm == Norm::levels ? 161U : 160U);
        EXPECT_EQ(std::vector<float>(input.begin(), input.begin() + 160), expected);
        if (norm == Norm::levels) {
            EXPECT_EQ(input[160], 0.0F);
        }
    }
}

TEST(RoviroModelContext, LevelsCarryRelativeLoudnessAndSumToZero) {
    const RoviroModelContext context{2, 1, Norm::levels};
    const std::vector<LogMels> equal(4, varied(1.0));
    const auto flat = context.input(equal);
    ASSERT_EQ(flat.size(), 644U);
    for (std::size_t i = 640; i < 644; ++i) {
        EXPECT_EQ(flat[i], 0.0F) << i;
    }
    const std::vector<LogMels> mixed{varied(1.0), varied(9.5), varied(-2.0), varied(4.25)};
    const auto input = context.input(mixed);
    ASSERT_EQ(input.size(), 644U);
    EXPECT_NEAR(input[640] + input[641] + input[642] + input[643], 0.0F, 1e-6F);
    EXPECT_NEAR(input[641] - input[640], 8.5F / 5.0F, 1e-5F);
}

TEST(RoviroModelContext, StackKeepsASilentWindowBelowWhileWindowCentresIt) {
    const std::vector<LogMels> windows{varied(20.0), LogMels(160, 0.0), varied(22.0)};
    const auto stacked = RoviroModelContext{1, 1, Norm::stack}.input(windows);
    const auto separate = RoviroModelContext{1, 1, Norm::window}.input(windows);
    ASSERT_EQ(stacked.size(), 480U);
    ASSERT_EQ(separate.size(), 480U);
    const float loudestSilent = *std::max_element(stacked.begin() + 160, stacked.begin() + 320);
    const float quietestLoud = std::min(*std::min_element(stacked.begin(), stacked.begin() + 160),
                                        *std::min_element(stacked.begin() + 320, stacked.end()));
    EXPECT_LT(loudestSilent, quietestLoud - 1.0F);
    EXPECT_EQ(std::vector<float>(separate.begin() + 160, separate.begin() + 320), std::vector<float>(160, 0.0F));
}

TEST(RoviroModelContext, ListsThatDoNotFitGiveNothing) {
    const RoviroModelContext context{2, 1, Norm::window};
    LogMels short159(159, 1.0);
    const std::vector<std::vector<LogMels>> cases{
        {varied(0), varied(1), varied(2)},                        // n − 1
        {varied(0), varied(1), varied(2), varied(3), varied(4)},  // n + 1
        {varied(0), short159, varied(2), varied(3)},              // a window of 159 values
        {varied(0), {}, varied(2), varied(3)},                    // an unusable window
        {},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(context.input(cases[i]).empty()) << "case " << i;
    }
}

}  // namespace
}  // namespace roviro_model_context_tests
}  // namespace burlix
