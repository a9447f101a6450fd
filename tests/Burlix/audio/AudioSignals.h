#pragma once
// Signals for the template recognisers' tests, at 44.1 kHz: tones, band-limited noise and silence,
// made reproducibly in code.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace burlix::test {

constexpr double kRate = 44100.0;

inline std::size_t samplesFor(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Amplitude of a sine whose frame power is `dBFS` (mean square = A² / 2).
inline double sineAmplitude(double dBFS) { return std::sqrt(2.0 * std::pow(10.0, dBFS / 10.0)); }

inline std::vector<float> tone(double hz, double seconds, double dBFS) {
    std::vector<float> out(samplesFor(seconds));
    const double amplitude = sineAmplitude(dBFS);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    }
    return out;
}

// Noise whose energy lies between `lowHz` and `highHz` (a sum of many sines with random phases,
// so that the band edges are sharp), scaled to a mean square of `dBFS`.
inline std::vector<float> bandNoise(double lowHz, double highHz, double seconds, double dBFS, std::uint32_t seed = 7) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    const std::size_t count = samplesFor(seconds);
    std::vector<double> sum(count, 0.0);
    const double spacing = kRate / 4096.0;
    std::size_t partials = 0;
    for (double hz = lowHz; hz <= highHz; hz += spacing) {
        const double p = phase(engine);
        const double step = 2 * std::numbers::pi * hz / kRate;
        for (std::size_t i = 0; i < count; ++i) sum[i] += std::sin(step * static_cast<double>(i) + p);
        ++partials;
    }
    // Each partial has mean square 1/2.
    const double scale = std::sqrt(std::pow(10.0, dBFS / 10.0) / (0.5 * static_cast<double>(partials)));
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(sum[i] * scale);
    return out;
}

// White noise with a mean square of `dBFS`.
inline std::vector<float> whiteNoise(double seconds, double dBFS, std::uint32_t seed = 11) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, std::sqrt(std::pow(10.0, dBFS / 10.0)));
    std::vector<float> out(samplesFor(seconds));
    for (float& value : out) value = static_cast<float>(normal(engine));
    return out;
}

// `a` with `b` added from its start (as far as `a` reaches).
inline std::vector<float> mixed(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

// A lip pop as the template recogniser knows it: a short burst whose pitch rises from
// 450 × `pitch` Hz to 1,050 × `pitch` Hz over 14.5 ms, with a Gaussian envelope (σ 3.6 ms) of peak
// `amplitude` centred at `atSeconds`, added to `audio`.
inline void addRisingPop(std::vector<float>& audio, double atSeconds, double amplitude, double pitch = 1.0) {
    const double centre = atSeconds * kRate;
    double phase = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) - centre;
        if (t < -1600) continue;
        if (t > 1600) break;
        const double progress = std::clamp((t + 320) / 640, 0.0, 1.0);
        phase += 2 * std::numbers::pi * pitch * (450 + 600 * progress) / kRate;
        const double envelope = std::exp(-0.5 * (t / 160) * (t / 160));
        audio[i] += static_cast<float>(amplitude * envelope * std::sin(phase));
    }
}

inline std::vector<float> silence(double seconds) { return std::vector<float>(samplesFor(seconds), 0.0f); }

inline std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace burlix::test
