#pragma once
// LinearResampler: a streaming sample-rate converter for mono float audio by linear interpolation
// only. Blocks of any size give the same output as the whole stream at once (up to the rounding
// of the accumulated read position): output sample m lies at input position m × step, counted
// from the first sample given after construction or reset().
//
// One instance belongs to one stream and is used on one queue (or offline thread) at a time; it
// takes no locks. Not copyable: it is owned by its user.
#include <optional>
#include <span>
#include <vector>

namespace burlix {

class LinearResampler {
public:
    // Needs: both rates positive and finite (a device or file rate and the rate the caller needs).
    // Rates outside that contract make process() return nothing rather than loop without end.
    LinearResampler(double inputRate, double outputRate);

    LinearResampler(const LinearResampler&) = delete;
    LinearResampler& operator=(const LinearResampler&) = delete;
    LinearResampler(LinearResampler&&) = default;
    LinearResampler& operator=(LinearResampler&&) = default;

    // Takes the next block; returns the output samples whose two neighbours have both arrived
    // (possibly none). Rates less than 0.5 Hz apart return the block unchanged and keep no state.
    std::vector<float> process(std::span<const float> block);

    // Forgets the previous sample; the next block starts a new stream.
    void reset();

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    double step() const { return step_; }
    std::optional<float> previousSample() const { return previousSample_; }
    double position() const { return position_; }

private:
    double inputRate_;
    double outputRate_;
    double step_;                          // input samples advanced per output sample
    std::optional<float> previousSample_;  // last input sample of the previous block
    double position_ = 0.0;                // read position of the next output, from previousSample_
};

}  // namespace burlix
