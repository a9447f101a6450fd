#pragma once
// KorvathFrameAnalysis: the framing and spectrum that the template pop and hiss recognisers share.
// Both work on 44.1 kHz mono audio in 512-sample frames advanced by 128 samples; a frame's power
// is 10·log10 of its mean square limited to −80…0 dBFS, and its spectrum is the power of the
// first 256 bins of a periodic-Hann-windowed 512-point real transform, where bin 0 carries
// DC² + Nyquist² as the packed real transform gives it.
//
// An instance owns its transform set-up and scratch buffers; it is used by one thread at a time.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "Platform/Dsp.h"

namespace burlix {

class KorvathFrameAnalysis {
public:
    static constexpr std::size_t frameLength = 512;
    static constexpr std::size_t hopLength = 128;
    static constexpr std::size_t binCount = 256;
    static constexpr double sampleRate = 44100.0;
    static constexpr double binHz = sampleRate / static_cast<double>(frameLength);  // 86.1328125 Hz

    // Stops the program with `fatalMessage` when the transform cannot be set up.
    explicit KorvathFrameAnalysis(const char* fatalMessage);

    // 10·log10(mean square) limited to −80…0; −80 for an empty frame or a mean square not above 0.
    static float powerDBFS(std::span<const float> frame);

    // The periodic Hann window w[n] = 0.5·(1 − cos(2πn/512)).
    const std::array<float, frameLength>& window() const { return window_; }

    // Needs: frame.size() == frameLength, powers.size() == binCount. Writes P[0…255]; P may hold
    // infinities when the frame does (callers that care check).
    void binPowers(std::span<const float> frame, std::span<float> powers);

private:
    Dsp::ForwardDft transform_;
    std::array<float, frameLength> window_{};
    std::vector<float> windowed_ = std::vector<float>(frameLength);
    std::vector<float> zeros_ = std::vector<float>(frameLength, 0.0f);
    std::vector<float> real_ = std::vector<float>(frameLength);
    std::vector<float> imaginary_ = std::vector<float>(frameLength);
};

// A growing buffer of samples consumed from the front a hop at a time, without moving the rest
// on every hop: consumed samples are dropped in one move when a block ends (`compact`).
class PendingSamples {
public:
    void append(std::span<const float> samples) { samples_.insert(samples_.end(), samples.begin(), samples.end()); }
    std::size_t size() const { return samples_.size() - head_; }
    std::span<const float> front(std::size_t count) const { return {samples_.data() + head_, count}; }
    void drop(std::size_t count) { head_ += count; }
    void compact();
    void clear() {
        samples_.clear();
        head_ = 0;
    }

private:
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

}  // namespace burlix
