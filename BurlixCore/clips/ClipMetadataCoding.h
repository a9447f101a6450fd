#pragma once
// Coding rules shared by the records stored in clip sidecars (the clip's metadata record and the
// records nested in it): dates as ISO 8601 texts, nested records under a key, and nested objects
// carried through unchanged.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMetadataCoding {

using Date = std::chrono::system_clock::time_point;

// A date as the clip saver writes it: ISO 8601 in UTC with whole seconds ("2025-01-02T15:04:05Z");
// the fraction of a second is dropped.
json::Value dateValue(Date date);

// Reads a date written as an ISO 8601 internet date-time with a zone, with or without a fraction
// of a second. A missing key fails `requireDate`; null or missing gives none from `optionalDate`;
// any other value fails both.
std::expected<Date, json::DecodeError> requireDate(const json::Value& object, std::string_view key);
std::expected<std::optional<Date>, json::DecodeError> optionalDate(const json::Value& object, std::string_view key);

// A UUID written as its text (either letter case when reading); null or missing gives none,
// any other value fails.
std::expected<std::optional<Uuid>, json::DecodeError> optionalUuid(const json::Value& object, std::string_view key);

// A nested JSON object carried through a record unchanged, for nested records whose own type
// belongs to another part of the program. Kept as compact text so the record stays a plain,
// comparable value.
struct RawObject {
    std::string compactText = "{}";

    // Fails unless `value` is a JSON object.
    static std::expected<RawObject, json::DecodeError> fromJSON(const json::Value& value, std::string_view path = {});
    json::Value toJSON() const;

    bool operator==(const RawObject&) const = default;
};

// The nested record under `key`, decoded by `Record::fromJSON`; its errors are reported under
// `key`. Required: a missing key or null fails. Optional: missing or null gives none.
template <typename Record>
std::expected<Record, json::DecodeError> requireRecord(const json::Value& object, std::string_view key);
template <typename Record>
std::expected<std::optional<Record>, json::DecodeError> optionalRecord(const json::Value& object, std::string_view key);

// --- implementation of the templates ---

template <typename Record>
std::expected<Record, json::DecodeError> requireRecord(const json::Value& object, std::string_view key) {
    auto member = json::requireObjectMember(object, key);
    if (!member) return std::unexpected(member.error());
    auto record = Record::fromJSON(**member);
    if (!record) return std::unexpected(record.error().under(key));
    return record;
}

template <typename Record>
std::expected<std::optional<Record>, json::DecodeError> optionalRecord(const json::Value& object, std::string_view key) {
    auto member = json::optionalObjectMember(object, key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::optional<Record>();
    auto record = Record::fromJSON(**member);
    if (!record) return std::unexpected(record.error().under(key));
    return std::optional<Record>(std::move(*record));
}

}  // namespace burlix::ClipMetadataCoding
