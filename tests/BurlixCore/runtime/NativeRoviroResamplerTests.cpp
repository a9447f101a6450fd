#include "BurlixCore/runtime/NativeRoviroResampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/runtime/LinearResampler.h"
#include "tests/BurlixCore/runtime/ResamplerTestSupport.h"

namespace burlix {
namespace native_roviro_resampler_tests {
namespace {

std::vector<float> testSignal(std::size_t count) {
    std::vector<float> signal(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        signal[i] = static_cast<float>(0.5 * std::sin(0.02 * t) + 0.4 * std::sin(2.7 * t));
    }
    return signal;
}

TEST(NativeRoviroResampler, TapsAreASymmetricUnityGainLowPass) {
    NativeRoviroResampler resampler(48000, 16000);
    const auto& taps = resampler.lowPassTaps();
    ASSERT_EQ(taps.size(), 47U);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
    EXPECT_EQ(std::max_element(taps.begin(), taps.end()) - taps.begin(), 23);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        EXPECT_NEAR(taps[i], taps[46 - i], 1e-7F) << "tap " << i;
    }
    // Cutoff 7200 Hz at 48 kHz is 0.15 cycles per sample: the centre is 2c, windowed by 1, over the sum.
    const auto reference = NativeRoviroResampler::makeLowPassTaps(0.15);
    EXPECT_EQ(taps, reference);
    EXPECT_EQ(resampler.filterHistory(), std::vector<float>(46, 0.0F));
}

TEST(NativeRoviroResampler, FiltersOnlyWhenTheRateIsLowered) {
    struct Case {
        double inputRate;
        double outputRate;
        bool filters;
    };
    const Case cases[] = {{48000, 16000, true}, {16000.3, 16000, true}, {16000, 16000, false},
                          {8000, 16000, false}, {44100, 44100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputRate << " -> " << c.outputRate);
        NativeRoviroResampler resampler(c.inputRate, c.outputRate);
        EXPECT_EQ(resampler.lowPassTaps().size(), c.filters ? 47U : 0U);
        EXPECT_EQ(resampler.filterHistory().size(), c.filters ? 46U : 0U);
    }
}

TEST(NativeRoviroResampler, WithoutTapsItIsTheLinearResampler) {
    const auto signal = testSignal(1000);
    for (const auto& [inputRate, outputRate] : {std::pair{16000.0, 16000.0}, std::pair{8000.0, 16000.0}}) {
        NativeRoviroResampler native(inputRate, outputRate);
        LinearResampler linear(inputRate, outputRate);
        EXPECT_EQ(native.process(signal), linear.process(signal));
    }
}

TEST(NativeRoviroResampler, AFractionOfAHertzAboveStillFiltersWithTheDelayOfHalfTheFilter) {
    // The linear step passes blocks through, so the output is the filter's impulse response.
    NativeRoviroResampler resampler(16000.3, 16000);
    std::vector<float> impulse(100, 0.0F);
    impulse[0] = 1.0F;
    const auto output = resampler.process(impulse);
    ASSERT_EQ(output.size(), impulse.size());
    const auto& taps = resampler.lowPassTaps();
    EXPECT_EQ(std::max_element(output.begin(), output.end()) - output.begin(), 23);
    for (std::size_t i = 0; i < output.size(); ++i) {
        const float expected = i < 47 ? taps[46 - i] : 0.0F;
        EXPECT_EQ(output[i], expected) << "sample " << i;
    }
}

TEST(NativeRoviroResampler, ConstantInputSettlesOnceTheHistoryIsFull) {
    NativeRoviroResampler resampler(48000, 16000);
    const float v = 0.37F;
    const auto output = resampler.process(std::vector<float>(4800, v));
    ASSERT_EQ(output.size(), 1600U);
    // Output m reads filtered sample 3m; filtered samples from index 46 on see no history zeros.
    EXPECT_LT(std::abs(output[0]), 0.01F);
    for (std::size_t m = 16; m < output.size(); ++m) {
        ASSERT_NEAR(output[m], v, 1e-6F) << "sample " << m;
    }
    // A sinusoid far above the cutoff is removed.
    NativeRoviroResampler highs(48000, 16000);
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * 12000.0 * static_cast<double>(i) / 48000.0));
    }
    const auto filtered = highs.process(tone);
    for (std::size_t m = 16; m < filtered.size(); ++m) {
        ASSERT_LT(std::abs(filtered[m]), 0.01F) << "sample " << m;
    }
}

TEST(NativeRoviroResampler, AnyBlockSizeAndResetGiveTheWholeStreamsOutput) {
    const auto signal = testSignal(12000);
    NativeRoviroResampler whole(48000, 16000);
    const auto expected = whole.process(signal);
    for (std::size_t blockSize : {1U, 7U, 480U, 4096U}) {
        SCOPED_TRACE(blockSize);
        NativeRoviroResampler resampler(48000, 16000);
        resampler.process(testSignal(333));  // forgotten by the reset
        resampler.reset();
        EXPECT_EQ(resampler.filterHistory(), std::vector<float>(46, 0.0F));
        test::expectBlockwiseOutput(resampler, signal, blockSize, expected, 1e-5F);
    }
}

}  // namespace
}  // namespace native_roviro_resampler_tests
}  // namespace burlix
