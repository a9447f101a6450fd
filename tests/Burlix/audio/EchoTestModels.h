#pragma once
// Tiny noise models for the echo guard's tests, and output audio to feed them: a model whose
// every judged frame says "pop" 0.7, "silence" 0.2, "cluck" 0.1, so that loud output leaves pop
// evidence and quiet output none.
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "BurlixCore/runtime/RoviroModel.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

inline std::shared_ptr<const RoviroModel> popModel(std::optional<RoviroModelContext> context = std::nullopt) {
    const auto fixture = constantModel({"silence", "pop", "cluck"},
                                       {float(std::log(0.2)), float(std::log(0.7)), float(std::log(0.1))}, context);
    TempDir folder("echo-model");
    const auto files = fixture.write(folder.path());
    auto loaded = RoviroModel::load(files.manifest, files.weights, false);
    if (!loaded) return nullptr;
    return *loaded;
}

inline RoviroModelContext contextOf(int back, int ahead) {
    RoviroModelContext context;
    context.back = back;
    context.ahead = ahead;
    return context;
}

// Loud white noise (about −10 dBFS), the same for the same seed.
inline std::vector<float> loudNoise(std::size_t count, unsigned seed = 5) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> samples(count);
    for (auto& sample : samples) sample = normal(engine);
    return samples;
}

inline double levelOf(const std::vector<float>& samples) {
    double sum = 0;
    for (float value : samples) sum += double(value) * value;
    const double meanSquare = samples.empty() ? 0 : sum / double(samples.size());
    return meanSquare > 0 ? 10 * std::log10(meanSquare) : -INFINITY;
}

}  // namespace burlix::test
