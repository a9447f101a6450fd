#pragma once
// PopRunawaySettings: how many pops within how long latch the runaway stop. Stored as JSON data
// under the user-defaults key "popRunawaySettings"; handed to the pop bridge.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Json.h"

namespace burlix {

struct PopRunawaySettings {
    std::int64_t tripCount = 6;   // pops that trip the stop; 2 ... 30
    double windowDuration = 5;    // seconds in which they are counted; 1 ... 30

    // Trip count clamped to 2 ... 30; a non-finite window becomes 5 s, then 1 ... 30 s.
    PopRunawaySettings clamped() const;

    // {"tripCount": integer, "windowDuration": number}, in this order.
    json::Value toJSON() const;
    // Either key may be missing (6, and 5 s); the result is clamped. A present key of the wrong
    // type, or a value that is not an object, fails.
    static std::expected<PopRunawaySettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const PopRunawaySettings&) const = default;
};

}  // namespace burlix
