// Feeds arbitrary manifests (and weights) to the model loader. The input is the manifest text,
// optionally followed by a NUL byte and the weights file; without one, a fixed 64 KiB weights
// file of small floats is used, so that descriptors can address real data. Whatever loads must
// keep the model's promises; whatever the binding accepts, it must accept the same way twice.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/runtime/RoviroModel.h"

namespace {

// One scratch folder per process in the temporary folder, removed when the process exits.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "burlix-manifest-fuzz-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& folder() {
    static const ScratchFolder scratch;
    return scratch.path();
}

std::string defaultWeights() {
    std::string bytes(64 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
        const float value = 0.25F + static_cast<float>(i % 7) * 0.125F;
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    return bytes;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace burlix;
    static const std::string fallbackWeights = defaultWeights();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto separator = input.find('\0');
    const std::string_view manifest = input.substr(0, separator);
    const std::string_view weights =
        separator == std::string_view::npos ? std::string_view(fallbackWeights) : input.substr(separator + 1);

    // The binding accepts and refuses the same inputs through both entries, and is idempotent.
    const auto bound = ModelBinding::boundManifest(manifest, weights);
    if (bound.has_value() != ModelBinding::verify(manifest, weights).has_value()) std::abort();
    if (bound) {
        const auto again = ModelBinding::boundManifest(*bound, weights);
        if (!again || *again != *bound) std::abort();
    }

    const auto manifestPath = folder() / "Manifest.json";
    const auto weightsPath = folder() / "Weights.bin";
    writeFile(manifestPath, manifest);
    writeFile(weightsPath, weights);
    const auto loaded = RoviroModel::load(manifestPath, weightsPath, false);
    if (!loaded) {
        if (describe(loaded.error()).empty()) std::abort();
        return 0;
    }

    const RoviroModel& model = **loaded;
    const auto expectedInput = model.context() ? model.context()->inputSize() : 160;
    if (model.labels().empty() || model.networks().empty() || model.inputSize() != expectedInput ||
        model.workspaceSize() < model.inputSize()) {
        std::abort();
    }
    for (const auto& network : model.networks()) {
        if (network.normalizationScales.size() != static_cast<std::size_t>(model.inputSize())) std::abort();
        if (network.layers.empty() || network.layers.back().outputSize != static_cast<int>(model.labels().size())) {
            std::abort();
        }
    }

    const std::vector<float> features(static_cast<std::size_t>(model.inputSize()), 0.5F);
    const auto prediction = model.predict(features);
    if (prediction) {
        if (prediction->size() != model.labels().size()) std::abort();
        for (float probability : *prediction) {
            if (!(probability >= 0.0F && probability <= 1.0F)) std::abort();
        }
    } else if (prediction.error() != RoviroModelError::invalidPrediction()) {
        std::abort();
    }
    const auto shortInput = model.predict(std::span(features).first(features.size() - 1));
    if (shortInput || shortInput.error().kind != RoviroModelError::Kind::invalidFeatureCount) std::abort();
    return 0;
}
