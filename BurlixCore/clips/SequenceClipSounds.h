#pragma once
// The pieces of a counted call sequence that the controller, the capture pipeline and the
// sidecar readers share: which sounds have their sequences filed as one clip
// (`SequenceClipSounds`), the controller's request to file one counted sequence
// (`SequenceFiling`), and the two rules the pipeline applies to the captures it holds for a
// sequence: the order in which they are merged, and when one is given up.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

// The set of sounds (raw names) whose sequences are filed as one merged clip. One instance lives
// as long as the controller, which replaces the set each time it computes its active per-sound
// settings (main actor); the native detection callback asks it for every detection (on the
// worker's queue). Both go through `lock`, held only to assign or to test membership.
class SequenceClipSounds {
public:
    // The sounds the rule admits: `requiredCalls` greater than 1, not continuous, using the
    // per-sound recognition settings (every sound but the pop), and not blocker-only (speech,
    // background). Pure; takes no lock.
    static std::set<std::string> sounds(const RoviroSoundMap<RoviroSoundSettings>& settings);

    // Replaces the whole set.
    void replace(std::set<std::string> sounds);
    // Whether the sound with this raw name is in the set.
    bool contains(const std::string& rawName) const;

    SequenceClipSounds() = default;
    SequenceClipSounds(const SequenceClipSounds&) = delete;
    SequenceClipSounds& operator=(const SequenceClipSounds&) = delete;

private:
    mutable std::mutex lock_;
    std::set<std::string> sounds_;  // guarded by lock_; empty until the first `replace`
};

// The controller's request to file one counted sequence as one clip. A plain value, created once
// per completed sequence and consumed once by the pipeline.
struct SequenceFiling {
    std::string sound;          // raw name of the sound whose sequence is filed
    std::vector<double> calls;  // uptimes (s) at which the counted calls triggered
    std::vector<double> events; // uptimes (s) of the events the merged clip lists, one call each
    std::int64_t of = 0;        // calls the sequence needed
    double gap = 0;             // seconds from the first call to the last
    double window = 0;          // the sound's call window, seconds

    bool operator==(const SequenceFiling&) const = default;
};

// A held capture is given up once its last sample lies more than this many samples of 44.1 kHz
// audio (7 s) behind the pipeline's running sample count.
inline constexpr std::int64_t sequenceHoldLimitSamples = 308'700;

// The order in which a filing's held captures are merged: indices into `triggerUptimes` (the
// captures in the order they were held) sorted by trigger uptime, ascending; equal uptimes keep
// their held order.
std::vector<std::size_t> sequenceFilingOrder(std::span<const double> triggerUptimes);

// Whether a held capture whose first sample is `startSample` in the running count and which
// holds `sampleCount` samples has expired once `totalSamples` have been received: its last
// sample lies more than `sequenceHoldLimitSamples` back (exactly the limit still stays).
bool sequenceHoldExpired(std::int64_t totalSamples, std::int64_t startSample, std::int64_t sampleCount);

}  // namespace burlix
