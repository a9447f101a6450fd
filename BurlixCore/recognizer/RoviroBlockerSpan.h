#pragma once
// RoviroBlockerSpan: a closed stretch of frames on which a blocking sound had evidence. The veto
// step of the frame matcher opens, extends and closes spans.
#include <cstdint>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct RoviroBlockerSpan {
    RoviroSound sound;               // the blocking sound
    std::int64_t startFrame = 0;     // first frame of the span
    std::int64_t endFrame = 0;       // last frame with evidence
    std::int64_t evidenceFrames = 0; // frames with evidence inside the span
    float peakConfidence = 0;        // highest probability of the blocker inside the span
    float peakPower = 0;             // highest frame power inside the span

    bool operator==(const RoviroBlockerSpan&) const = default;
};

}  // namespace burlix
