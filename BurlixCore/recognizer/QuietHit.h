#pragma once
// QuietHit: a sound that the native recogniser heard only below its power gate or the
// classification floor, or only with the quiet-sound boost. Quiet hits are saved as clips of the
// sound "quiet" and never trigger an action.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"
#include "Platform/Json.h"

namespace burlix {

struct HarvestInfo;

struct QuietHit {
    // Why the frame was only quiet.
    enum class Band {
        boosted,     // power at most 15: scored amplified
        belowGate,   // classified normally, but under the sound's power gate
        belowFloor,  // above 15 but under the classification floor: scored at its own level
    };

    std::int64_t frameIndex = 0;  // first frame of the run
    Band band = Band::boosted;
    std::string label;            // the sound's label
    float score = 0;              // on the (possibly amplified) frame
    std::optional<float> unboostedScore;
    float cutoff = 0;             // the sound's probability cutoff
    float powerGate = 0;          // the sound's power gate
    float power = 0;              // the frame's power
    float boostDB = 0;            // amplification, 0 when none
    float floor = 0;              // the quiet-boost floor in force
    float targetPower = 15;
    double durationSeconds = 0;   // run length
    double bestOffsetSeconds = 0; // best frame's offset from the run's first frame

    // The record that describes the hit for its clip: recorder "quiet", the hit's score, cutoff,
    // power and floor, its label as the one top entry and as the trigger, and the hit itself.
    HarvestInfo harvestInfo() const;

    // Keys are the field names; "unboostedScore" is written only when present and may be missing
    // or null; every other key is required.
    json::Value toJSON() const;
    static std::expected<QuietHit, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const QuietHit&) const = default;
};

std::string_view rawValue(QuietHit::Band band);
template <>
std::span<const QuietHit::Band> allCases<QuietHit::Band>();
template <>
std::optional<QuietHit::Band> fromRawValue<QuietHit::Band>(std::string_view text);

}  // namespace burlix
