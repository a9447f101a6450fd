#pragma once
// The program's one JSON reader and its two writers (compact and pretty), plus the checked
// decode helpers that every record's fromJSON uses.
//
// Values are nlohmann::json (only the forward declaration here: the full header stays in .cpp
// files). Rules shared by the whole program:
// - Numbers written must be finite: NaN and infinity are refused, never written as null.
// - Strings written must be valid UTF-8: the writer's error comes back as a WriteError.
// - A 32-bit float goes in through `floatValue`, so that it is written by its shortest float
//   text (0.1f is written "0.1"); where a value is widened to 64 bits, store (double)f instead.
// - The pretty writer lays text out as the Mac's writer did, because readers search the text:
//   two spaces per level, `"key" : value`, keys sorted by their UTF-8 bytes, "/" not escaped.
//   The compact writer has no whitespace at all and also sorts keys.
// - Doubles are written by their shortest round-trip text; an integral double has no fraction
//   (5.0 is written "5"), which reads back as the same number through every decode helper.
// - Reading: an integral number (5 or 5.0) reads as an integer; a Boolean never reads as a
//   number; a number never reads as a Boolean. Every decode helper checks the JSON type first.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace burlix::json {

using Value = nlohmann::json;

struct WriteError {
    enum class Kind { nonFiniteNumber, invalidUTF8 };
    Kind kind;
    std::string message;  // names the offending key path where known
};

struct ParseError {
    std::string message;  // the reader's own description, with the byte offset
};

// A failed decode: `path` is the dotted key path of the offending value ("settings.threshold"),
// `message` says what was wrong ("missing", "expected a string", ...).
struct DecodeError {
    std::string path;
    std::string message;
    std::string describe() const;  // "settings.threshold: expected a number"
    // The same failure seen from the enclosing value, for nested records: with path
    // "threshold", under("settings") has path "settings.threshold"; an index segment such as
    // "[2]" is joined without a dot.
    DecodeError under(std::string_view parent) const;
};

// --- writing ---
std::expected<std::string, WriteError> compact(const Value& value);
std::expected<std::string, WriteError> pretty(const Value& value);

// A JSON number holding the float's shortest decimal text (0.1f becomes 0.1, not 0.10000000149…).
Value floatValue(float value);

// --- reading ---
// Parses one JSON text (any top-level value). Strings must be valid UTF-8 (escapes included:
// an unpaired surrogate fails), numbers must fit a double, and nesting deeper than 512 levels is
// refused so that recursive walks of the result stay bounded. Duplicate keys are not detected
// here (the last one wins): documents that must refuse them go through StrictJSON first.
std::expected<Value, ParseError> parse(std::string_view text);

// The member `key` of `object`; none when `object` is not an object or has no such member.
const Value* member(const Value& object, std::string_view key);

// --- checked decoding of one key of an object ---
// `require…` fails when the key is missing or of the wrong type; `optional…` yields nullopt when
// the key is missing or null and fails when it is present with the wrong type.
// The object itself must be a JSON object (checked by `requireObject`).
std::expected<void, DecodeError> requireObject(const Value& value, std::string_view path = {});

std::expected<std::string, DecodeError> requireString(const Value& object, std::string_view key);
std::expected<std::optional<std::string>, DecodeError> optionalString(const Value& object, std::string_view key);

std::expected<bool, DecodeError> requireBool(const Value& object, std::string_view key);
std::expected<std::optional<bool>, DecodeError> optionalBool(const Value& object, std::string_view key);

// Integers: an integral number, also written with a fraction of zero (5.0); out of range fails.
std::expected<std::int64_t, DecodeError> requireInt(const Value& object, std::string_view key);
std::expected<std::optional<std::int64_t>, DecodeError> optionalInt(const Value& object, std::string_view key);

// Any finite number.
std::expected<double, DecodeError> requireDouble(const Value& object, std::string_view key);
std::expected<std::optional<double>, DecodeError> optionalDouble(const Value& object, std::string_view key);

// A number narrowed to float; a finite double beyond float's range fails.
std::expected<float, DecodeError> requireFloat(const Value& object, std::string_view key);
std::expected<std::optional<float>, DecodeError> optionalFloat(const Value& object, std::string_view key);

// Containers: returns a pointer into `object` (valid while it lives).
std::expected<const Value*, DecodeError> requireArray(const Value& object, std::string_view key);
std::expected<const Value*, DecodeError> optionalArray(const Value& object, std::string_view key);  // nullptr when absent
std::expected<const Value*, DecodeError> requireObjectMember(const Value& object, std::string_view key);
std::expected<const Value*, DecodeError> optionalObjectMember(const Value& object, std::string_view key);

// Whole-value readers for array elements and other unkeyed values.
std::expected<std::string, DecodeError> asString(const Value& value, std::string_view path = {});
std::expected<bool, DecodeError> asBool(const Value& value, std::string_view path = {});
std::expected<std::int64_t, DecodeError> asInt(const Value& value, std::string_view path = {});
std::expected<double, DecodeError> asDouble(const Value& value, std::string_view path = {});
std::expected<float, DecodeError> asFloat(const Value& value, std::string_view path = {});
std::expected<std::vector<std::string>, DecodeError> asStringArray(const Value& value, std::string_view path = {});

}  // namespace burlix::json
