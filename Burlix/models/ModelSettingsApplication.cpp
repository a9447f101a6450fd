#include "Burlix/models/ModelSettingsApplication.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "Platform/Digest.h"

namespace burlix {

namespace {

// The ordering key of a list element: strings as string("…") with quotes and backslashes
// escaped, anything else by its canonical JSON.
std::string rendering(const ModelSettingValue& element) {
    if (const auto* text = std::get_if<std::string>(&element.value)) {
        std::string out = "string(\"";
        for (char c : *text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\")";
    }
    return json::compact(element.toJSON()).value_or(std::string());
}

}  // namespace

json::Value ModelSettingsApplication::toJSON() const {
    json::Value object = json::Value::object();
    object["digest"] = digest;
    json::Value all = json::Value::object();
    for (const auto& [sound, fields] : values) {
        json::Value each = json::Value::object();
        for (const auto& [key, value] : fields) each[key] = value.toJSON();
        all[sound] = std::move(each);
    }
    object["values"] = std::move(all);
    return object;
}

std::expected<ModelSettingsApplication, json::DecodeError> ModelSettingsApplication::fromJSON(const json::Value& value) {
    if (auto checked = json::requireObject(value); !checked) return std::unexpected(checked.error());
    ModelSettingsApplication record;
    auto digest = json::requireString(value, "digest");
    if (!digest) return std::unexpected(digest.error());
    record.digest = std::move(*digest);
    auto values = json::requireObjectMember(value, "values");
    if (!values) return std::unexpected(values.error());
    for (const auto& [sound, fields] : (*values)->items()) {
        if (!fields.is_object()) return std::unexpected(json::DecodeError{"values." + sound, "expected an object"});
        Fields decoded;
        for (const auto& [key, each] : fields.items()) {
            auto setting = ModelSettingValue::fromJSON(each);
            if (!setting) return std::unexpected(setting.error().under(key).under(sound).under("values"));
            decoded.insert_or_assign(key, std::move(*setting));
        }
        record.values.insert_or_assign(sound, std::move(decoded));
    }
    return record;
}

std::expected<std::string, std::string> ModelSettingsApplication::canonicalData(const json::Value& value) {
    // The writer keeps object members in key order and never escapes "/".
    auto text = json::compact(value);
    if (!text) return std::unexpected(text.error().message);
    return std::move(*text);
}

std::expected<ModelSettingsApplication::Fields, std::string> ModelSettingsApplication::fields(
    const RoviroSoundSettings& settings) {
    auto text = canonicalData(settings.toJSON());
    if (!text) return std::unexpected(text.error());
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("settings are not a JSON object"));
    Fields result;
    for (const auto& [key, each] : parsed->items()) {
        auto value = ModelSettingValue::fromJSON(each);
        if (!value) return std::unexpected(value.error().describe());
        result.insert_or_assign(key, std::move(*value));
    }
    // Blocker lists are sets: their order must never change a digest.
    for (const char* key : {"blockedBy", "blockedCaptures"}) {
        auto found = result.find(key);
        if (found == result.end()) continue;
        auto* list = std::get_if<ModelSettingValue::Array>(&found->second.value);
        if (list == nullptr) continue;
        std::stable_sort(list->begin(), list->end(), [](const ModelSettingValue& a, const ModelSettingValue& b) {
            return rendering(a) < rendering(b);
        });
    }
    return result;
}

std::expected<std::string, std::string> ModelSettingsApplication::digestOf(const SoundFields& values) {
    json::Value object = json::Value::object();
    for (const auto& [sound, fields] : values) {
        json::Value each = json::Value::object();
        for (const auto& [key, value] : fields) each[key] = value.toJSON();
        object[sound] = std::move(each);
    }
    auto text = canonicalData(object);
    if (!text) return std::unexpected(text.error());
    return Digest::sha256Hex(std::string_view(*text));
}

std::expected<std::map<std::string, ModelSettingsApplication>, std::string> ModelSettingsApplication::decodeRecords(
    std::string_view data) {
    auto parsed = json::parse(data);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object()) return std::unexpected(std::string("expected an object of records"));
    std::map<std::string, ModelSettingsApplication> records;
    for (const auto& [name, each] : parsed->items()) {
        auto record = fromJSON(each);
        if (!record) return std::unexpected(record.error().under(name).describe());
        records.insert_or_assign(name, std::move(*record));
    }
    return records;
}

json::Value ModelSettingsApplication::recordsJSON(const std::map<std::string, ModelSettingsApplication>& records) {
    json::Value object = json::Value::object();
    for (const auto& [name, record] : records) object[name] = record.toJSON();
    return object;
}

}  // namespace burlix
