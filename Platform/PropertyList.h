#pragma once
// Binary property lists (the "bplist00" format, version 200 of the serializer), on libplist.
// Only what the program stores in them: arrays of texts, such as the Finder tag attribute of a
// clip. Pure functions; any thread.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace burlix::PropertyList {

// Property lists larger than this are not parsed (an attribute is far smaller).
inline constexpr std::size_t maximumBytes = 1024 * 1024;

struct Error {
    std::string message;
    // The bytes are no property list at all (as opposed to one of another shape).
    bool unparsable = false;
};

// The binary property list of an array holding `texts` in order. Fails for a text that is not
// valid UTF-8 or holds a NUL.
std::expected<std::string, Error> binaryStringArray(const std::vector<std::string>& texts);

// The texts of a property list (binary or XML) whose root is an array of texts. Fails for
// anything else: unparsable bytes, another root, a non-text element, more than `maximumBytes`.
std::expected<std::vector<std::string>, Error> stringArray(std::string_view bytes);

// General property lists as JSON values: a dictionary is an object, an array an array, a string
// a string, a Boolean a Boolean, a real a floating number and an integer an integer (the JSON
// value keeps them apart). Dates, data and other node types are not carried.

// The binary property list of `value`. Fails for null, a negative integer, a text that is not
// valid UTF-8 or holds a NUL, or nesting deeper than 64 levels.
std::expected<std::string, Error> binary(const nlohmann::json& value);

// The value of a property list (binary or XML). Fails for unparsable bytes, more than
// `maximumBytes`, a node type that has no JSON form, or nesting deeper than 64 levels.
std::expected<nlohmann::json, Error> value(std::string_view bytes);

}  // namespace burlix::PropertyList
