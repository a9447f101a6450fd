#include "BurlixCore/library/BundledRoviroModel.h"

#include <string>

#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Platform/Bundle.h"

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

}  // namespace burlix
