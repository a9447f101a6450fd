#pragma once
// Checks shared by the resampler tests: a stream cut into blocks must give the output of the
// whole stream at once.
#include <algorithm>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace burlix::test {

// Feeds `signal` to the resampler in blocks of `blockSize` (the last one shorter) and expects the
// concatenated output to equal `expected` within `tolerance`.
template <typename Resampler>
void expectBlockwiseOutput(Resampler& resampler, std::span<const float> signal, std::size_t blockSize,
                           const std::vector<float>& expected, float tolerance) {
    std::vector<float> output;
    for (std::size_t start = 0; start < signal.size(); start += blockSize) {
        const auto count = std::min(blockSize, signal.size() - start);
        const auto part = resampler.process(signal.subspan(start, count));
        output.insert(output.end(), part.begin(), part.end());
    }
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        ASSERT_NEAR(output[i], expected[i], tolerance) << "sample " << i;
    }
}

}  // namespace burlix::test
