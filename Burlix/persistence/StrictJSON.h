#pragma once
// The strict reader for the JSON documents that must be exactly one object: clip sidecars, the
// catch-up review stack, retained metadata copies and the other records whose readers must not
// guess. Before the general reader sees the text, one forward scan refuses what that reader
// would let through: a top-level value that is not an object, an object naming a key twice
// (keys compared under canonical equivalence), and nesting deeper than `maximumDepth`.
//
// No state between calls: any number of threads may call `object` at the same time.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Json.h"

namespace burlix::StrictJSON {

// The deepest level a value may lie at: the top-level object is at 0, each member or element
// one deeper than its container.
inline constexpr int maximumDepth = 128;

// Why the scan refused the text.
enum class Failure {
    malformed,     // the text breaks the JSON grammar, or its top-level value is not an object
    duplicateKey,  // an object names the same key twice
    tooDeep,       // a value lies deeper than maximumDepth
};

struct Error {
    // The scanner's refusal; none when a string did not decode or the general reader failed.
    std::optional<Failure> failure;
    // For logs: what went wrong and at which byte.
    std::string message;
};

// Scans `bytes` in one forward pass, stopping at the first problem in reading order, then reads
// them with json::parse and returns the top-level object. Every string, key or value, is decoded
// on the way (escapes resolved, UTF-8 checked); a string that does not decode and a failure of
// the general reader come back with no `failure`.
std::expected<json::Value, Error> object(std::string_view bytes);

// As `object`, but the object returned holds only its top-level members named in `keys`: the
// others are checked exactly as `object` checks them and dropped without being built. For
// callers that read a member or two of many documents.
std::expected<json::Value, Error> object(std::string_view bytes, std::span<const std::string_view> keys);

}  // namespace burlix::StrictJSON
