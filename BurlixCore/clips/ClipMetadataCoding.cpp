#include "BurlixCore/clips/ClipMetadataCoding.h"

#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix::ClipMetadataCoding {
namespace {

std::optional<Date> parseDate(std::string_view text) {
    if (auto whole = text::parseISO8601(text, text::FractionalSeconds::omitted)) return whole;
    return text::parseISO8601(text, text::FractionalSeconds::included);
}

json::DecodeError notADate(std::string_view key) { return {std::string(key), "expected an ISO 8601 date"}; }

}  // namespace

json::Value dateValue(Date date) {
    return text::iso8601(date, text::Zone::utc, text::FractionalSeconds::omitted);
}

std::expected<Date, json::DecodeError> requireDate(const json::Value& object, std::string_view key) {
    auto textValue = json::requireString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    auto date = parseDate(*textValue);
    if (!date) return std::unexpected(notADate(key));
    return *date;
}

std::expected<std::optional<Date>, json::DecodeError> optionalDate(const json::Value& object, std::string_view key) {
    auto textValue = json::optionalString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    if (!*textValue) return std::optional<Date>();
    auto date = parseDate(**textValue);
    if (!date) return std::unexpected(notADate(key));
    return date;
}

std::expected<std::optional<Uuid>, json::DecodeError> optionalUuid(const json::Value& object, std::string_view key) {
    auto textValue = json::optionalString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    if (!*textValue) return std::optional<Uuid>();
    auto uuid = Uuid::parse(**textValue);
    if (!uuid) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
    return uuid;
}

std::expected<RawObject, json::DecodeError> RawObject::fromJSON(const json::Value& value, std::string_view path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    auto text = json::compact(value);
    if (!text) return std::unexpected(json::DecodeError{std::string(path), text.error().message});
    return RawObject{std::move(*text)};
}

json::Value RawObject::toJSON() const {
    auto value = json::parse(compactText);
    return value ? std::move(*value) : json::Value::object();
}

}  // namespace burlix::ClipMetadataCoding
