#include "BurlixCore/library/ModelSoundInfo.h"

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/support/Hashing.h"

namespace burlix {

json::Value ModelSoundInfo::toJSON() const {
    json::Value object = json::Value::object();
    if (title) object["title"] = *title;
    if (plural) object["plural"] = *plural;
    if (continuous) object["continuous"] = *continuous;
    return object;
}

std::expected<ModelSoundInfo, json::DecodeError> ModelSoundInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ModelSoundInfo info;
    info.title = take(json::optionalString(value, "title"));
    info.plural = take(json::optionalString(value, "plural"));
    info.continuous = take(json::optionalBool(value, "continuous"));
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

}  // namespace burlix

std::size_t std::hash<burlix::ModelSoundInfo>::operator()(const burlix::ModelSoundInfo& info) const noexcept {
    using burlix::combineHash;
    std::size_t seed = 0;
    const auto addText = [&seed](const std::optional<std::string>& text) {
        combineHash(seed, text ? std::hash<std::string>{}(*text) + 1 : 0);
    };
    addText(info.title);
    addText(info.plural);
    combineHash(seed, info.continuous ? (*info.continuous ? 2 : 1) : 0);
    return seed;
}
