#include "tools/models/RoomAcoustics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Dsp.h"
#include "tools/models/Filters.h"

namespace burlix::tools {

namespace {

constexpr double kRate = 16000.0;
constexpr std::size_t kTiltTaps = 255;  // odd: a whole-sample delay that is taken out

// Direct convolution is quicker than three transforms for a short kernel.
constexpr std::size_t kDirectLimit = 64;

std::size_t powerOfTwoAtLeast(std::size_t count) {
    std::size_t size = 2;
    while (size < count) {
        size *= 2;
    }
    return size;
}

}  // namespace

std::vector<float> tilted(std::span<const float> samples, double dbPerOctave) {
    if (samples.empty() || dbPerOctave == 0) {
        return {samples.begin(), samples.end()};
    }
    // The wanted gain on a fine frequency grid, through a windowed inverse cosine transform into a
    // symmetric (linear-phase) kernel.
    const double exponent = dbPerOctave / (20.0 * std::log10(2.0));
    const auto gainAt = [&](double hz) { return std::pow(std::clamp(hz, 100.0, 7000.0) / 1000.0, exponent); };
    constexpr std::size_t bins = 512;
    std::vector<double> gains(bins + 1);
    for (std::size_t k = 0; k <= bins; ++k) {
        gains[k] = gainAt(kRate / 2 * static_cast<double>(k) / bins);
    }
    const std::size_t half = kTiltTaps / 2;
    std::vector<float> kernel(kTiltTaps);
    for (std::size_t n = 0; n < kTiltTaps; ++n) {
        const double offset = static_cast<double>(n) - static_cast<double>(half);
        double sum = 0;
        for (std::size_t k = 0; k <= bins; ++k) {
            const double weight = (k == 0 || k == bins) ? 0.5 : 1.0;
            sum += weight * gains[k] * std::cos(std::numbers::pi * static_cast<double>(k) * offset / bins);
        }
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / (kTiltTaps - 1));
        kernel[n] = static_cast<float>(sum / bins * window);
    }
    std::vector<float> full = convolved(samples, kernel);
    return {full.begin() + static_cast<std::ptrdiff_t>(half),
            full.begin() + static_cast<std::ptrdiff_t>(half + samples.size())};
}

std::vector<float> roomImpulse(double rt60Seconds, double directToReverberantDb, SeededRandom& random) {
    const auto length = static_cast<std::size_t>(std::min(1.2 * rt60Seconds, 1.0) * kRate);
    std::vector<double> tail(std::max<std::size_t>(length, 64), 0.0);
    // Early reflections from nearby walls, the desk and the ceiling.
    const std::size_t reflections = 4 + random.index(8);
    for (std::size_t r = 0; r < reflections; ++r) {
        const auto at = static_cast<std::size_t>(random.uniform(0.0008, 0.025) * kRate);
        if (at < tail.size()) {
            tail[at] += (random.chance(0.5) ? 1.0 : -1.0) * random.uniform(0.2, 0.8) *
                        std::exp(-6.9 * static_cast<double>(at) / kRate / rt60Seconds);
        }
    }
    // A diffuse tail in two bands, the high one dying sooner (air and soft furnishings).
    const double highShare = random.uniform(0.4, 0.9);
    std::vector<double> low(tail.size()), high(tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        low[i] = random.normal();
        high[i] = random.normal();
    }
    const double split = random.uniform(800, 2500);
    low = filtered(std::move(low), {Biquad::lowPass(split, 0.707, kRate)});
    high = filtered(std::move(high), {Biquad::highPass(split, 0.707, kRate)});
    const double highRt = rt60Seconds * random.uniform(0.4, 0.85);
    const double onset = random.uniform(0.003, 0.02);
    for (std::size_t i = 1; i < tail.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double fadeIn = std::min(1.0, t / onset);
        tail[i] += 0.3 * fadeIn * (low[i] * std::exp(-6.9 * t / rt60Seconds) +
                                   highShare * high[i] * std::exp(-6.9 * t / highRt));
    }
    tail[0] = 0;
    double reverberant = 0;
    for (double value : tail) {
        reverberant += value * value;
    }
    const double scale = reverberant > 0 ? std::sqrt(std::pow(10.0, -directToReverberantDb / 10.0) / reverberant) : 0.0;
    std::vector<float> impulse(tail.size());
    impulse[0] = 1.0F;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        impulse[i] = static_cast<float>(tail[i] * scale);
    }
    return impulse;
}

std::vector<float> convolved(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty()) {
        return {};
    }
    const std::size_t count = a.size() + b.size() - 1;
    std::vector<float> out(count, 0.0F);
    if (std::min(a.size(), b.size()) <= kDirectLimit) {
        const auto shorter = a.size() <= b.size() ? a : b;
        const auto longer = a.size() <= b.size() ? b : a;
        for (std::size_t j = 0; j < shorter.size(); ++j) {
            const float weight = shorter[j];
            for (std::size_t i = 0; i < longer.size(); ++i) {
                out[i + j] += weight * longer[i];
            }
        }
        return out;
    }
    const std::size_t size = powerOfTwoAtLeast(count);
    const auto dft = Dsp::ForwardDft::create(size);
    std::vector<float> zeros(size, 0.0F), ar(size, 0.0F), br(size, 0.0F);
    std::copy(a.begin(), a.end(), ar.begin());
    std::copy(b.begin(), b.end(), br.begin());
    std::vector<float> aRe(size), aIm(size), bRe(size), bIm(size);
    dft->execute(ar, zeros, aRe, aIm);
    dft->execute(br, zeros, bRe, bIm);
    // The product's conjugate, transformed forward again, is the inverse transform's conjugate.
    for (std::size_t k = 0; k < size; ++k) {
        const float re = aRe[k] * bRe[k] - aIm[k] * bIm[k];
        const float im = aRe[k] * bIm[k] + aIm[k] * bRe[k];
        ar[k] = re;
        br[k] = -im;
    }
    dft->execute(ar, br, aRe, aIm);
    const float scale = 1.0F / static_cast<float>(size);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = aRe[i] * scale;
    }
    return out;
}

MicrophoneResponse MicrophoneResponse::draw(SeededRandom& random) {
    MicrophoneResponse response;
    response.lowCutHz = random.logUniform(40, 250);
    response.rollOffHz = random.chance(0.75) ? random.uniform(3500, 7800) : 0.0;
    if (random.chance(0.4)) {
        response.presenceHz = random.uniform(2000, 6000);
        response.presenceDb = random.uniform(-4, 6);
    }
    return response;
}

void MicrophoneResponse::apply(std::vector<float>& samples) const {
    Biquad::highPass(lowCutHz, 0.707, kRate).run(samples);
    if (rollOffHz > 0) {
        Biquad::lowPass(rollOffHz, 0.707, kRate).run(samples);
    }
    if (presenceHz > 0) {
        Biquad::peak(presenceHz, 1.2, presenceDb, kRate).run(samples);
    }
}

}  // namespace burlix::tools
