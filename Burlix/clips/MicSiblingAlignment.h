#pragma once
// MicSiblingAlignment: how far a sibling microphone's window must be shifted to line up with a
// clip. The sibling window starts `margin` samples before the clip, so with no delay between the
// microphones the clip's first sample lies at sibling sample `margin`. The search correlates the
// clip's first second with the sibling over lags 0 … 2 × margin: coarsely at a quarter of the
// rate, then sample by sample around the coarse peak. A weak correlation (|r| < 0.3) keeps the
// clock's answer, `margin`. Pure; any thread.
#include <cstdint>
#include <span>
#include <vector>

namespace burlix::MicSiblingAlignment {

struct Result {
    std::int64_t offset = 0;  // the sibling sample that lines up with the clip's first sample
    float correlation = 0;    // normalised correlation at `offset`, with its sign
    bool matched = false;     // the correlation was strong enough to use the offset

    bool operator==(const Result&) const = default;
};

// Both signals at `sampleRate`. Never fails: without a usable template (under 64 samples), a
// positive margin, enough sibling audio or any energy, the result is (margin, 0, false).
Result align(std::span<const float> primary, std::span<const float> sibling, std::int64_t margin, double sampleRate);

// One output per whole group of 4 samples: the group's mean, summed in order. Empty under 4.
std::vector<float> decimate(std::span<const float> samples);

}  // namespace burlix::MicSiblingAlignment
