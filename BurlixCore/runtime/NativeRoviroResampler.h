#pragma once
// NativeRoviroResampler: brings microphone or file audio to the noise model's 16 kHz (or any other
// target rate). When it lowers the rate it first low-pass filters with a 47-tap windowed-sinc
// filter (which delays the signal by 23 input samples), then interpolates linearly; otherwise it
// only interpolates. State carries from block to block, so any block sizes give the same output.
//
// One instance per stream, used on one queue (or offline thread) at a time; no locks.
#include <span>
#include <vector>

#include "BurlixCore/runtime/LinearResampler.h"

namespace burlix {

class NativeRoviroResampler {
public:
    static constexpr int tapCount = 47;
    static constexpr int historyCount = tapCount - 1;

    // Needs: both rates positive and finite. Builds the taps once when inputRate > outputRate,
    // with cutoff min(0.45 × outputRate, 7200 Hz) / inputRate cycles per input sample.
    NativeRoviroResampler(double inputRate, double outputRate);

    NativeRoviroResampler(const NativeRoviroResampler&) = delete;
    NativeRoviroResampler& operator=(const NativeRoviroResampler&) = delete;
    NativeRoviroResampler(NativeRoviroResampler&&) = default;
    NativeRoviroResampler& operator=(NativeRoviroResampler&&) = default;

    // The 47 taps of a Hamming-windowed sinc low-pass with the given cutoff (cycles per input
    // sample), normalised in double precision to unity gain at 0 Hz, then rounded to float.
    static std::vector<float> makeLowPassTaps(double normalizedCutoff);

    // Takes the next block; returns the resampled block (possibly empty).
    std::vector<float> process(std::span<const float> block);

    // Back to the state after construction: history of zeros, fresh linear resampler.
    void reset();

    const std::vector<float>& lowPassTaps() const { return lowPassTaps_; }  // empty without filtering
    const std::vector<float>& filterHistory() const { return filterHistory_; }

private:
    LinearResampler linearResampler_;
    std::vector<float> lowPassTaps_;    // 47 taps, or none when the rate is not lowered
    std::vector<float> filterHistory_;  // the last 46 input samples; empty without taps
    std::vector<float> scratch_;        // history followed by the block, reused between blocks
};

}  // namespace burlix
