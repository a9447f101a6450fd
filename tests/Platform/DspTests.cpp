#include "Platform/Dsp.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace burlix {
namespace dsp_tests {
namespace {

// The transform written out by its definition, in double precision.
std::vector<std::complex<double>> referenceDft(const std::vector<float>& re, const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(t * k % n) / static_cast<double>(n);
            sum += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

struct DftCase {
    const char* name;
    std::size_t length;
    std::vector<float> (*real)(std::size_t);
    std::vector<float> (*imaginary)(std::size_t);
};

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0F); }
std::vector<float> impulseAtThree(std::size_t n) {
    std::vector<float> v(n, 0.0F);
    v[3 % n] = 1.0F;
    return v;
}
std::vector<float> cosineAtBinFive(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t t = 0; t < n; ++t) {
        v[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 5.0 * static_cast<double>(t) / static_cast<double>(n)));
    }
    return v;
}
std::vector<float> noise(std::size_t n) {
    std::mt19937 generator(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = uniform(generator) * 1.0e9F;  // the feature extractor feeds values of this order
    }
    return v;
}
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t t = 0; t < n; ++t) {
        v[t] = static_cast<float>(t) - 7.5F;
    }
    return v;
}

TEST(DspForwardDft, MatchesTheDefinitionUnscaled) {
    const DftCase cases[] = {
        {"two points", 2, ramp, zeros},
        {"impulse, 8 points", 8, impulseAtThree, zeros},
        {"complex ramp, 16 points", 16, ramp, impulseAtThree},
        {"cosine on a bin, 256 points", 256, cosineAtBinFive, zeros},
        {"large noise, 256 points", 256, noise, zeros},
        {"complex noise, 64 points", 64, noise, ramp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dft = Dsp::ForwardDft::create(c.length);
        ASSERT_TRUE(dft.has_value());
        const auto re = c.real(c.length);
        const auto im = c.imaginary(c.length);
        std::vector<float> outRe(c.length, -1.0F);
        std::vector<float> outIm(c.length, -1.0F);
        ASSERT_TRUE(dft->execute(re, im, outRe, outIm));
        const auto expected = referenceDft(re, im);
        double largest = 1.0;
        for (const auto& value : expected) {
            largest = std::max(largest, std::abs(value));
        }
        for (std::size_t k = 0; k < c.length; ++k) {
            EXPECT_NEAR(outRe[k], expected[k].real(), largest * 1e-5) << "bin " << k;
            EXPECT_NEAR(outIm[k], expected[k].imag(), largest * 1e-5) << "bin " << k;
        }
    }
}

TEST(DspForwardDft, CosineOnABinGivesHalfTheLengthThereAndInItsMirror) {
    const auto dft = Dsp::ForwardDft::create(256);
    ASSERT_TRUE(dft.has_value());
    const auto re = cosineAtBinFive(256);
    const auto im = zeros(256);
    std::vector<float> outRe(256);
    std::vector<float> outIm(256);
    ASSERT_TRUE(dft->execute(re, im, outRe, outIm));
    EXPECT_NEAR(outRe[5], 128.0F, 1e-3F);
    EXPECT_NEAR(outRe[251], 128.0F, 1e-3F);
    EXPECT_NEAR(std::hypot(outRe[6], outIm[6]), 0.0F, 1e-3F);
}

TEST(DspForwardDft, RefusesLengthsThatAreNotPowersOfTwoAndMismatchedBuffers) {
    for (std::size_t length : {0U, 1U, 3U, 255U, 257U}) {
        EXPECT_FALSE(Dsp::ForwardDft::create(length).has_value()) << length;
    }
    const auto dft = Dsp::ForwardDft::create(8);
    ASSERT_TRUE(dft.has_value());
    std::vector<float> eight(8, 1.0F);
    std::vector<float> seven(7, 1.0F);
    std::vector<float> out(8, 5.0F);
    std::vector<float> outIm(8, 5.0F);
    EXPECT_FALSE(dft->execute(seven, eight, out, outIm));
    EXPECT_FALSE(dft->execute(eight, eight, out, seven));
    EXPECT_EQ(out, std::vector<float>(8, 5.0F));
}

TEST(DspSlidingDotProduct, CorrelatesWithoutReversingTheFilter) {
    struct Case {
        const char* name;
        std::vector<float> signal;
        std::vector<float> filter;
        std::size_t outputs;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"single tap scales", {1, 2, 3}, {2}, 3, {2, 4, 6}},
        {"filter is not flipped", {1, 2, 3, 4}, {1, 0, 0}, 2, {1, 2}},
        {"last tap reads the newest sample", {1, 2, 3, 4}, {0, 0, 1}, 2, {3, 4}},
        {"sums every product", {1, 2, 3, 4, 5}, {1, 10, 100}, 3, {321, 432, 543}},
        {"no outputs", {1}, {1, 1}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.outputs, -1.0F);
        ASSERT_TRUE(Dsp::slidingDotProduct(c.signal, c.filter, out));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(DspSlidingDotProduct, RefusesASignalTooShortForTheOutput) {
    const std::vector<float> signal{1, 2, 3};
    const std::vector<float> filter{1, 1};
    std::vector<float> out(3, 7.0F);
    EXPECT_FALSE(Dsp::slidingDotProduct(signal, filter, out));
    EXPECT_EQ(out, std::vector<float>(3, 7.0F));
    EXPECT_FALSE(Dsp::slidingDotProduct(signal, {}, out));
}

TEST(DspMultiplyAdd, AddsTheRowMajorProductToThePresetOutput) {
    // 2 × 3 matrix [[1 2 3] [4 5 6]] times [1 0 −1] is [−2 −2]; the preset [10 20] is kept.
    const std::vector<float> matrix{1, 2, 3, 4, 5, 6};
    const std::vector<float> x{1, 0, -1};
    std::vector<float> y{10, 20, 99};
    ASSERT_TRUE(Dsp::multiplyAdd(matrix, 2, 3, x, y));
    EXPECT_EQ(y, (std::vector<float>{8, 18, 99}));  // the value past `rows` is untouched
}

TEST(DspMultiplyAdd, MatchesPlainLoopsOnAWideLayer) {
    const std::size_t rows = 64;
    const std::size_t columns = 160;
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    std::vector<float> matrix(rows * columns);
    std::vector<float> x(columns);
    for (auto& v : matrix) v = uniform(generator);
    for (auto& v : x) v = uniform(generator);
    std::vector<float> y(rows, 0.5F);
    ASSERT_TRUE(Dsp::multiplyAdd(matrix, rows, columns, x, y));
    for (std::size_t o = 0; o < rows; ++o) {
        double expected = 0.5;
        for (std::size_t i = 0; i < columns; ++i) {
            expected += static_cast<double>(matrix[o * columns + i]) * x[i];
        }
        EXPECT_NEAR(y[o], expected, 1e-4) << "row " << o;
    }
}

TEST(DspMultiplyAdd, RefusesSpansSmallerThanTheShape) {
    const std::vector<float> matrix(6, 1.0F);
    const std::vector<float> x(3, 1.0F);
    std::vector<float> y(2, 0.0F);
    EXPECT_FALSE(Dsp::multiplyAdd(matrix, 3, 3, x, y));                       // matrix too small
    EXPECT_FALSE(Dsp::multiplyAdd(matrix, 2, 3, std::span(x).first(2), y));  // x too short
    EXPECT_FALSE(Dsp::multiplyAdd(matrix, 2, 3, x, std::span(y).first(1)));  // y too short
    EXPECT_FALSE(Dsp::multiplyAdd(matrix, SIZE_MAX / 2, 4, x, y));            // rows × columns overflows
    EXPECT_EQ(y, std::vector<float>(2, 0.0F));
}

}  // namespace
}  // namespace dsp_tests
}  // namespace burlix
