#include "Burlix/clips/MicSiblingAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Platform/Dsp.h"

namespace burlix::MicSiblingAlignment {

namespace {

// Below this many multiplications the coarse correlation is a plain loop; above it, a product of
// transforms (the same sums, in another order).
constexpr std::size_t directCorrelationLimit = 1u << 22;
constexpr float matchThreshold = 0.3f;
constexpr std::size_t minimumTemplate = 64;

// c[k] = Σ signal[k + i] × filter[i] for k in 0 … signal − filter, by transforms of a power of
// two at least signal + filter − 1 long: correlation is the inverse of S × conj(F), and the
// inverse is the forward transform of the conjugate, conjugated and scaled.
std::vector<float> correlateByTransform(std::span<const float> signal, std::span<const float> filter) {
    std::size_t length = 2;
    while (length < signal.size() + filter.size()) length *= 2;
    const auto dft = Dsp::ForwardDft::create(length);
    std::vector<float> zeros(length, 0.0f);
    std::vector<float> input(length, 0.0f);
    std::vector<float> sRe(length), sIm(length), fRe(length), fIm(length);
    std::copy(signal.begin(), signal.end(), input.begin());
    dft->execute(input, zeros, sRe, sIm);
    std::fill(input.begin(), input.end(), 0.0f);
    std::copy(filter.begin(), filter.end(), input.begin());
    dft->execute(input, zeros, fRe, fIm);
    // P = S × conj(F); forward-transform conj(P).
    std::vector<float> pRe(length), pIm(length);
    for (std::size_t k = 0; k < length; ++k) {
        pRe[k] = sRe[k] * fRe[k] + sIm[k] * fIm[k];
        pIm[k] = -(sIm[k] * fRe[k] - sRe[k] * fIm[k]);
    }
    dft->execute(pRe, pIm, sRe, sIm);
    std::vector<float> out(signal.size() - filter.size() + 1);
    const float scale = 1.0f / static_cast<float>(length);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = sRe[k] * scale;
    return out;
}

std::vector<float> correlate(std::span<const float> signal, std::span<const float> filter) {
    const std::size_t lags = signal.size() - filter.size() + 1;
    if (lags * filter.size() > directCorrelationLimit) return correlateByTransform(signal, filter);
    std::vector<float> out(lags);
    Dsp::slidingDotProduct(signal, filter, out);
    return out;
}

double dot(std::span<const float> a, std::span<const float> b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * double(b[i]);
    return sum;
}

}  // namespace

std::vector<float> decimate(std::span<const float> samples) {
    std::vector<float> out;
    if (samples.size() < 4) return out;
    out.reserve(samples.size() / 4);
    for (std::size_t j = 0; j + 4 <= samples.size(); j += 4) {
        out.push_back((samples[j] + samples[j + 1] + samples[j + 2] + samples[j + 3]) * 0.25f);
    }
    return out;
}

Result align(std::span<const float> primary, std::span<const float> sibling, std::int64_t margin, double sampleRate) {
    const Result clock{margin, 0.0f, false};
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return clock;
    const auto second = static_cast<std::size_t>(std::min(sampleRate, 1e9));
    const std::span<const float> pattern = primary.first(std::min(primary.size(), second));
    const std::size_t n = pattern.size();
    if (margin <= 0 || n < minimumTemplate) return clock;
    const std::int64_t maxLag = std::min(static_cast<std::int64_t>(sibling.size()) - static_cast<std::int64_t>(n), 2 * margin);
    if (maxLag < 0) return clock;

    const std::vector<float> coarsePattern = decimate(pattern);
    const std::vector<float> coarseSibling = decimate(sibling.first(n + static_cast<std::size_t>(maxLag)));
    if (coarseSibling.size() < coarsePattern.size() || coarsePattern.empty()) return clock;
    const std::vector<float> coarse = correlate(coarseSibling, coarsePattern);
    std::int64_t peak = 0;
    float peakMagnitude = -1;
    for (std::size_t k = 0; k < coarse.size(); ++k) {
        if (std::fabs(coarse[k]) > peakMagnitude) {
            peakMagnitude = std::fabs(coarse[k]);
            peak = static_cast<std::int64_t>(k);
        }
    }

    std::int64_t best = margin;
    double bestValue = 0;
    for (std::int64_t lag = std::max<std::int64_t>(0, 4 * peak - 8); lag <= std::min(4 * peak + 8, maxLag); ++lag) {
        const double value = dot(sibling.subspan(static_cast<std::size_t>(lag), n), pattern);
        if (std::fabs(value) > std::fabs(bestValue)) {
            best = lag;
            bestValue = value;
        }
    }

    // No lag correlates at all: the clock's answer (the margin may even lie past the sibling).
    if (bestValue == 0) return clock;
    const double patternEnergy = dot(pattern, pattern);
    const std::span<const float> matched = sibling.subspan(static_cast<std::size_t>(best), n);
    const double siblingEnergy = dot(matched, matched);
    if (!(patternEnergy > 0) || !(siblingEnergy > 0)) return clock;
    const auto correlation = static_cast<float>(bestValue / std::sqrt(patternEnergy * siblingEnergy));
    if (std::fabs(correlation) >= matchThreshold) return {best, correlation, true};
    return {margin, correlation, false};
}

}  // namespace burlix::MicSiblingAlignment
