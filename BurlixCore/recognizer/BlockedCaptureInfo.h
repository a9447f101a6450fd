#pragma once
// BlockedCaptureInfo: the stored record of why a filed clip was blocked, made from a near miss of
// the recogniser or from a guard's decision.
#include <expected>
#include <optional>
#include <string>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/recognizer/RoviroBlockedNearMiss.h"
#include "Platform/Json.h"

namespace burlix {

struct BlockedCaptureInfo {
    std::string category;                    // a category's raw value; any text when decoded
    std::string blocker;                     // the blocking sound, or a guard's reason text
    std::optional<float> blockerConfidence;  // the blocker's probability, when known
    double gapSeconds = 0;                   // from the blocker's evidence to the blocked frame
    float confidence = 0;                    // the blocked sound's probability
    float power = 0;                         // the blocked frame's power

    // From a near miss: its category and blocker, the gap at 0.015 s per frame.
    static BlockedCaptureInfo fromNearMiss(const RoviroBlockedNearMiss& nearMiss);
    // For a capture a guard blocked: no blocker confidence, a gap of 0.
    static BlockedCaptureInfo guardBlocked(BlockedCaptureCategory category, std::string reason, float confidence,
                                           float power);

    // Keys "category", "blocker", "blockerConfidence" (only when present), "gapSeconds",
    // "confidence", "power"; all but "blockerConfidence" are required when decoding.
    json::Value toJSON() const;
    static std::expected<BlockedCaptureInfo, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const BlockedCaptureInfo&) const = default;
};

}  // namespace burlix
