#include "BurlixCore/runtime/LinearResampler.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/BurlixCore/runtime/ResamplerTestSupport.h"

namespace burlix {
namespace linear_resampler_tests {
namespace {

using Blocks = std::vector<std::vector<float>>;

// Feeds the blocks in turn and returns each block's output.
Blocks feed(LinearResampler& resampler, const Blocks& blocks) {
    Blocks outputs;
    for (const auto& block : blocks) {
        outputs.push_back(resampler.process(block));
    }
    return outputs;
}

std::vector<float> testSignal(std::size_t count) {
    std::vector<float> signal(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        signal[i] = static_cast<float>(0.6 * std::sin(0.013 * t) + 0.3 * std::sin(0.41 * t + 1.0));
    }
    return signal;
}

TEST(LinearResampler, BlockByBlockOutputsFollowTheReadPosition) {
    struct Case {
        const char* name;
        double inputRate;
        double outputRate;
        Blocks input;
        Blocks expected;
    };
    const Case cases[] = {
        // Every second sample; an output waits for its right neighbour before it is produced.
        {"halving", 32000, 16000, {{1, 2, 3, 4}, {5, 6}, {7}, {8}}, {{1, 3}, {5}, {}, {7}}},
        {"doubling", 8000, 16000, {{0, 10}, {30}}, {{0, 5}, {10, 20}}},
        // Positions 0, 1.5, 3, 4.5: the fractional part carries across blocks.
        {"three to two", 3, 2, {{0, 10, 20, 30}, {40}, {50, 60}}, {{0, 15}, {30}, {45}}},
        // A lone first sample is remembered and starts the stream.
        {"one-sample first block", 32000, 16000, {{1}, {2, 3}, {4}}, {{}, {1}, {3}}},
        {"empty blocks change nothing", 32000, 16000, {{}, {1, 2, 3}, {}, {4, 5}}, {{}, {1}, {}, {3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinearResampler resampler(c.inputRate, c.outputRate);
        EXPECT_EQ(feed(resampler, c.input), c.expected);
    }
}

TEST(LinearResampler, NearlyEqualRatesPassBlocksThroughWithoutState) {
    for (double outputRate : {16000.0, 16000.4, 15999.6}) {
        SCOPED_TRACE(outputRate);
        LinearResampler resampler(16000, outputRate);
        const std::vector<float> block{0.25F, -1.0F, 0.5F};
        EXPECT_EQ(resampler.process(block), block);
        EXPECT_EQ(resampler.process(std::vector<float>{7.0F}), std::vector<float>{7.0F});
        EXPECT_FALSE(resampler.previousSample().has_value());
        EXPECT_EQ(resampler.position(), 0.0);
    }
}

TEST(LinearResampler, AnyBlockSizeGivesTheWholeStreamsOutput) {
    const std::vector<float> signal = testSignal(20000);
    for (const auto& [inputRate, outputRate] : {std::pair{48000.0, 16000.0}, std::pair{44100.0, 16000.0},
                                                std::pair{16000.0, 44100.0}, std::pair{48000.0, 44100.0}}) {
        LinearResampler whole(inputRate, outputRate);
        const std::vector<float> expected = whole.process(signal);
        for (std::size_t blockSize : {1U, 7U, 480U, 4096U}) {
            SCOPED_TRACE(testing::Message() << inputRate << " -> " << outputRate << ", blocks of " << blockSize);
            LinearResampler resampler(inputRate, outputRate);
            test::expectBlockwiseOutput(resampler, signal, blockSize, expected, 1e-4F);
        }
    }
}

TEST(LinearResampler, OutputCountFollowsTheRateRatio) {
    LinearResampler resampler(48000, 16000);
    const auto output = resampler.process(testSignal(48000));
    // Output m lies at input position 3m; the last one needs its right neighbour.
    EXPECT_EQ(output.size(), 16000U);
}

TEST(LinearResampler, ResetStartsAFreshStream) {
    const Blocks input{{0.5F, 0.25F, -0.75F}, {0.1F}, {0.9F, -0.2F}};
    LinearResampler fresh(44100, 16000);
    const Blocks expected = feed(fresh, input);

    LinearResampler used(44100, 16000);
    feed(used, {{1, 2, 3, 4, 5}, {6}});
    used.reset();
    EXPECT_FALSE(used.previousSample().has_value());
    EXPECT_EQ(used.position(), 0.0);
    EXPECT_EQ(feed(used, input), expected);
}

TEST(LinearResampler, RatesOutsideTheContractGiveNothingInsteadOfLoopingForever) {
    for (const auto& [inputRate, outputRate] :
         {std::pair{0.0, 16000.0}, std::pair{16000.0, 0.0}, std::pair{-48000.0, 16000.0},
          std::pair{16000.0, std::numeric_limits<double>::infinity()}, std::pair{std::nan(""), 16000.0}}) {
        SCOPED_TRACE(testing::Message() << inputRate << " -> " << outputRate);
        LinearResampler resampler(inputRate, outputRate);
        EXPECT_TRUE(resampler.process(std::vector<float>{1, 2, 3}).empty());
    }
}

}  // namespace
}  // namespace linear_resampler_tests
}  // namespace burlix
