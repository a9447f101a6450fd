#pragma once
// Helpers for tests of records with JSON coding: parse a literal, and send a record through the
// compact writer and the reader, as a stored record travels.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Json.h"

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
