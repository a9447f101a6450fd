#pragma once
// FiredEvent: one fired trigger as the trigger-log service hands it back. Its times are the texts
// the service sent and are never parsed here: `onset` only serves as the page cursor of a fetch.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Json.h"

namespace burlix {

struct FiredEvent {
    std::string sound;
    std::string onset;
    std::string start;
    std::string end;
    std::optional<std::string> node = {};
    std::optional<double> confidence = {};
    std::optional<std::string> model = {};
    std::optional<std::vector<std::string>> verdict = {};

    // The four texts are required; the rest may be missing or null. Other members are ignored.
    static std::expected<FiredEvent, json::DecodeError> fromJSON(const nlohmann::json& value);

    friend bool operator==(const FiredEvent&, const FiredEvent&) = default;
};

}  // namespace burlix
