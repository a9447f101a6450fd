#include "Burlix/clips/ModelUsageRecords.h"

#include <array>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

using Kind = ModelUsageIdentity::Kind;
constexpr std::string_view builtinPrefix = "builtin:";

constexpr std::array<std::pair<Kind, std::string_view>, 4> kindNames{{
    {Kind::builtin, "builtin"},
    {Kind::raw, "raw"},
    {Kind::opaque, "opaque"},
    {Kind::quarantined, "quarantined"},
}};

ModelUsageIdentity quarantine(std::string_view value) {
    return {Kind::quarantined, CaptureNameAdmission::modelOutput(value)};
}

// A name the safe-name rule accepts, as the capture-name rules let it be written.
ModelUsageIdentity admittedName(std::string_view name) {
    std::string out = CaptureNameAdmission::modelOutput(name);
    if (out == name) return {Kind::raw, std::string(name)};
    return {Kind::opaque, std::move(out)};
}

// The built-in choice named after "builtin:", other than the trained one.
bool namesBuiltin(std::string_view value) {
    if (!value.starts_with(builtinPrefix)) return false;
    const auto choice = fromRawValue<RoviroModelChoice>(value.substr(builtinPrefix.size()));
    return choice && *choice != RoviroModelChoice::trained;
}

bool acceptedRaw(std::string_view value) {
    return CaptureNameAdmission::model(value) && !CaptureNameAdmission::isOpaqueModel(value);
}

std::string indexPath(std::size_t index) { return "[" + std::to_string(index) + "]"; }

}  // namespace

std::string_view rawValue(ModelUsageIdentity::Kind kind) {
    for (const auto& [each, name] : kindNames) {
        if (each == kind) return name;
    }
    return "quarantined";
}

template <>
std::optional<ModelUsageIdentity::Kind> fromRawValue<ModelUsageIdentity::Kind>(std::string_view text) {
    for (const auto& [each, name] : kindNames) {
        if (name == text) return each;
    }
    return std::nullopt;
}

ModelUsageIdentity ModelUsageIdentity::admit(Kind kind, std::string_view value) {
    switch (kind) {
        case Kind::builtin: {
            auto identity = legacy(value);
            if (identity.kind == Kind::builtin) return identity;
            return quarantine(value);
        }
        case Kind::raw:
            if (!RawModelName::make(value)) return quarantine(value);
            return admittedName(value);
        case Kind::opaque:
            if (CaptureNameAdmission::isOpaqueModel(value)) return {Kind::opaque, std::string(value)};
            return quarantine(value);
        case Kind::quarantined:
            break;
    }
    return quarantine(value);
}

ModelUsageIdentity ModelUsageIdentity::legacy(std::string_view value) {
    if (namesBuiltin(value)) return {Kind::builtin, std::string(value)};
    if (RawModelName::make(value)) return admittedName(value);
    return quarantine(value);
}

std::optional<ModelUsageIdentity> ModelUsageIdentity::key(RoviroModelChoice choice,
                                                          const std::optional<std::string>& trainedName) {
    if (choice != RoviroModelChoice::trained) {
        return ModelUsageIdentity{Kind::builtin, std::string(builtinPrefix) + std::string(rawValue(choice))};
    }
    if (!trainedName || !RawModelName::make(*trainedName)) return std::nullopt;
    return admittedName(*trainedName);
}

bool ModelUsageIdentity::acceptedForEvent() const {
    switch (kind) {
        case Kind::builtin: return namesBuiltin(value);
        case Kind::raw: return acceptedRaw(value);
        case Kind::opaque: return CaptureNameAdmission::isOpaqueModel(value);
        case Kind::quarantined: return false;
    }
    return false;
}

bool ModelUsageIdentity::acceptedForCounts() const {
    if (kind == Kind::quarantined) return CaptureNameAdmission::model(value);
    return acceptedForEvent();
}

json::Value ModelUsageIdentity::toJSON() const {
    return json::Value{{"kind", std::string(rawValue(kind))}, {"value", value}};
}

std::expected<ModelUsageIdentity, json::DecodeError> ModelUsageIdentity::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    const std::string kindText = take(json::requireString(value, "kind"));
    const std::string text = take(json::requireString(value, "value"));
    if (take.failed()) return std::unexpected(take.error());
    const auto kind = fromRawValue<Kind>(kindText);
    if (!kind) return std::unexpected(json::DecodeError{"kind", "unknown identity kind"});
    return admit(*kind, text);
}

json::Value ModelUsageDayCount::toJSON() const {
    return json::Value{{"detections", detections}, {"captures", captures}};
}

std::expected<ModelUsageDayCount, json::DecodeError> ModelUsageDayCount::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ModelUsageDayCount count;
    count.detections = take(json::requireInt(value, "detections"));
    count.captures = take(json::requireInt(value, "captures"));
    if (take.failed()) return std::unexpected(take.error());
    return count;
}

json::Value modelsJSON(const ModelUsageModels& models) {
    json::Value array = json::Value::array();
    for (const auto& [identity, count] : models) {
        array.push_back(identity.toJSON());
        array.push_back(count.toJSON());
    }
    return array;
}

std::expected<ModelUsageModels, json::DecodeError> modelsFromJSON(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::DecodeError{"", "expected an array"});
    if (value.size() % 2 != 0) return std::unexpected(json::DecodeError{"", "odd number of elements"});
    ModelUsageModels models;
    for (std::size_t index = 0; index < value.size(); index += 2) {
        auto identity = ModelUsageIdentity::fromJSON(value[index]);
        if (!identity) return std::unexpected(identity.error().under(indexPath(index)));
        auto count = ModelUsageDayCount::fromJSON(value[index + 1]);
        if (!count) return std::unexpected(count.error().under(indexPath(index + 1)));
        models.insert_or_assign(std::move(*identity), *count);  // the later pair wins
    }
    return models;
}

std::expected<json::Value, json::DecodeError> ModelUsageEvent::toJSON(EventDates dates) const {
    json::Value object = json::Value::object();
    if (dates == EventDates::iso8601) {
        object["at"] = text::iso8601(at, text::Zone::utc, text::FractionalSeconds::omitted);
    } else {
        object["at"] = referenceDateSeconds(at);
    }
    object["model"] = identity.value;
    object["identityKind"] = std::string(rawValue(identity.kind));
    object["event"] = event;
    if (journalEventID) object["journalEventID"] = journalEventID->uuidString();
    return object;
}

std::expected<ModelUsageEvent, json::DecodeError> ModelUsageEvent::fromJSON(const json::Value& value, EventDates dates) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    ModelUsageEvent made;
    json::FieldDecoder take;
    if (dates == EventDates::iso8601) {
        const std::string text = take(json::requireString(value, "at"));
        if (take.failed()) return std::unexpected(take.error());
        auto date = text::parseISO8601(text, text::FractionalSeconds::omitted);
        if (!date) return std::unexpected(json::DecodeError{"at", "expected an ISO 8601 date"});
        made.at = *date;
    } else {
        const double seconds = take(json::requireDouble(value, "at"));
        if (take.failed()) return std::unexpected(take.error());
        auto date = dateFromReferenceSeconds(seconds);
        if (!date) return std::unexpected(json::DecodeError{"at", "expected a date"});
        made.at = *date;
    }
    const std::string model = take(json::requireString(value, "model"));
    made.event = take(json::requireString(value, "event"));
    const auto kindText = take(json::optionalString(value, "identityKind"));
    const auto eventID = take(json::optionalString(value, "journalEventID"));
    if (take.failed()) return std::unexpected(take.error());
    if (kindText) {
        const auto kind = fromRawValue<ModelUsageIdentity::Kind>(*kindText);
        if (!kind) return std::unexpected(json::DecodeError{"identityKind", "unknown identity kind"});
        made.identity = ModelUsageIdentity::admit(*kind, model);
    } else {
        made.identity = ModelUsageIdentity::legacy(model);
    }
    if (eventID) {
        made.journalEventID = Uuid::parse(*eventID);
        if (!made.journalEventID) return std::unexpected(json::DecodeError{"journalEventID", "expected a UUID"});
    }
    return made;
}

json::Value ModelUsageStoredCounts::toJSON() const {
    json::Value dayObject = json::Value::object();
    for (const auto& [day, models] : days) dayObject[day] = modelsJSON(models);
    return json::Value{{"version", version}, {"days", std::move(dayObject)}};
}

std::expected<ModelUsageStoredCounts, json::DecodeError> ModelUsageStoredCounts::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ModelUsageStoredCounts stored;
    stored.version = take(json::requireInt(value, "version"));
    const json::Value* days = take(json::requireObjectMember(value, "days"));
    if (take.failed()) return std::unexpected(take.error());
    if (!days->is_object()) return std::unexpected(json::DecodeError{"days", "expected an object"});
    for (const auto& [day, models] : days->items()) {
        auto decoded = modelsFromJSON(models);
        if (!decoded) return std::unexpected(decoded.error().under("days").under(day));
        stored.days[day] = std::move(*decoded);
    }
    return stored;
}

namespace ModelUsageDay {
std::string dayString(Clock::Date date) { return text::dayString(date, text::Zone::local); }
bool isDay(std::string_view day) { return ClipMetadataPrivacy::allows(day, ClipMetadataPrivacy::Rule::day); }
}  // namespace ModelUsageDay

}  // namespace burlix
