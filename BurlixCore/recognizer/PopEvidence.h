#pragma once
// PopEvidence: one frame's explanation of the pop decision: probability, power and the reasons it
// was held (none when it fired).
#include <cstdint>
#include <expected>

#include "BurlixCore/recognizer/PopHoldReasons.h"
#include "Platform/Json.h"

namespace burlix {

struct PopEvidence {
    std::int64_t frameIndex = 0;
    float probability = 0;  // the pop probability of the frame
    float power = 0;        // the frame's power
    PopHoldReasons reasons;

    // Probabilities below this are not worth explaining.
    static constexpr float floor = 0.05f;

    bool fired() const { return reasons.isEmpty(); }

    // Keys "frameIndex", "probability", "power", "reasons"; all four are required.
    json::Value toJSON() const;
    static std::expected<PopEvidence, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const PopEvidence&) const = default;
};

}  // namespace burlix
