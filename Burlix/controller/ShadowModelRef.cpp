#include "Burlix/controller/ShadowModelRef.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ManifestCache.h"
#include "BurlixCore/library/ModelLibrary.h"

namespace burlix {

namespace {
constexpr std::string_view builtinPrefix = "builtin";
constexpr std::string_view libraryPrefix = "library";
}  // namespace

std::optional<ShadowModelRef> ShadowModelRef::fromKey(std::optional<std::string_view> key) {
    if (!key) return std::nullopt;
    const auto colon = key->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto kind = key->substr(0, colon);
    const auto value = key->substr(colon + 1);
    if (kind == builtinPrefix) {
        auto choice = fromRawValue<RoviroModelChoice>(value);
        // The trained model is never named by a stored key.
        if (!choice || *choice == RoviroModelChoice::trained) return std::nullopt;
        return builtin(*choice);
    }
    if (kind == libraryPrefix) {
        auto name = RawModelName::make(value);
        if (!name) return std::nullopt;
        return library(std::move(*name));
    }
    return std::nullopt;
}

std::optional<RoviroModelChoice> ShadowModelRef::choice() const {
    if (const auto* choice = std::get_if<RoviroModelChoice>(&value_)) return *choice;
    return std::nullopt;
}

std::optional<RawModelName> ShadowModelRef::libraryName() const {
    if (const auto* name = std::get_if<RawModelName>(&value_)) return *name;
    return std::nullopt;
}

std::string ShadowModelRef::key() const {
    if (const auto* choice = std::get_if<RoviroModelChoice>(&value_))
        return std::string(builtinPrefix) + ":" + std::string(rawValue(*choice));
    return std::string(libraryPrefix) + ":" + std::get<RawModelName>(value_).value();
}

std::string ShadowModelRef::outputKey() const {
    if (isBuiltin()) return key();
    return std::string(libraryPrefix) + ":" + CaptureNameAdmission::modelOutput(std::get<RawModelName>(value_).value());
}

std::filesystem::path ShadowModelRef::manifestURL() const {
    if (const auto* name = std::get_if<RawModelName>(&value_))
        return ModelLibrary::defaultRoot() / name->value() / std::string(ModelLibrary::files[0]);
    return {};
}

std::filesystem::path ShadowModelRef::weightsURL() const {
    if (const auto* name = std::get_if<RawModelName>(&value_))
        return ModelLibrary::defaultRoot() / name->value() / std::string(ModelLibrary::files[1]);
    return {};
}

std::set<std::string> ShadowModelRef::labels() const {
    if (const auto* choice = std::get_if<RoviroModelChoice>(&value_)) {
        auto labels = ModelChoice::labels(*choice);
        return {labels.begin(), labels.end()};
    }
    using Labels = std::set<std::string>;
    auto labels = ManifestCache::value<Labels>("labels", manifestURL(), [](std::string_view bytes) -> std::optional<Labels> {
        auto document = json::parse(bytes);
        if (!document || !document->is_object()) return std::nullopt;
        auto array = json::requireArray(*document, "labels");
        if (!array) return std::nullopt;
        auto names = json::asStringArray(**array, "labels");
        if (!names) return std::nullopt;
        return CaptureNameAdmission::admittedSounds(Labels(names->begin(), names->end()), true);
    });
    return labels.value_or(Labels{});
}

std::optional<RoviroCalibration> ShadowModelRef::calibration() const {
    if (isBuiltin()) return std::nullopt;
    return RoviroCalibration::load(manifestURL());
}

std::function<ShadowModelRef::LoadResult()> ShadowModelRef::loader() const {
    if (const auto* choice = std::get_if<RoviroModelChoice>(&value_)) {
        return [choice = *choice]() -> LoadResult {
            auto model = loadBundled(choice);
            if (!model) return std::unexpected(model.error());
            return *model;
        };
    }
    return [manifest = manifestURL(), weights = weightsURL()]() -> LoadResult {
        auto model = RoviroModel::load(manifest, weights, true);
        if (!model) return std::unexpected(LoadError{});
        return *model;
    };
}

}  // namespace burlix
