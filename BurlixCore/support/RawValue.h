#pragma once
// Enumerations with raw values. Each such `enum class E` declares, next to itself:
//   std::string_view rawValue(E value);                                   // the stored text
//   template <> std::span<const E> allCases<E>();                         // cases in their order
//   template <> std::optional<E> fromRawValue<E>(std::string_view text);  // exact match or none
// Stored texts are matched exactly (case included); any other text makes no value.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Json.h"

namespace burlix {

template <typename E>
std::span<const E> allCases();

template <typename E>
std::optional<E> fromRawValue(std::string_view text);

// The usual fromRawValue: the case whose raw value equals `text`.
template <typename E>
std::optional<E> findRawValue(std::string_view text) {
    for (E value : allCases<E>()) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

// Decodes a JSON string holding a raw value of E; another type or an unknown text fails.
template <typename E>
std::expected<E, json::DecodeError> decodeRawValue(const json::Value& value, std::string_view path = {}) {
    auto text = json::asString(value, path);
    if (!text) return std::unexpected(text.error());
    if (auto decoded = fromRawValue<E>(*text)) return *decoded;
    return std::unexpected(json::DecodeError{std::string(path), "unknown value \"" + *text + "\""});
}

// The same for the member `key` of an object, which must be present.
template <typename E>
std::expected<E, json::DecodeError> requireRawValue(const json::Value& object, std::string_view key) {
    auto text = json::requireString(object, key);
    if (!text) return std::unexpected(text.error());
    if (auto decoded = fromRawValue<E>(*text)) return *decoded;
    return std::unexpected(json::DecodeError{std::string(key), "unknown value \"" + *text + "\""});
}

}  // namespace burlix
