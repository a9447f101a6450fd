#include "Platform/Dsp.h"

#include <cmath>
#include <numbers>

#include <eigen3/Eigen/Core>

namespace burlix::Dsp {

namespace {

bool isPowerOfTwo(std::size_t value) {
    return value >= 2 && (value & (value - 1)) == 0;
}

}  // namespace

std::optional<ForwardDft> ForwardDft::create(std::size_t length) {
    if (!isPowerOfTwo(length)) {
        return std::nullopt;
    }
    return ForwardDft(length);
}

ForwardDft::ForwardDft(std::size_t length)
    : length_(length), bitReversed_(length), cosines_(length / 2), sines_(length / 2) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < length) {
        ++bits;
    }
    for (std::size_t n = 0; n < length; ++n) {
        std::size_t reversed = 0;
        for (std::size_t bit = 0; bit < bits; ++bit) {
            if ((n >> bit) & 1U) {
                reversed |= std::size_t{1} << (bits - 1 - bit);
            }
        }
        bitReversed_[n] = reversed;
    }
    for (std::size_t k = 0; k < length / 2; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length);
        cosines_[k] = static_cast<float>(std::cos(angle));
        sines_[k] = static_cast<float>(std::sin(angle));
    }
}

bool ForwardDft::execute(std::span<const float> realIn, std::span<const float> imaginaryIn,
                         std::span<float> realOut, std::span<float> imaginaryOut) const {
    if (realIn.size() != length_ || imaginaryIn.size() != length_ || realOut.size() != length_ ||
        imaginaryOut.size() != length_) {
        return false;
    }
    for (std::size_t n = 0; n < length_; ++n) {
        realOut[bitReversed_[n]] = realIn[n];
        imaginaryOut[bitReversed_[n]] = imaginaryIn[n];
    }
    // Iterative decimation in time: butterflies of span 2, 4, … N, in place.
    for (std::size_t span = 2; span <= length_; span *= 2) {
        const std::size_t half = span / 2;
        const std::size_t twiddleStride = length_ / span;
        for (std::size_t start = 0; start < length_; start += span) {
            for (std::size_t j = 0; j < half; ++j) {
                const float c = cosines_[j * twiddleStride];
                const float s = sines_[j * twiddleStride];
                const std::size_t top = start + j;
                const std::size_t bottom = top + half;
                // (c − i·s) · bottom
                const float tr = c * realOut[bottom] + s * imaginaryOut[bottom];
                const float ti = c * imaginaryOut[bottom] - s * realOut[bottom];
                realOut[bottom] = realOut[top] - tr;
                imaginaryOut[bottom] = imaginaryOut[top] - ti;
                realOut[top] += tr;
                imaginaryOut[top] += ti;
            }
        }
    }
    return true;
}

bool slidingDotProduct(std::span<const float> signal, std::span<const float> filter,
                       std::span<float> out) {
    if (out.empty()) {
        return true;
    }
    if (filter.empty() || signal.size() < out.size() + filter.size() - 1) {
        return false;
    }
    const std::size_t taps = filter.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float* window = signal.data() + i;
        float sum = 0.0F;
        for (std::size_t p = 0; p < taps; ++p) {
            sum += window[p] * filter[p];
        }
        out[i] = sum;
    }
    return true;
}

bool multiplyAdd(std::span<const float> matrix, std::size_t rows, std::size_t columns,
                 std::span<const float> x, std::span<float> y) {
    if (rows == 0) {
        return true;
    }
    if (columns != 0 && rows > matrix.size() / columns) {
        return false;
    }
    if (matrix.size() < rows * columns || x.size() < columns || y.size() < rows) {
        return false;
    }
    if (columns == 0) {
        return true;
    }
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> m(matrix.data(), static_cast<Eigen::Index>(rows),
                                       static_cast<Eigen::Index>(columns));
    const Eigen::Map<const Eigen::VectorXf> input(x.data(), static_cast<Eigen::Index>(columns));
    Eigen::Map<Eigen::VectorXf> output(y.data(), static_cast<Eigen::Index>(rows));
    output.noalias() += m * input;
    return true;
}

}  // namespace burlix::Dsp
