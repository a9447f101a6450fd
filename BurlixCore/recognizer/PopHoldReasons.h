#pragma once
// PopHoldReasons: why a pop was held on a frame, with short codes for logs. Coded to JSON as its
// raw value, a number.
#include <expected>
#include <string_view>
#include <vector>

#include "BurlixCore/support/OptionSet.h"
#include "Platform/Json.h"

namespace burlix {

struct PopHoldReasons : OptionSet<PopHoldReasons> {
    using OptionSet::OptionSet;

    static const PopHoldReasons confidence;  // the pop probability missed its threshold
    static const PopHoldReasons power;       // the frame power missed its threshold
    static const PopHoldReasons cooldown;    // within the pop cooldown, or not yet re-armed
    static const PopHoldReasons sequence;    // latched in sequence mode
    static const PopHoldReasons cluckVeto;   // a cluck that passed its checks holds pops
    static const PopHoldReasons cluck;       // a cluck fired on the same frame
    static const PopHoldReasons speech;      // the model heard speech on the frame or just before

    // The members' codes in the fixed order "speech", "cluck", "cluckVeto", "sequence", "cooldown",
    // "confidence", "power".
    std::vector<std::string_view> codes() const;

    json::Value toJSON() const;
    // A number from 0 to 255.
    static std::expected<PopHoldReasons, json::DecodeError> fromJSON(const json::Value& value, std::string_view path = {});
};

inline constexpr PopHoldReasons PopHoldReasons::confidence{1};
inline constexpr PopHoldReasons PopHoldReasons::power{2};
inline constexpr PopHoldReasons PopHoldReasons::cooldown{4};
inline constexpr PopHoldReasons PopHoldReasons::sequence{8};
inline constexpr PopHoldReasons PopHoldReasons::cluckVeto{16};
inline constexpr PopHoldReasons PopHoldReasons::cluck{32};
inline constexpr PopHoldReasons PopHoldReasons::speech{64};

}  // namespace burlix
