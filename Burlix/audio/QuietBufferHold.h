#pragma once
// QuietBufferHold: decides, on the audio I/O thread, whether the worker threads a microphone
// buffer was just handed to must wake for it now. A buffer whose every sample lies well below the
// quietest sound any listener acts on (the recogniser's power gate at the current power scale,
// which is also below the template pop's and the hiss detector's floors) changes nothing that
// cannot wait a little: its work stays queued, in order, and runs when a later buffer wakes the
// workers. A buffer wakes them at once when it is loud, when loud audio came less than
// `afterSoundSeconds` before it (so that the look-ahead and every decision that follows a sound
// run as promptly as before), or when the audio already waiting would otherwise pass
// `maxHeldSeconds`. Nothing is skipped: every buffer reaches every worker in its order, so what is
// heard, judged and saved is the same; only an idle thread sleeps through silence.
//
// Threads: the audio I/O thread only.
#include <algorithm>
#include <cmath>
#include <span>

#include "Platform/WakeBatchHold.h"

namespace burlix {

class QuietBufferHold {
public:
    // Audio at most this long (seconds) waits for a wake.
    static constexpr double maxHeldSeconds = 0.04;
    // After a loud buffer, every buffer wakes the workers for this long (seconds).
    static constexpr double afterSoundSeconds = 0.5;
    // The loudest quiet sample as a power in the recogniser's units (32,768 × scale × level): half
    // its lowest judged power (15), room for the resampler's overshoot.
    static constexpr float quietPower = 7.5f;

    // `powerScale`: the recogniser's power scale for the input (1 unless the device has an
    // offset), as the capture started. A scale changed later only makes a held buffer wait; it
    // never keeps one from the workers.
    explicit QuietBufferHold(float powerScale = 1) : powerScale_(powerScale) {}
    QuietBufferHold(const QuietBufferHold&) = delete;
    QuietBufferHold& operator=(const QuietBufferHold&) = delete;

    // Called for each buffer inside the delivery's `WakeBatch`: true when it asks that the wakes
    // be held past the batch (`holdWakesPastBatch`); a delivery with any buffer that wakes
    // wakes. `samples` at `sampleRate` Hz; a buffer without samples or rate wakes.
    bool decide(std::span<const float> samples, double sampleRate);

private:
    float powerScale_;
    double heldSeconds_ = 0;                        // audio waiting since the last wake
    double sinceSoundSeconds_ = afterSoundSeconds;  // audio since the last loud buffer
};

// Defined here so that the audio closure's per-buffer check inlines.
inline bool QuietBufferHold::decide(std::span<const float> samples, double sampleRate) {
    if (samples.empty() || !(sampleRate > 0)) {
        holdWakesPastBatch(false);
        return false;
    }
    const double seconds = double(samples.size()) / sampleRate;
    // A scale below 1 would raise the quiet level above what the detectors that ignore it hear.
    const float quietLevel = quietPower / (32768.0f * std::max(powerScale_, 1.0f));
    // A sample that is not a number is not quiet: the recogniser must see it at once.
    const bool quiet = std::ranges::all_of(samples, [quietLevel](float sample) { return std::fabs(sample) < quietLevel; });
    if (!quiet) {
        sinceSoundSeconds_ = 0;
    } else if (sinceSoundSeconds_ < afterSoundSeconds) {
        sinceSoundSeconds_ += seconds;
    }
    // Sums of buffer lengths are not exact: a nanosecond's slack.
    constexpr double slack = 1e-9;
    const bool holds = quiet && sinceSoundSeconds_ >= afterSoundSeconds - slack &&
                       heldSeconds_ + seconds <= maxHeldSeconds + slack;
    heldSeconds_ = holds ? heldSeconds_ + seconds : 0;
    holdWakesPastBatch(holds);
    return holds;
}

}  // namespace burlix
