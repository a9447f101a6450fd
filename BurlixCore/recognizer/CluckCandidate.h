#pragma once
// CluckCandidate: a frame on which a sound was a candidate but did not fire, with its reasons;
// plotted in the live views. RoviroSoundCandidate labels one with its sound, for sounds other
// than the cluck.
#include <cstdint>

#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct CluckCandidate {
    float confidence = 0;  // the sound's probability
    float power = 0;
    std::int64_t frameIndex = 0;
    CluckRejectionReasons rejectionReasons;
    // A latched continuous sound met its thresholds again; always false for the cluck and the pop.
    bool isOngoing = false;

    bool operator==(const CluckCandidate&) const = default;
};

struct RoviroSoundCandidate {
    RoviroSound sound;
    CluckCandidate candidate;

    bool operator==(const RoviroSoundCandidate&) const = default;
};

}  // namespace burlix
