#pragma once
// FieldDecoder: reads a record's fields one after another through the checked decode helpers of
// Platform/Json.h and keeps the first failure, so that a fromJSON reads as a list of fields:
//
//     json::FieldDecoder take;
//     record.enabled = take(json::requireBool(value, "enabled"));
//     record.power = take(json::requireFloat(value, "power"));
//     if (take.failed()) return std::unexpected(take.error());
//
// After a failure every later call still evaluates its argument but returns a value-initialised
// T, and the record must not be used. Not thread-safe; one decoder per decode.
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::json {

// The UUID whose text is under `key`: the member's own failure when it is missing or not text,
// "expected a UUID" when the text is not one.
inline std::expected<Uuid, DecodeError> requireUuid(const Value& object, std::string_view key) {
    auto text = requireString(object, key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto id = Uuid::parse(*text)) return *id;
    return std::unexpected(DecodeError{std::string(key), "expected a UUID"});
}

// The record under `key`, decoded by Record::fromJSON: nullopt when the key is absent or null,
// the member's own failure (its path under `key`) when it does not decode.
template <typename Record>
std::expected<std::optional<Record>, DecodeError> optionalRecord(const Value& object, std::string_view key) {
    auto member = optionalObjectMember(object, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::nullopt;
    auto decoded = Record::fromJSON(**member);
    if (!decoded) return std::unexpected(decoded.error().under(key));
    return std::optional<Record>(std::move(*decoded));
}

class FieldDecoder {
public:
    template <typename T>
    T operator()(std::expected<T, DecodeError> result) {
        if (result) return std::move(*result);
        if (!error_) error_ = std::move(result.error());
        return T{};
    }

    // Records a failure found by the caller's own checks (the first failure wins).
    void fail(DecodeError error) {
        if (!error_) error_ = std::move(error);
    }

    bool failed() const { return error_.has_value(); }
    const DecodeError& error() const { return *error_; }

private:
    std::optional<DecodeError> error_;
};

}  // namespace burlix::json
