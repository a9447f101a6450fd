#pragma once
// RoviroBlockedNearMiss: the recogniser's report that a sound passed its own thresholds on a frame
// and was blocked by another sound. The frame matcher makes it, the recogniser collects it, and
// the controller decides whether to file a blocked clip (BlockedCaptureInfo).
#include <cstdint>
#include <optional>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct RoviroBlockedNearMiss {
    RoviroSound sound;                       // the blocked sound
    float confidence = 0;                    // its probability on the blocked frame
    float power = 0;                         // the frame's power
    std::int64_t frameIndex = 0;             // the blocked frame
    RoviroSound blocker;                     // the blocking sound
    std::optional<float> blockerConfidence;  // the blocker's probability, when known
    std::int64_t gapFrames = 0;              // frames from the blocker's evidence; never negative

    BlockedCaptureCategory category() const { return BlockedCapture::category(blocker); }

    bool operator==(const RoviroBlockedNearMiss&) const = default;
};

}  // namespace burlix
