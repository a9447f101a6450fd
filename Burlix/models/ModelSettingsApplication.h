#pragma once
// ModelSettingsApplication: the record of the last application of one model card's recommended
// settings: the digest of the recommendations applied and, per sound and setting, the value the
// application left in place. The record tells an unchanged card (nothing to re-apply) from a
// changed one, and a setting the model still owns from one the user changed since.
//
// The helpers are pure functions of their arguments; any thread. The controller reads and writes
// the stored records on the main actor.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Json.h"

namespace burlix {

struct ModelSettingsApplication {
    // Setting key → value, the flat form of one sound's settings.
    using Fields = std::map<std::string, ModelSettingValue>;
    // Sound name → its fields.
    using SoundFields = std::map<std::string, Fields>;

    // User-defaults keys: the canonical JSON of card name → record (data), and the sorted names
    // of every card ever applied (array of strings).
    static constexpr std::string_view applicationsKey = "modelSettingsApplications";
    static constexpr std::string_view appliedNamesKey = "modelSettingsAppliedNames";

    std::string digest;  // 64 lowercase hexadecimal digits
    SoundFields values;  // null where the setting was absent right after the application

    // {"digest": …, "values": {…}}; both members are required when reading, others ignored.
    json::Value toJSON() const;
    static std::expected<ModelSettingsApplication, json::DecodeError> fromJSON(const json::Value& value);

    // Compact JSON with every object's keys sorted and "/" unescaped: equal values, equal bytes.
    // Fails (with the writer's message) on a number that is not finite or text that is not UTF-8.
    static std::expected<std::string, std::string> canonicalData(const json::Value& value);
    // One sound's settings as their coded form's members, with the "blockedBy" and
    // "blockedCaptures" lists in ascending order so that their order never changes a digest.
    static std::expected<Fields, std::string> fields(const RoviroSoundSettings& settings);
    // The lowercase hexadecimal SHA-256 of the map's canonical JSON.
    static std::expected<std::string, std::string> digestOf(const SoundFields& values);

    // The stored records by card name; an absent value reads as none, one that does not decode
    // as a failure.
    static std::expected<std::map<std::string, ModelSettingsApplication>, std::string> decodeRecords(
        std::string_view data);
    static json::Value recordsJSON(const std::map<std::string, ModelSettingsApplication>& records);

    bool operator==(const ModelSettingsApplication&) const = default;
};

}  // namespace burlix
