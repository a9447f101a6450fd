#include "Burlix/settings/SettingsPatch.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsRegistry.h"

namespace burlix::SettingsPatch {

namespace {

// Optional fields: absent from a record's object form while unset, yet a patch may set them.
constexpr std::array<std::string_view, 11> soundOptionalKeys{
    "composite", "minFrames", "rearmMs", "refractoryMs", "targetRecall", "minimumDurationSeconds",
    "releaseGapSeconds", "blockedBy", "blockerRules", "speechGate", "blockedCaptures"};
constexpr std::array<std::string_view, 1> recognizerOptionalKeys{"popTargetRecall"};

std::expected<void, SettingsError> validateSound(const json::Value& patch) { return SettingsRegistry::validate(patch); }

std::expected<void, SettingsError> validateRecognizer(const json::Value& patch) {
    return SettingsRegistry::validateRecognizer(patch);
}

template <class Record, std::size_t N>
std::expected<Record, std::string> apply(const Record& current, const json::Value& patch,
                                         const std::array<std::string_view, N>& optionalKeys,
                                         std::expected<void, SettingsError> (*validate)(const json::Value&)) {
    json::Value object = current.toJSON();
    if (!object.is_object()) object = json::Value::object();
    if (!patch.is_object()) return current;
    std::size_t unknown = 0;
    for (const auto& [key, value] : patch.items()) {
        const bool optional = std::find(optionalKeys.begin(), optionalKeys.end(), key) != optionalKeys.end();
        if (!object.contains(key) && !optional) ++unknown;
    }
    if (unknown > 0) return std::unexpected("unknown fields: " + std::to_string(unknown));
    if (auto checked = validate(patch); !checked) return std::unexpected(checked.error().message);
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null()) {
            object.erase(key);
        } else {
            object[key] = value;
        }
    }
    auto decoded = Record::fromJSON(object);
    if (!decoded) return std::unexpected(decoded.error().describe());
    return *decoded;
}

}  // namespace

std::expected<RoviroSoundSettings, std::string> merged(const RoviroSoundSettings& current, const json::Value& patch) {
    return apply(current, patch, soundOptionalKeys, validateSound);
}

std::expected<RoviroRecognizerSettings, std::string> merged(const RoviroRecognizerSettings& current,
                                                             const json::Value& patch) {
    return apply(current, patch, recognizerOptionalKeys, validateRecognizer);
}

json::Value dictionary(const RoviroSoundSettings& settings) {
    json::Value object = settings.toJSON();
    return object.is_object() ? object : json::Value::object();
}

json::Value dictionary(const RoviroRecognizerSettings& settings) {
    json::Value object = settings.toJSON();
    return object.is_object() ? object : json::Value::object();
}

}  // namespace burlix::SettingsPatch
