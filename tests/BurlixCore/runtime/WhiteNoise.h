#pragma once
// Gaussian white noise at a given level, the steady bed of the bed-cap tests.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace burlix::test {

// `count` samples of white noise whose root mean square is `rmsDbfs` (full scale ±1), the same
// for the same seed.
inline std::vector<float> whiteNoise(std::size_t count, double rmsDbfs, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, std::pow(10.0, rmsDbfs / 20.0));
    std::vector<float> samples(count);
    for (float& sample : samples) {
        sample = static_cast<float>(normal(generator));
    }
    return samples;
}

}  // namespace burlix::test
