#include "BurlixCore/recognizer/PopHoldReasons.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace burlix {

std::vector<std::string_view> PopHoldReasons::codes() const {
    static constexpr std::array<std::pair<PopHoldReasons, std::string_view>, 7> kCodeOrder{{
        {PopHoldReasons::speech, "speech"},
        {PopHoldReasons::cluck, "cluck"},
        {PopHoldReasons::cluckVeto, "cluckVeto"},
        {PopHoldReasons::sequence, "sequence"},
        {PopHoldReasons::cooldown, "cooldown"},
        {PopHoldReasons::confidence, "confidence"},
        {PopHoldReasons::power, "power"},
    }};
    std::vector<std::string_view> result;
    for (const auto& [member, code] : kCodeOrder) {
        if (contains(member)) result.push_back(code);
    }
    return result;
}

json::Value PopHoldReasons::toJSON() const { return json::Value(rawValue()); }

std::expected<PopHoldReasons, json::DecodeError> PopHoldReasons::fromJSON(const json::Value& value,
                                                                          std::string_view path) {
    auto raw = json::asInt(value, path);
    if (!raw) return std::unexpected(raw.error());
    if (*raw < 0 || *raw > std::numeric_limits<std::uint8_t>::max()) {
        return std::unexpected(json::DecodeError{std::string(path), "out of range"});
    }
    return PopHoldReasons(static_cast<std::uint8_t>(*raw));
}

}  // namespace burlix
