#pragma once
// SeededRandom: the one random source of the model tools. Everything the tools make (sounds,
// levels, training order, initial weights) comes from it, so the same seed gives the same files.
//
// The engine is std::mt19937_64, whose output sequence the C++ standard fixes exactly; the
// distributions are our own (the standard library's are free to differ between libraries).
// Not thread-safe: one instance per thread of work; `fork` derives an independent instance.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace burlix::tools {

class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}

    // A new source whose sequence depends only on this one's state and `stream`, so that work
    // done in a different order still sees the same numbers.
    SeededRandom fork(std::uint64_t stream) { return SeededRandom(engine_() ^ (stream * 0x9E3779B97F4A7C15ULL)); }

    // Uniform in [0, 1), a multiple of 2^-53.
    double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    // Uniform in [lowest, highest).
    double uniform(double lowest, double highest) { return lowest + (highest - lowest) * unit(); }
    // Uniform integer in [0, count); needs count > 0. The bias is below 2^-40 for the counts used here.
    std::size_t index(std::size_t count) { return static_cast<std::size_t>(unit() * static_cast<double>(count)); }
    bool chance(double probability) { return unit() < probability; }
    // Standard normal (Box–Muller; one value per call keeps the sequence simple).
    double normal() {
        const double u1 = 1.0 - unit();  // (0, 1]
        const double u2 = unit();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }
    // Uniform on a logarithmic scale between two positive values.
    double logUniform(double lowest, double highest) {
        return std::exp(uniform(std::log(lowest), std::log(highest)));
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace burlix::tools
