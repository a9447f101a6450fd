#pragma once
// Filters: the second-order sections (the usual audio-cookbook designs) that the sound tools
// shape their signals with, at any sample rate (48 kHz, the synthesis rate, unless given), and
// the white noise they start from.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

struct Biquad {
    static constexpr double kSynthesisRate = 48000.0;

    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    static Biquad make(double b0, double b1, double b2, double a0, double a1, double a2) {
        return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    }
    static Biquad lowPass(double hz, double q, double rate = kSynthesisRate) {
        const double w = 2 * std::numbers::pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad highPass(double hz, double q, double rate = kSynthesisRate) {
        const double w = 2 * std::numbers::pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    // Unity gain at the centre.
    static Biquad bandPass(double hz, double q, double rate = kSynthesisRate) {
        const double w = 2 * std::numbers::pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return make(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
    }
    // A bell of `db` decibels at `hz` (negative for a notch-like dip).
    static Biquad peak(double hz, double q, double db, double rate = kSynthesisRate) {
        const double w = 2 * std::numbers::pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        const double a = std::pow(10.0, db / 40.0);
        return make(1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a);
    }

    template <typename Sample>
    void run(std::vector<Sample>& signal) const {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (Sample& value : signal) {
            const double y = b0 * value + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = value;
            y2 = y1;
            y1 = y;
            value = static_cast<Sample>(y);
        }
    }
};

// The number of samples of `seconds` at the synthesis rate (none for a negative time).
inline std::size_t synthesisSamples(double seconds) {
    return static_cast<std::size_t>(std::max(0.0, seconds) * Biquad::kSynthesisRate);
}

// Gaussian white noise of unit variance.
inline std::vector<double> whiteNoise(std::size_t count, SeededRandom& random) {
    std::vector<double> out(count);
    for (double& value : out) {
        value = random.normal();
    }
    return out;
}

template <typename Sample>
std::vector<Sample> filtered(std::vector<Sample> signal, std::initializer_list<Biquad> sections) {
    for (const Biquad& section : sections) {
        section.run(signal);
    }
    return signal;
}

}  // namespace burlix::tools
