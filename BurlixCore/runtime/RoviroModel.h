#pragma once
// RoviroModel: a loaded noise model, an ensemble of small fully connected networks that turns one
// input vector (the 160 features of a window, or a context stack) into one probability per label.
//
// A model lives in two files: a JSON manifest describing the networks and a headerless
// little-endian float32 weights file that descriptors in the manifest address. `load` reads both,
// checks every field and tensor against fixed limits, checks that the manifest is bound to these
// weights (ModelBinding), folds each network's batch normalisation into one scale vector and
// returns an immutable model. Any number of holders and threads may use one model at once without
// locks; only `recoveryWarning` may be set, by the loader's caller, before the model is handed out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/runtime/RoviroModelContext.h"
#include "BurlixCore/runtime/RoviroModelError.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix {

class RoviroModel {
public:
    static constexpr int supportedSampleRate = 16000;
    static constexpr int supportedWindowSamples = 480;
    static constexpr int supportedHopSamples = 240;
    static constexpr int supportedFeatureCount = 160;

    // Limits of what a manifest may describe.
    static constexpr std::int64_t maximumLabels = 16384;
    static constexpr std::int64_t maximumNetworks = 32;
    static constexpr std::int64_t maximumLayers = 32;
    static constexpr std::int64_t maximumLayerWidth = 16384;
    static constexpr std::int64_t maximumWeightsBytes = 268'435'456;  // 256 MiB
    // Tensors may share bytes, so a small weights file can describe an enormous model: the floats
    // one load copies are capped at what the largest weights file could hold without sharing.
    static constexpr std::int64_t maximumCopiedFloats = maximumWeightsBytes / 4;
    // A manifest describes at most 32 × 32 layers and 16384 labels; a file far beyond that is not
    // read into memory at all.
    static constexpr std::int64_t maximumManifestBytes = 64 * 1024 * 1024;

    // --- the manifest, as decoded (keys not listed are ignored; null counts as absent) ---
    struct TensorDescriptor {
        std::int64_t offset = 0;  // byte offset into the weights file
        std::int64_t count = 0;   // number of floats
        static std::expected<TensorDescriptor, json::DecodeError> fromJSON(const json::Value& value);
    };
    struct BatchNormDescriptor {
        TensorDescriptor weight, bias, mean, variance;
        float epsilon = 0.0F;
        static std::expected<BatchNormDescriptor, json::DecodeError> fromJSON(const json::Value& value);
    };
    struct LayerDescriptor {
        std::int64_t inputSize = 0;
        std::int64_t outputSize = 0;
        TensorDescriptor weight, bias;  // weight: outputSize × inputSize, row-major
        static std::expected<LayerDescriptor, json::DecodeError> fromJSON(const json::Value& value);
    };
    struct NetworkDescriptor {
        BatchNormDescriptor batchNorm;
        std::vector<LayerDescriptor> layers;
        static std::expected<NetworkDescriptor, json::DecodeError> fromJSON(const json::Value& value);
    };
    struct ContextDescriptor {
        std::int64_t back = 0;
        std::int64_t ahead = 0;
        std::string norm;  // checked against the Norm words by validation, not by decoding
        std::int64_t inputSize = 0;
        static std::expected<ContextDescriptor, json::DecodeError> fromJSON(const json::Value& value);
    };
    struct Manifest {
        std::optional<std::string> name;
        std::int64_t schemaVersion = 0;
        std::int64_t sampleRate = 0;
        std::int64_t windowSamples = 0;
        std::int64_t hopSamples = 0;
        std::int64_t featureCount = 0;
        std::vector<std::string> labels;
        std::vector<NetworkDescriptor> networks;
        std::optional<ContextDescriptor> context;
        std::optional<std::string> weightsSHA256;
        std::optional<std::string> trained;
        // True for a model trained on features that cap a steady bed (RoviroFeatureExtractor::
        // setBedCap); absent or false, the features as they always were.
        std::optional<bool> steadyBedCap;
        // A missing required key or a value of the wrong JSON type fails with the decoder's error.
        static std::expected<Manifest, json::DecodeError> fromJSON(const json::Value& value);
    };

    // --- the loaded ensemble ---
    struct Layer {
        int inputSize = 0;
        int outputSize = 0;
        std::vector<float> weights;  // outputSize × inputSize, row-major
        std::vector<float> biases;   // outputSize
    };
    struct Network {
        // Batch normalisation folded at load time: input k becomes
        // (x[k] − means[k]) × scales[k] + biases[k], with scale = weight / √(variance + epsilon).
        std::vector<float> normalizationScales;
        std::vector<float> normalizationBiases;
        std::vector<float> normalizationMeans;
        std::vector<Layer> layers;
    };

    // Writes the bound manifest over the manifest file atomically (and durably). Empty means
    // Files' whole-file replacement (mode 0644 less the umask, like the model's other files);
    // tests install a recording or failing writer. Set before loading starts; read without a lock.
    static inline std::function<std::expected<void, PosixError>(std::string_view bytes,
                                                                const std::filesystem::path& path)>
        writeManifestAtomically;

    // Reads and checks both files and returns a new model, or the first failure: file and JSON
    // problems as the platform's own errors, every semantic problem as a RoviroModelError whose
    // reason names the field or tensor. With recordBinding true, a manifest without
    // "weightsSHA256" is rewritten with it, as the very last step (a failing load writes nothing);
    // with false neither file is ever written. An unsafe "name" also logs
    // "[Burlix] Ignored 1 invalid raw model references". No shared state: any thread, any number
    // of loads at once. `copiedFloatsLimit` caps the floats copied (the program's is
    // `maximumCopiedFloats`; tests of the cap pass a small one).
    static std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> load(
        const std::filesystem::path& manifestURL, const std::filesystem::path& weightsURL, bool recordBinding,
        std::int64_t copiedFloatsLimit = maximumCopiedFloats);

    // Checks the decoded manifest in order (schema and context, context input size, audio and
    // feature dimensions, labels, number of networks) and returns its context, or none for schema 1.
    static std::expected<std::optional<RoviroModelContext>, RoviroModelError> validate(const Manifest& manifest);

    // One probability per label (index i belongs to labels()[i]): the mean of the networks'
    // softmax outputs. Fails with invalidFeatureCount when features.size() != inputSize(),
    // nonFiniteFeatures for a NaN or infinity anywhere in the input (checked before any
    // arithmetic), invalidPrediction when a network's logits or exponential sum are not finite or
    // the averaged result is not. Keeps no state: any number of threads may call it at once.
    std::expected<std::vector<float>, RoviroModelError> predict(std::span<const float> features) const;

    // The activation between layers: v × 1.0507010 for v > 0, else (e^v − 1) × 1.7580993.
    static float activation(float value);

    const std::vector<std::string>& labels() const { return labels_; }
    const std::optional<RoviroModelContext>& context() const { return context_; }
    // Whether the model reads features that cap a steady bed (the manifest's "steadyBedCap").
    bool capsSteadyBed() const { return capsSteadyBed_; }
    int inputSize() const { return inputSize_; }
    const std::vector<Network>& networks() const { return networks_; }
    int workspaceSize() const { return workspaceSize_; }

    // Set by the trained-model slot when it had to fall back to the previous model, before the
    // model is handed out; read-only from then on.
    const std::optional<std::string>& recoveryWarning() const { return recoveryWarning_; }
    void setRecoveryWarning(std::optional<std::string> warning) { recoveryWarning_ = std::move(warning); }

    RoviroModel(const RoviroModel&) = delete;
    RoviroModel& operator=(const RoviroModel&) = delete;

private:
    RoviroModel(std::vector<std::string> labels, std::optional<RoviroModelContext> context, int inputSize,
                std::vector<Network> networks, int workspaceSize);

    std::vector<std::string> labels_;
    std::optional<RoviroModelContext> context_;
    bool capsSteadyBed_ = false;
    int inputSize_;
    std::optional<std::string> recoveryWarning_;
    std::vector<Network> networks_;
    int workspaceSize_;
};

}  // namespace burlix
