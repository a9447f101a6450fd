#pragma once
// Helpers for tests of the vocabulary's records: parse a literal, send a record through the
// compact writer and the reader as a stored record travels, and print sounds readably.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Json.h"

namespace burlix {

// Sounds print as their raw values in failure messages.
inline void PrintTo(const RoviroSound& sound, std::ostream* out) { *out << '"' << sound.rawValue() << '"'; }

}  // namespace burlix

namespace burlix::test {

inline json::Value parseJSON(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : json::Value();
}

// The record written by the compact writer and decoded again.
template <typename Record>
auto throughJSON(const Record& record) {
    auto text = json::compact(record.toJSON());
    EXPECT_TRUE(text.has_value());
    return Record::fromJSON(parseJSON(text ? *text : "null"));
}

// The keys of a JSON object, sorted.
inline std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace burlix::test
