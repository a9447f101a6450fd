#pragma once
// CluckCandidateSampler: keeps a live plot readable by reporting at most one candidate per window
// of 7 frames (105 ms): the strongest (or, on request, the weakest) one, reported on the first call
// at least 7 frames after the window's first candidate, with its own frame index. A firing drops
// the window and, unless keeping the weakest, suppresses candidates for the next 7 frames.
// Owned and called by one frame matcher on its thread.
#include <cstdint>
#include <optional>

#include "BurlixCore/recognizer/CluckCandidate.h"

namespace burlix {

class CluckCandidateSampler {
public:
    static constexpr std::int64_t windowFrames = 7;

    void reset();

    // Takes this frame's candidate (if any) for frame `frameIndex`; `acceptedCluck` says the sound
    // fired on this frame. Returns the candidate to plot now, if any.
    std::optional<CluckCandidate> process(const std::optional<CluckCandidate>& candidate, std::int64_t frameIndex,
                                          bool acceptedCluck, bool keepWeakest);

private:
    std::optional<std::int64_t> windowStart_;  // frame of the window's first candidate
    std::optional<CluckCandidate> peak_;       // the candidate kept for the window
    std::int64_t suppressedUntilFrame_ = -1;   // no candidates up to and including this frame
};

}  // namespace burlix
