#pragma once
// RoviroDetection: one recognised sound on one frame, the main output of the recogniser.
#include <cstdint>
#include <string>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct RoviroDetection {
    std::string label;            // the recognised sound's raw value
    float confidence = 0;         // its probability on the detecting frame
    float power = 0;              // the frame's power
    std::int64_t frameIndex = 0;  // the detecting frame
    // For each recognition blocker of the sound, and for speech and background, that has had
    // evidence: frames since its latest evidence (never negative). Consumers turn frames into
    // seconds at 240 samples per frame at 16 kHz.
    RoviroSoundMap<std::int64_t> blockerAgeFrames;

    bool operator==(const RoviroDetection&) const = default;
};

}  // namespace burlix
