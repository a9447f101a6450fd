#include "BurlixCore/runtime/RoviroModel.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "Platform/Dsp.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

// --- decoding -----------------------------------------------------------------------------

template <typename T>
std::expected<std::vector<T>, json::DecodeError> decodeArray(const json::Value& object, std::string_view key) {
    auto array = json::requireArray(object, key);
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    std::vector<T> decoded;
    decoded.reserve((*array)->size());
    for (std::size_t index = 0; index < (*array)->size(); ++index) {
        auto element = T::fromJSON((**array)[index]);
        if (!element) {
            return std::unexpected(element.error().under(fmt::format("{}[{}]", key, index)));
        }
        decoded.push_back(std::move(*element));
    }
    return decoded;
}

template <typename T>
std::expected<T, json::DecodeError> decodeMember(const json::Value& object, std::string_view key) {
    auto member = json::requireObjectMember(object, key);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    auto decoded = T::fromJSON(**member);
    if (!decoded) {
        return std::unexpected(decoded.error().under(key));
    }
    return decoded;
}

// Assigns a decoded value or returns its error from the enclosing function.
#define BURLIX_DECODE_INTO(target, expression)                  \
    do {                                                        \
        auto decoded_ = (expression);                           \
        if (!decoded_) return std::unexpected(decoded_.error()); \
        (target) = std::move(*decoded_);                        \
    } while (false)

// --- checks -------------------------------------------------------------------------------

bool inRange(std::int64_t value, std::int64_t lowest, std::int64_t highest) {
    return value >= lowest && value <= highest;
}

// Labels compare as Unicode strings: canonically equivalent spellings are the same label.
bool labelsAreNonemptyAndUnique(const std::vector<std::string>& labels) {
    if (!inRange(static_cast<std::int64_t>(labels.size()), 1, RoviroModel::maximumLabels)) {
        return false;
    }
    std::set<std::string> seen;
    for (const auto& label : labels) {
        if (label.empty()) {
            return false;
        }
        std::string key = text::nfc(label).value_or(label);
        if (!seen.insert(std::move(key)).second) {
            return false;
        }
    }
    return true;
}

std::string networkName(std::size_t network) {
    return fmt::format("network {}", network);
}

// The floats one load may copy, and those it has copied so far.
struct CopiedFloats {
    std::int64_t limit = RoviroModel::maximumCopiedFloats;
    std::int64_t copied = 0;
};

// Reads one tensor: count little-endian floats at offset, all finite, counted in `copiedFloats`.
std::expected<std::vector<float>, RoviroModelError> tensor(const RoviroModel::TensorDescriptor& descriptor,
                                                          std::int64_t expectedCount, std::string_view data,
                                                          const std::string& name, CopiedFloats& copiedFloats) {
    const std::int64_t offset = descriptor.offset;
    const std::int64_t count = descriptor.count;
    if (count < 0 || count != expectedCount || offset < 0 || offset % 4 != 0) {
        return std::unexpected(RoviroModelError::invalidWeights(name + " has an invalid offset or count"));
    }
    // 64-bit arithmetic that cannot overflow: count is at most 16384², so 4 × count is small, and
    // the offset is compared with the size before anything is added to it.
    const auto size = static_cast<std::int64_t>(data.size());
    if (offset > size || 4 * count > size - offset) {
        return std::unexpected(RoviroModelError::invalidWeights(name + " extends beyond the weights file"));
    }
    if (count > copiedFloats.limit - copiedFloats.copied) {
        return std::unexpected(RoviroModelError::invalidWeights(
            fmt::format("{} goes beyond the limit of {} floats that one model may hold", name, copiedFloats.limit)));
    }
    copiedFloats.copied += count;

    std::vector<float> values(static_cast<std::size_t>(count));
    const char* source = data.data() + offset;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, source + 4 * i, sizeof bits);  // offsets are 4-byte granular, not aligned
        if constexpr (std::endian::native == std::endian::big) {
            bits = std::byteswap(bits);
        }
        const auto value = std::bit_cast<float>(bits);
        if (!std::isfinite(value)) {
            return std::unexpected(RoviroModelError::invalidWeights(name + " contains a nonfinite value"));
        }
        values[i] = value;
    }
    return values;
}

struct BuiltNetworks {
    std::vector<RoviroModel::Network> networks;
    int workspaceSize = 0;
};

std::expected<BuiltNetworks, RoviroModelError> buildNetworks(const RoviroModel::Manifest& manifest, int inputSize,
                                                            std::string_view weights, std::int64_t copiedFloatsLimit) {
    BuiltNetworks built;
    built.workspaceSize = inputSize;
    CopiedFloats copiedFloats{copiedFloatsLimit};
    for (std::size_t n = 0; n < manifest.networks.size(); ++n) {
        const auto& descriptor = manifest.networks[n];
        const std::string network = networkName(n);
        const auto& batchNorm = descriptor.batchNorm;
        const float epsilon = batchNorm.epsilon;
        if (!(std::isfinite(epsilon) && epsilon > 0.0F)) {
            return std::unexpected(
                RoviroModelError::invalidManifest(network + " has an invalid batch-normalization epsilon"));
        }

        auto weight = tensor(batchNorm.weight, inputSize, weights, network + " batch-normalization weight", copiedFloats);
        if (!weight) return std::unexpected(weight.error());
        auto bias = tensor(batchNorm.bias, inputSize, weights, network + " batch-normalization bias", copiedFloats);
        if (!bias) return std::unexpected(bias.error());
        auto mean = tensor(batchNorm.mean, inputSize, weights, network + " batch-normalization mean", copiedFloats);
        if (!mean) return std::unexpected(mean.error());
        auto variance =
            tensor(batchNorm.variance, inputSize, weights, network + " batch-normalization variance", copiedFloats);
        if (!variance) return std::unexpected(variance.error());

        RoviroModel::Network result;
        result.normalizationScales.resize(static_cast<std::size_t>(inputSize));
        for (std::size_t k = 0; k < result.normalizationScales.size(); ++k) {
            const float v = (*variance)[k];
            const float sum = v + epsilon;
            if (!(v >= 0.0F) || !(std::isfinite(sum) && sum > 0.0F)) {
                return std::unexpected(
                    RoviroModelError::invalidWeights(network + " has an invalid batch-normalization variance"));
            }
            const float scale = (*weight)[k] / std::sqrt(sum);
            if (!std::isfinite(scale)) {
                return std::unexpected(
                    RoviroModelError::invalidWeights(network + " has an invalid batch-normalization scale"));
            }
            result.normalizationScales[k] = scale;
        }
        result.normalizationBiases = std::move(*bias);
        result.normalizationMeans = std::move(*mean);

        if (!inRange(static_cast<std::int64_t>(descriptor.layers.size()), 1, RoviroModel::maximumLayers)) {
            return std::unexpected(RoviroModelError::invalidManifest(network + " has an invalid number of layers"));
        }
        std::int64_t width = inputSize;
        for (std::size_t m = 0; m < descriptor.layers.size(); ++m) {
            const auto& layer = descriptor.layers[m];
            const std::string layerName = fmt::format("{} layer {}", network, m);
            if (layer.inputSize != width || !inRange(layer.inputSize, 1, RoviroModel::maximumLayerWidth) ||
                !inRange(layer.outputSize, 1, RoviroModel::maximumLayerWidth)) {
                return std::unexpected(RoviroModelError::invalidManifest(layerName + " has incompatible dimensions"));
            }
            auto layerWeights = tensor(layer.weight, layer.outputSize * layer.inputSize, weights,
                                       layerName + " weight", copiedFloats);
            if (!layerWeights) return std::unexpected(layerWeights.error());
            auto layerBiases = tensor(layer.bias, layer.outputSize, weights, layerName + " bias", copiedFloats);
            if (!layerBiases) return std::unexpected(layerBiases.error());
            result.layers.push_back(RoviroModel::Layer{static_cast<int>(layer.inputSize),
                                                       static_cast<int>(layer.outputSize), std::move(*layerWeights),
                                                       std::move(*layerBiases)});
            width = layer.outputSize;
            built.workspaceSize = std::max(built.workspaceSize, static_cast<int>(layer.outputSize));
        }
        if (width != static_cast<std::int64_t>(manifest.labels.size())) {
            return std::unexpected(
                RoviroModelError::invalidManifest(network + " does not match the number of labels"));
        }
        built.networks.push_back(std::move(result));
    }
    return built;
}

constexpr float seluScale = 1.0507010221481323F;
constexpr float seluNegativeScale = 1.7580993175506592F;

}  // namespace

// --- manifest records -----------------------------------------------------------------------

std::expected<RoviroModel::TensorDescriptor, json::DecodeError> RoviroModel::TensorDescriptor::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    TensorDescriptor descriptor;
    BURLIX_DECODE_INTO(descriptor.offset, json::requireInt(value, "offset"));
    BURLIX_DECODE_INTO(descriptor.count, json::requireInt(value, "count"));
    return descriptor;
}

std::expected<RoviroModel::BatchNormDescriptor, json::DecodeError> RoviroModel::BatchNormDescriptor::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    BatchNormDescriptor descriptor;
    BURLIX_DECODE_INTO(descriptor.weight, decodeMember<TensorDescriptor>(value, "weight"));
    BURLIX_DECODE_INTO(descriptor.bias, decodeMember<TensorDescriptor>(value, "bias"));
    BURLIX_DECODE_INTO(descriptor.mean, decodeMember<TensorDescriptor>(value, "mean"));
    BURLIX_DECODE_INTO(descriptor.variance, decodeMember<TensorDescriptor>(value, "variance"));
    BURLIX_DECODE_INTO(descriptor.epsilon, json::requireFloat(value, "epsilon"));
    return descriptor;
}

std::expected<RoviroModel::LayerDescriptor, json::DecodeError> RoviroModel::LayerDescriptor::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    LayerDescriptor descriptor;
    BURLIX_DECODE_INTO(descriptor.inputSize, json::requireInt(value, "inputSize"));
    BURLIX_DECODE_INTO(descriptor.outputSize, json::requireInt(value, "outputSize"));
    BURLIX_DECODE_INTO(descriptor.weight, decodeMember<TensorDescriptor>(value, "weight"));
    BURLIX_DECODE_INTO(descriptor.bias, decodeMember<TensorDescriptor>(value, "bias"));
    return descriptor;
}

std::expected<RoviroModel::NetworkDescriptor, json::DecodeError> RoviroModel::NetworkDescriptor::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    NetworkDescriptor descriptor;
    BURLIX_DECODE_INTO(descriptor.batchNorm, decodeMember<BatchNormDescriptor>(value, "batchNorm"));
    BURLIX_DECODE_INTO(descriptor.layers, decodeArray<LayerDescriptor>(value, "layers"));
    return descriptor;
}

std::expected<RoviroModel::ContextDescriptor, json::DecodeError> RoviroModel::ContextDescriptor::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    ContextDescriptor descriptor;
    BURLIX_DECODE_INTO(descriptor.back, json::requireInt(value, "back"));
    BURLIX_DECODE_INTO(descriptor.ahead, json::requireInt(value, "ahead"));
    BURLIX_DECODE_INTO(descriptor.norm, json::requireString(value, "norm"));
    BURLIX_DECODE_INTO(descriptor.inputSize, json::requireInt(value, "inputSize"));
    return descriptor;
}

std::expected<RoviroModel::Manifest, json::DecodeError> RoviroModel::Manifest::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Manifest manifest;
    BURLIX_DECODE_INTO(manifest.name, json::optionalString(value, "name"));
    BURLIX_DECODE_INTO(manifest.schemaVersion, json::requireInt(value, "schemaVersion"));
    BURLIX_DECODE_INTO(manifest.sampleRate, json::requireInt(value, "sampleRate"));
    BURLIX_DECODE_INTO(manifest.windowSamples, json::requireInt(value, "windowSamples"));
    BURLIX_DECODE_INTO(manifest.hopSamples, json::requireInt(value, "hopSamples"));
    BURLIX_DECODE_INTO(manifest.featureCount, json::requireInt(value, "featureCount"));
    {
        auto labels = json::requireArray(value, "labels");
        if (!labels) return std::unexpected(labels.error());
        BURLIX_DECODE_INTO(manifest.labels, json::asStringArray(**labels, "labels"));
    }
    BURLIX_DECODE_INTO(manifest.networks, decodeArray<NetworkDescriptor>(value, "networks"));
    {
        auto context = json::optionalObjectMember(value, "context");
        if (!context) return std::unexpected(context.error());
        if (*context != nullptr) {
            auto decoded = ContextDescriptor::fromJSON(**context);
            if (!decoded) return std::unexpected(decoded.error().under("context"));
            manifest.context = std::move(*decoded);
        }
    }
    BURLIX_DECODE_INTO(manifest.weightsSHA256, json::optionalString(value, "weightsSHA256"));
    BURLIX_DECODE_INTO(manifest.trained, json::optionalString(value, "trained"));
    BURLIX_DECODE_INTO(manifest.steadyBedCap, json::optionalBool(value, "steadyBedCap"));
    return manifest;
}

#undef BURLIX_DECODE_INTO

// --- validation and loading -----------------------------------------------------------------

std::expected<std::optional<RoviroModelContext>, RoviroModelError> RoviroModel::validate(const Manifest& manifest) {
    std::optional<RoviroModelContext> context;
    if (!manifest.context) {
        if (manifest.schemaVersion != 1) {
            return std::unexpected(RoviroModelError::invalidManifest("unsupported schema version"));
        }
    } else {
        if (manifest.schemaVersion != 2) {
            return std::unexpected(RoviroModelError::invalidManifest("unsupported schema version"));
        }
        const auto& descriptor = *manifest.context;
        const auto norm = RoviroModelContext::fromRawValue(descriptor.norm);
        if (!norm || !inRange(descriptor.back, 0, RoviroModelContext::maxBack) ||
            !inRange(descriptor.ahead, 0, RoviroModelContext::maxAhead)) {
            return std::unexpected(RoviroModelError::invalidManifest("unsupported context"));
        }
        context = RoviroModelContext{static_cast<int>(descriptor.back), static_cast<int>(descriptor.ahead), *norm};
        if (descriptor.inputSize != context->inputSize()) {
            return std::unexpected(RoviroModelError::invalidManifest("context input size does not match its windows"));
        }
    }
    if (manifest.sampleRate != supportedSampleRate || manifest.windowSamples != supportedWindowSamples ||
        manifest.hopSamples != supportedHopSamples || manifest.featureCount != supportedFeatureCount) {
        return std::unexpected(RoviroModelError::invalidManifest("unsupported audio or feature dimensions"));
    }
    if (!labelsAreNonemptyAndUnique(manifest.labels)) {
        return std::unexpected(RoviroModelError::invalidManifest("labels must be nonempty and unique"));
    }
    if (!inRange(static_cast<std::int64_t>(manifest.networks.size()), 1, maximumNetworks)) {
        return std::unexpected(RoviroModelError::invalidManifest("invalid number of ensemble networks"));
    }
    return context;
}

std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> RoviroModel::load(
    const std::filesystem::path& manifestURL, const std::filesystem::path& weightsURL, bool recordBinding,
    std::int64_t copiedFloatsLimit) {
    // Model files are read with read(2), never mapped: a writer truncating the file meanwhile
    // would turn a mapping into SIGBUS. Both reads are bounded before anything is allocated.
    auto manifestFile = readFileContents(manifestURL, maximumManifestBytes);
    if (!manifestFile) {
        if (manifestFile.error().code == EFBIG) {
            return std::unexpected(RoviroModelFailure(RoviroModelError::invalidManifest(
                fmt::format("the manifest file is larger than {} bytes", maximumManifestBytes))));
        }
        return std::unexpected(RoviroModelFailure(manifestFile.error()));
    }
    const std::string& manifestBytes = *manifestFile;

    auto parsed = json::parse(manifestBytes);
    if (!parsed) {
        return std::unexpected(RoviroModelFailure(parsed.error()));
    }
    auto manifest = Manifest::fromJSON(*parsed);
    if (!manifest) {
        return std::unexpected(RoviroModelFailure(manifest.error()));
    }

    if (manifest->name && !RawModelName::isSafeName(*manifest->name)) {
        logIgnoredRawModelReferences(1);
        return std::unexpected(RoviroModelFailure(RoviroModelError::invalidManifest("invalid raw model reference")));
    }

    auto context = validate(*manifest);
    if (!context) {
        return std::unexpected(RoviroModelFailure(context.error()));
    }
    const int inputSize = *context ? (*context)->inputSize() : supportedFeatureCount;

    auto weightsFile = readFileContents(weightsURL, maximumWeightsBytes);
    if (!weightsFile && weightsFile.error().code != EFBIG) {
        return std::unexpected(RoviroModelFailure(weightsFile.error()));
    }
    if (!weightsFile || weightsFile->empty()) {
        return std::unexpected(RoviroModelFailure(RoviroModelError::invalidWeights("unexpected weights file size")));
    }
    const std::string& weightsBytes = *weightsFile;

    if (auto verified = ModelBinding::verify(manifestBytes, weightsBytes); !verified) {
        return std::unexpected(std::move(verified.error()));
    }

    auto built = buildNetworks(*manifest, inputSize, weightsBytes, copiedFloatsLimit);
    if (!built) {
        return std::unexpected(RoviroModelFailure(built.error()));
    }

    if (recordBinding) {
        auto bound = ModelBinding::boundManifest(manifestBytes, weightsBytes);
        if (!bound) {
            return std::unexpected(std::move(bound.error()));
        }
        if (*bound != manifestBytes) {
            auto written = writeManifestAtomically ? writeManifestAtomically(*bound, manifestURL)
                                                   : replaceFileAtomically(manifestURL, *bound, {}, 0644);
            if (!written) {
                return std::unexpected(RoviroModelFailure(written.error()));
            }
        }
    }

    std::shared_ptr<RoviroModel> model(new RoviroModel(std::move(manifest->labels), *context, inputSize,
                                                       std::move(built->networks), built->workspaceSize));
    model->capsSteadyBed_ = manifest->steadyBedCap.value_or(false);
    return model;
}

RoviroModel::RoviroModel(std::vector<std::string> labels, std::optional<RoviroModelContext> context, int inputSize,
                         std::vector<Network> networks, int workspaceSize)
    : labels_(std::move(labels)),
      context_(context),
      inputSize_(inputSize),
      networks_(std::move(networks)),
      workspaceSize_(workspaceSize) {}

// --- prediction -----------------------------------------------------------------------------

float RoviroModel::activation(float value) {
    if (value > 0.0F) {
        return value * seluScale;
    }
    return std::expm1(value) * seluNegativeScale;
}

std::expected<std::vector<float>, RoviroModelError> RoviroModel::predict(std::span<const float> features) const {
    const std::size_t n = features.size();
    if (n != static_cast<std::size_t>(inputSize_)) {
        return std::unexpected(
            RoviroModelError::invalidFeatureCount(inputSize_, static_cast<std::int64_t>(n)));
    }
    if (!std::all_of(features.begin(), features.end(), [](float value) { return std::isfinite(value); })) {
        return std::unexpected(RoviroModelError::nonFiniteFeatures());
    }

    const std::size_t labelCount = labels_.size();
    std::vector<float> a(static_cast<std::size_t>(workspaceSize_), 0.0F);
    std::vector<float> b(static_cast<std::size_t>(workspaceSize_), 0.0F);
    std::vector<float> probabilities(labelCount, 0.0F);
    std::vector<float> exponentials(labelCount);

    for (const auto& network : networks_) {
        const float* means = network.normalizationMeans.data();
        const float* scales = network.normalizationScales.data();
        const float* biases = network.normalizationBiases.data();
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = (features[k] - means[k]) * scales[k] + biases[k];
        }

        std::vector<float>* input = &a;
        std::vector<float>* output = &b;
        for (std::size_t j = 0; j < network.layers.size(); ++j) {
            const auto& layer = network.layers[j];
            const auto outputs = static_cast<std::size_t>(layer.outputSize);
            std::copy(layer.biases.begin(), layer.biases.end(), output->begin());
            Dsp::multiplyAdd(layer.weights, outputs, static_cast<std::size_t>(layer.inputSize), *input, *output);
            if (j + 1 < network.layers.size()) {
                for (std::size_t o = 0; o < outputs; ++o) {
                    (*output)[o] = activation((*output)[o]);
                }
            }
            std::swap(input, output);
        }
        const std::vector<float>& logits = *input;  // the last layer's output, after the swap

        if (labelCount == 0) {
            return std::unexpected(RoviroModelError::invalidPrediction());
        }
        const float largest = *std::max_element(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(labelCount));
        if (!std::isfinite(largest)) {
            return std::unexpected(RoviroModelError::invalidPrediction());
        }
        float sum = 0.0F;
        for (std::size_t l = 0; l < labelCount; ++l) {
            exponentials[l] = std::exp(logits[l] - largest);
            sum += exponentials[l];
        }
        if (!(std::isfinite(sum) && sum > 0.0F)) {
            return std::unexpected(RoviroModelError::invalidPrediction());
        }
        for (std::size_t l = 0; l < labelCount; ++l) {
            probabilities[l] += exponentials[l] / sum;
        }
    }

    const auto networkCount = static_cast<float>(networks_.size());
    for (auto& probability : probabilities) {
        probability /= networkCount;
        if (!std::isfinite(probability)) {
            return std::unexpected(RoviroModelError::invalidPrediction());
        }
    }
    return probabilities;
}

}  // namespace burlix
