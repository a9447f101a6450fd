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

CallChannel CallChannel::draw(SeededRandom& random) {
    CallChannel channel;
    const double band = random.unit();
    channel.band = band < 0.2 ? Band::narrowband : band < 0.4 ? Band::wideband : Band::full;
    channel.automaticGain = random.chance(0.35);
    channel.targetDb = random.uniform(-30, -15);
    channel.maxGainDb = random.uniform(10, 30);
    channel.attackSeconds = random.logUniform(0.003, 0.03);
    channel.releaseSeconds = random.logUniform(0.15, 1.0);
    channel.gate = random.chance(0.25);
    channel.gateAboveBedDb = random.uniform(6, 15);
    channel.gateFloorDb = -random.uniform(15, 40);
    channel.gateHoldSeconds = random.uniform(0.05, 0.15);
    channel.gateReleaseSeconds = random.uniform(0.05, 0.2);
    return channel;
}

void CallChannel::applyBand(std::vector<float>& samples) const {
    // Four sections each side: the codec's filters are steep, nothing passes the band edge.
    const auto steep = [&](double lowHz, double highHz) {
        for (int section = 0; section < 4; ++section) {
            Biquad::highPass(lowHz, 0.707, kRate).run(samples);
            Biquad::lowPass(highHz, 0.707, kRate).run(samples);
        }
    };
    if (band == Band::narrowband) {
        steep(300, 3400);
    } else if (band == Band::wideband) {
        steep(80, 7000);
    }
}

std::vector<float> CallChannel::gains(std::span<const float> heard) const {
    // Levels of 5 ms blocks; gains move block by block and are interpolated between blocks.
    constexpr std::size_t block = 80;
    constexpr double blockSeconds = static_cast<double>(block) / kRate;
    const std::size_t blocks = (heard.size() + block - 1) / block;
    std::vector<double> levelDb(blocks, -120.0);
    for (std::size_t b = 0; b < blocks; ++b) {
        double sum = 0;
        const std::size_t end = std::min(heard.size(), (b + 1) * block);
        for (std::size_t i = b * block; i < end; ++i) sum += static_cast<double>(heard[i]) * heard[i];
        levelDb[b] = 10 * std::log10(sum / static_cast<double>(end - b * block) + 1e-12);
    }
    std::vector<double> gainDb(blocks, 0.0);
    if (automaticGain) {
        // A peak follower: it rises within the attack time and falls within the release time.
        const double rise = 1 - std::exp(-blockSeconds / attackSeconds);
        const double fall = 1 - std::exp(-blockSeconds / releaseSeconds);
        double followed = levelDb.empty() ? -120.0 : levelDb[0];
        for (std::size_t b = 0; b < blocks; ++b) {
            followed += (levelDb[b] > followed ? rise : fall) * (levelDb[b] - followed);
            gainDb[b] = std::clamp(targetDb - followed, -30.0, maxGainDb);
        }
    }
    if (gate) {
        // The bed is the quietest fifth of the blocks; the gate opens within a block of the level
        // crossing its threshold, holds, then closes gradually.
        std::vector<double> sorted = levelDb;
        std::sort(sorted.begin(), sorted.end());
        const double threshold = (sorted.empty() ? -120.0 : sorted[sorted.size() / 5]) + gateAboveBedDb;
        const auto holdBlocks = static_cast<std::size_t>(gateHoldSeconds / blockSeconds);
        const double closeStep = -gateFloorDb * blockSeconds / gateReleaseSeconds;
        double attenuationDb = gateFloorDb;
        std::size_t held = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (levelDb[b] > threshold) {
                attenuationDb = std::min(0.0, attenuationDb + 20.0);  // opens over a block or two
                held = holdBlocks;
            } else if (held > 0) {
                --held;
            } else {
                attenuationDb = std::max(gateFloorDb, attenuationDb - closeStep);
            }
            gainDb[b] += attenuationDb;
        }
    }
    std::vector<float> result(heard.size(), 1.0F);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        // Interpolated between the centres of blocks.
        const double at = (static_cast<double>(i) + 0.5) / block - 0.5;
        const auto b0 = static_cast<std::size_t>(std::clamp(std::floor(at), 0.0, static_cast<double>(blocks - 1)));
        const std::size_t b1 = std::min(b0 + 1, blocks - 1);
        const double t = std::clamp(at - static_cast<double>(b0), 0.0, 1.0);
        result[i] = static_cast<float>(std::pow(10.0, ((1 - t) * gainDb[b0] + t * gainDb[b1]) / 20.0));
    }
    return result;
}

}  // namespace burlix::tools
