#include "BurlixCore/library/BundledRoviroModel.h"

#include <string>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix {

std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> loadBundled(RoviroModelChoice choice) {
    return loadBundled(choice, Bundle::resourceFolders());
}

std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> loadBundled(
    RoviroModelChoice choice, std::span<const std::filesystem::path> resourceFolders) {
    if (choice == RoviroModelChoice::trained) return ModelSlot(TrainedRoviroModel::directory()).load();

    const std::string prefix(ModelChoice::resourcePrefix(choice));
    const std::string manifestName = prefix + "Manifest";
    const std::string weightsName = prefix + "Weights";
    for (const auto& folder : resourceFolders) {
        const std::span<const std::filesystem::path> bundle(&folder, 1);
        for (std::string_view subfolder : bundledModelSubfolders) {
            auto manifest = Bundle::resource(bundle, manifestName, "json", subfolder);
            if (!manifest) continue;
            // The weights must sit beside the manifest that was found.
            auto weights = Bundle::resource(bundle, weightsName, "bin", subfolder);
            if (!weights) return std::unexpected(RoviroModelFailure(RoviroModelError::missingBundledResource(weightsName + ".bin")));
            auto model = RoviroModel::load(*manifest, *weights, false);
            if (!model) return model;
            if ((*model)->labels() != ModelChoice::labels(choice)) {
                return std::unexpected(
                    RoviroModelFailure(RoviroModelError::invalidManifest("labels do not match " + ModelChoice::title(choice))));
            }
            return model;
        }
    }
    return std::unexpected(RoviroModelFailure(RoviroModelError::missingBundledResource(manifestName + ".json")));
}

namespace {

// A built-in model's file beside its manifest: the same folder and subfolder.
struct BundledPlace {
    std::filesystem::path folder;
    std::string_view subfolder;
    std::filesystem::path manifest;
};

std::optional<BundledPlace> bundledPlace(RoviroModelChoice choice, std::span<const std::filesystem::path> resourceFolders) {
    if (choice == RoviroModelChoice::trained) return std::nullopt;
    const std::string manifestName = std::string(ModelChoice::resourcePrefix(choice)) + "Manifest";
    for (const auto& folder : resourceFolders) {
        const std::span<const std::filesystem::path> bundle(&folder, 1);
        for (std::string_view subfolder : bundledModelSubfolders) {
            if (auto manifest = Bundle::resource(bundle, manifestName, "json", subfolder)) return BundledPlace{folder, subfolder, *manifest};
        }
    }
    return std::nullopt;
}

constexpr std::int64_t maximumBundledCardBytes = 4 * 1024 * 1024;

}  // namespace

std::optional<std::filesystem::path> bundledManifestURL(RoviroModelChoice choice) {
    return bundledManifestURL(choice, Bundle::resourceFolders());
}

std::optional<std::filesystem::path> bundledManifestURL(RoviroModelChoice choice,
                                                        std::span<const std::filesystem::path> resourceFolders) {
    auto place = bundledPlace(choice, resourceFolders);
    if (!place) return std::nullopt;
    return place->manifest;
}

std::optional<ModelCard> bundledCard(RoviroModelChoice choice) { return bundledCard(choice, Bundle::resourceFolders()); }

std::optional<ModelCard> bundledCard(RoviroModelChoice choice, std::span<const std::filesystem::path> resourceFolders) {
    auto place = bundledPlace(choice, resourceFolders);
    if (!place) return std::nullopt;
    const std::span<const std::filesystem::path> bundle(&place->folder, 1);
    auto url = Bundle::resource(bundle, std::string(ModelChoice::resourcePrefix(choice)) + "Card", "json", place->subfolder);
    if (!url) return std::nullopt;
    auto bytes = readFileContents(*url, maximumBundledCardBytes);
    if (!bytes) return std::nullopt;
    auto document = json::parse(*bytes);
    if (!document) return std::nullopt;
    auto card = ModelCard::fromJSON(*document);
    if (!card) return std::nullopt;
    return card->admittingSoundNames();
}

}  // namespace burlix
