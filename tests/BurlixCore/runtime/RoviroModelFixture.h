#pragma once
// Small noise models made in code: a manifest (as a JSON value, so cases can change any key) and
// the weights file bytes that its tensor descriptors address. Used by the tests and the
// benchmarks, so it depends on nothing but the model runtime.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/runtime/RoviroModelContext.h"

namespace burlix::test {

struct LayerSpec {
    int inputSize = 0;
    int outputSize = 0;
    std::vector<float> weights;  // outputSize × inputSize, row-major
    std::vector<float> biases;
};

struct NetworkSpec {
    std::vector<float> bnWeight, bnBias, bnMean, bnVariance;
    float epsilon = 0.25F;
    std::vector<LayerSpec> layers;
};

// Batch normalisation that passes the input through unchanged: variance 0.75 + epsilon 0.25 is
// exactly 1, so every scale is exactly 1.
inline NetworkSpec passThroughNetwork(int inputSize, std::vector<LayerSpec> layers) {
    const auto n = static_cast<std::size_t>(inputSize);
    return NetworkSpec{std::vector<float>(n, 1.0F), std::vector<float>(n, 0.0F), std::vector<float>(n, 0.0F),
                       std::vector<float>(n, 0.75F), 0.25F, std::move(layers)};
}

// A layer whose output is its biases, whatever the input.
inline LayerSpec constantLayer(int inputSize, std::vector<float> outputs) {
    const int outputSize = static_cast<int>(outputs.size());
    return LayerSpec{inputSize, outputSize,
                     std::vector<float>(static_cast<std::size_t>(inputSize * outputSize), 0.0F), std::move(outputs)};
}

// A layer of the given shape filled with one value.
// `count` values drawn uniformly from [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> uniformNoise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> values(count);
    for (auto& value : values) value = uniform(generator);
    return values;
}

// A dense layer of random weights scaled by 1/sqrt(inputs) and small random biases, as a trained
// network's layers roughly are: realistic work for benchmarks.
inline LayerSpec randomLayer(int inputSize, int outputSize, unsigned seed) {
    const float scale = 1.0F / std::sqrt(static_cast<float>(inputSize));
    return LayerSpec{inputSize, outputSize, uniformNoise(static_cast<std::size_t>(inputSize * outputSize), scale, seed),
                     uniformNoise(static_cast<std::size_t>(outputSize), 0.1F, seed + 1)};
}

inline LayerSpec filledLayer(int inputSize, int outputSize, float weight = 0.01F) {
    return LayerSpec{inputSize, outputSize, std::vector<float>(static_cast<std::size_t>(inputSize * outputSize), weight),
                     std::vector<float>(static_cast<std::size_t>(outputSize), 0.0F)};
}

struct ModelFixture {
    nlohmann::json manifest;
    std::string weights;

    // Appends the values to the weights (little-endian floats) and returns their descriptor.
    nlohmann::json tensor(const std::vector<float>& values) {
        const auto offset = static_cast<std::int64_t>(weights.size());
        for (float value : values) {
            char bytes[4];
            std::memcpy(bytes, &value, 4);
            weights.append(bytes, 4);
        }
        return {{"offset", offset}, {"count", static_cast<std::int64_t>(values.size())}};
    }

    nlohmann::json network(const NetworkSpec& spec) {
        nlohmann::json batchNorm = {{"weight", tensor(spec.bnWeight)},
                                    {"bias", tensor(spec.bnBias)},
                                    {"mean", tensor(spec.bnMean)},
                                    {"variance", tensor(spec.bnVariance)},
                                    {"epsilon", spec.epsilon}};
        nlohmann::json layers = nlohmann::json::array();
        for (const auto& layer : spec.layers) {
            layers.push_back({{"inputSize", layer.inputSize},
                              {"outputSize", layer.outputSize},
                              {"weight", tensor(layer.weights)},
                              {"bias", tensor(layer.biases)}});
        }
        return {{"batchNorm", batchNorm}, {"layers", layers}};
    }

    static ModelFixture make(const std::vector<std::string>& labels, const std::vector<NetworkSpec>& networks,
                             std::optional<RoviroModelContext> context = std::nullopt) {
        ModelFixture fixture;
        fixture.manifest = {{"schemaVersion", context ? 2 : 1}, {"sampleRate", 16000}, {"windowSamples", 480},
                            {"hopSamples", 240},  {"featureCount", 160}, {"labels", labels}};
        nlohmann::json list = nlohmann::json::array();
        for (const auto& network : networks) {
            list.push_back(fixture.network(network));
        }
        fixture.manifest["networks"] = list;
        if (context) {
            fixture.manifest["context"] = {{"back", context->back},
                                           {"ahead", context->ahead},
                                           {"norm", std::string(RoviroModelContext::rawValue(context->norm))},
                                           {"inputSize", context->inputSize()}};
        }
        return fixture;
    }

    struct Files {
        std::filesystem::path manifest;
        std::filesystem::path weights;
    };

    Files write(const std::filesystem::path& folder, const std::string& prefix = "Model") const {
        Files files{folder / (prefix + "Manifest.json"), folder / (prefix + "Weights.bin")};
        std::ofstream(files.manifest, std::ios::binary | std::ios::trunc) << manifest.dump(2);
        std::ofstream(files.weights, std::ios::binary | std::ios::trunc) << weights;
        return files;
    }
};

// One network with one zero-weight layer: its logits are `logits`, whatever the input.
inline ModelFixture constantModel(const std::vector<std::string>& labels, const std::vector<float>& logits,
                                  std::optional<RoviroModelContext> context = std::nullopt) {
    const int inputSize = context ? context->inputSize() : 160;
    return ModelFixture::make(labels, {passThroughNetwork(inputSize, {constantLayer(inputSize, logits)})}, context);
}

}  // namespace burlix::test
