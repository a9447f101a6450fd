#pragma once
// KorvathMiss: whether the template recogniser (Korvath) matched a pop that the noise model
// (Roviro) triggered and, when it did not, why: it matched elsewhere in the clip, it had nothing
// to compare near the trigger, or what it saw there was too different from the template. The
// clip pipeline stores it in a clip's metadata; no result means Korvath agreed.
//
// A pure value and a pure function; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "BurlixCore/clips/PopAnalysisHistory.h"
#include "Platform/Json.h"

namespace burlix {

struct KorvathMiss {
    // Frames within this many seconds of the trigger (inclusive) are near it.
    static constexpr double windowSeconds = 0.1;

    std::string reason;   // "matchedElsewhere", "noMatch" or "tooDifferent"
    std::string detail;   // one sentence for a person
    std::string summary;  // short form for lists and comments
    float sensitivity = 0;  // a frame matches when its distance is below it
    std::optional<float> nearDistance;   // smallest distance near the trigger
    std::optional<float> bestDistance;   // smallest distance anywhere
    std::optional<std::int64_t> bestOffsetMs;  // that frame's time from the trigger, whole ms

    // None when some frame near the trigger has a distance below `sensitivity` (Korvath matched);
    // otherwise the explanation of the miss.
    static std::optional<KorvathMiss> explain(std::span<const PopAnalysisFrame> frames, float sensitivity);

    // JSON keys are the field names; the three optional ones only when present. The first four
    // are required when decoding.
    json::Value toJSON() const;
    static std::expected<KorvathMiss, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const KorvathMiss&) const = default;
};

}  // namespace burlix
