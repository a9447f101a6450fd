#include "BurlixCore/runtime/NativeRoviroResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Dsp.h"

namespace burlix {

namespace {

constexpr double maximumCutoffHz = 7200.0;
constexpr double cutoffShareOfOutputRate = 0.45;

}  // namespace

NativeRoviroResampler::NativeRoviroResampler(double inputRate, double outputRate)
    : linearResampler_(inputRate, outputRate) {
    if (inputRate > outputRate) {
        const double cutoff = std::min(cutoffShareOfOutputRate * outputRate, maximumCutoffHz) / inputRate;
        lowPassTaps_ = makeLowPassTaps(cutoff);
        filterHistory_.assign(historyCount, 0.0F);
    }
}

std::vector<float> NativeRoviroResampler::makeLowPassTaps(double normalizedCutoff) {
    constexpr int centre = tapCount / 2;
    constexpr double epsilon = 2.220446049250313e-16;
    std::vector<double> taps(tapCount);
    double sum = 0.0;
    for (int i = 0; i < tapCount; ++i) {
        const double m = static_cast<double>(i - centre);
        const double ideal = std::abs(m) < epsilon
                                 ? 2.0 * normalizedCutoff
                                 : std::sin(2.0 * std::numbers::pi * normalizedCutoff * m) / (std::numbers::pi * m);
        const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (tapCount - 1));
        taps[static_cast<std::size_t>(i)] = window * ideal;
        sum += taps[static_cast<std::size_t>(i)];
    }
    std::vector<float> result(tapCount);
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<float>(taps[i] / sum);
    }
    return result;
}

std::vector<float> NativeRoviroResampler::process(std::span<const float> block) {
    if (block.empty()) {
        return {};
    }
    if (lowPassTaps_.empty()) {
        return linearResampler_.process(block);
    }
    scratch_.assign(filterHistory_.begin(), filterHistory_.end());
    scratch_.insert(scratch_.end(), block.begin(), block.end());
    std::vector<float> filtered(block.size());
    Dsp::slidingDotProduct(scratch_, lowPassTaps_, filtered);
    filterHistory_.assign(scratch_.end() - historyCount, scratch_.end());
    return linearResampler_.process(filtered);
}

void NativeRoviroResampler::reset() {
    linearResampler_.reset();
    if (!lowPassTaps_.empty()) {
        filterHistory_.assign(historyCount, 0.0F);
    }
}

}  // namespace burlix
