#include "BurlixCore/runtime/LinearResampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace burlix {

LinearResampler::LinearResampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), step_(inputRate / outputRate) {}

std::vector<float> LinearResampler::process(std::span<const float> block) {
    if (block.empty()) {
        return {};
    }
    if (std::abs(inputRate_ - outputRate_) < 0.5) {
        return {block.begin(), block.end()};
    }
    // A zero, negative or non-finite step would never advance the read position.
    if (!(std::isfinite(step_) && step_ > 0.0)) {
        return {};
    }

    // The working sequence is the previous block's last sample followed by this block.
    const bool hasPrevious = previousSample_.has_value();
    const std::size_t n = block.size() + (hasPrevious ? 1 : 0);
    const auto sampleAt = [&](std::size_t index) -> float {
        if (hasPrevious) {
            return index == 0 ? *previousSample_ : block[index - 1];
        }
        return block[index];
    };
    if (n < 2) {
        previousSample_ = block.front();
        return {};
    }

    std::vector<float> output;
    const double expected = static_cast<double>(block.size()) * outputRate_ / inputRate_;
    if (expected < 1.0e9) {
        output.reserve(static_cast<std::size_t>(expected) + 2);
    }
    const double last = static_cast<double>(n - 1);
    double p = position_;
    while (p < last) {
        const auto i = static_cast<std::size_t>(p);
        const auto t = static_cast<float>(p - static_cast<double>(i));
        const float left = sampleAt(i);
        const float right = sampleAt(i + 1);
        output.push_back((right - left) * t + left);
        p += step_;
    }
    position_ = std::max(0.0, p - last);
    previousSample_ = sampleAt(n - 1);
    return output;
}

void LinearResampler::reset() {
    previousSample_.reset();
    position_ = 0.0;
}

}  // namespace burlix
