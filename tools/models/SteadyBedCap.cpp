#include "tools/models/SteadyBedCap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace burlix {

namespace {

Dsp::ForwardDft makeDft() {
    auto setup = Dsp::ForwardDft::create(SteadyBedCap::fftSamples);
    if (!setup) {
        std::fputs("Unable to initialize the bed cap's Fourier transform\n", stderr);
        std::abort();
    }
    return std::move(*setup);
}

constexpr float kNoPower = std::numeric_limits<float>::infinity();
// Smoothing a bin's power over about 60 ms narrows its spread, so its lowest value over 3 s lies
// only about 3.6 dB under a noise bed's mean; ×2.3 brings it to the mean.
constexpr float kSmoothing = 0.85F;
constexpr float kSmoothedFloorBias = 2.3F;

}  // namespace

SteadyBedCap::SteadyBedCap(Floor floorKind)
    : dft_(makeDft()),
      window_(frameSamples, 0.0F),
      frame_(frameSamples, 0.0F),
      ready_(hopSamples, 0.0F),
      overlap_(hopSamples, 0.0F),
      real_(fftSamples, 0.0F),
      imaginary_(fftSamples, 0.0F),
      realOut_(fftSamples, 0.0F),
      imaginaryOut_(fftSamples, 0.0F),
      floor_(binCount, 0.0F),
      stretchMinimum_(binCount, kNoPower),
      pastMinima_(floorStretches * binCount, kNoPower),
      pastFloor_(binCount, kNoPower),
      smoothed_(binCount, 0.0F),
      floorKind_(floorKind) {
    // The square root of a periodic Hann window, for analysis and for synthesis: the squares of
    // two windows a hop apart add up to 1 (sin² + cos²), so gains of 1 give the input back.
    double sumOfSquares = 0;
    for (std::size_t n = 0; n < frameSamples; ++n) {
        window_[n] = static_cast<float>(
            std::sin(std::numbers::pi * static_cast<double>(n) / static_cast<double>(frameSamples)));
        sumOfSquares += static_cast<double>(window_[n]) * window_[n];
    }
    // White noise of variance σ² gives each bin σ²·Σw² on average.
    capPower_ = static_cast<float>(std::pow(10.0, capDbfs / 10.0) * sumOfSquares);
}

void SteadyBedCap::reset() {
    std::fill(frame_.begin(), frame_.end(), 0.0F);
    std::fill(ready_.begin(), ready_.end(), 0.0F);
    std::fill(overlap_.begin(), overlap_.end(), 0.0F);
    filled_ = 0;
    std::fill(floor_.begin(), floor_.end(), 0.0F);
    std::fill(stretchMinimum_.begin(), stretchMinimum_.end(), kNoPower);
    std::fill(pastMinima_.begin(), pastMinima_.end(), kNoPower);
    std::fill(pastFloor_.begin(), pastFloor_.end(), kNoPower);
    std::fill(smoothed_.begin(), smoothed_.end(), 0.0F);
    heardAny_ = false;
    hopsInStretch_ = 0;
    nextStretch_ = 0;
}

bool SteadyBedCap::process(std::span<const float> input, std::span<float> output) {
    if (input.size() != output.size()) {
        return false;
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float sample = input[i];  // read before writing: the spans may be the same
        output[i] = ready_[filled_];
        frame_[hopSamples + filled_] = sample;
        if (++filled_ == hopSamples) {
            processHop();
            filled_ = 0;
        }
    }
    return true;
}

void SteadyBedCap::processHop() {
    for (std::size_t n = 0; n < frameSamples; ++n) {
        real_[n] = frame_[n] * window_[n];
    }
    std::fill(real_.begin() + frameSamples, real_.end(), 0.0F);
    std::fill(imaginary_.begin(), imaginary_.end(), 0.0F);
    dft_.execute(real_, imaginary_, realOut_, imaginaryOut_);

    // The floor: the lowest power over the past stretches and the stretch under way, this frame
    // included.
    const bool smoothed = floorKind_ == Floor::lowestSmoothedPower;
    for (std::size_t k = 0; k < binCount; ++k) {
        const float power = realOut_[k] * realOut_[k] + imaginaryOut_[k] * imaginaryOut_[k];
        if (smoothed) {
            smoothed_[k] = heardAny_ ? kSmoothing * smoothed_[k] + (1.0F - kSmoothing) * power : power;
        }
        stretchMinimum_[k] = std::min(stretchMinimum_[k], smoothed ? smoothed_[k] : power);
        floor_[k] = std::min(stretchMinimum_[k], pastFloor_[k]) * (smoothed ? kSmoothedFloorBias : 1.0F);
        float gain = 1.0F;
        if (power > 0.0F && floor_[k] > 0.0F) {
            const float cap = std::clamp(std::sqrt(capPower_ / floor_[k]), lowestGain, 1.0F);
            gain = std::max(1.0F - 2.0F * floor_[k] / power, cap);
        }
        // The inverse transform as the forward one of the conjugate: the spectrum of a real
        // frame is conjugate-symmetric, so bin fftSamples − k takes the same gain as bin k.
        real_[k] = realOut_[k] * gain;
        imaginary_[k] = -imaginaryOut_[k] * gain;
        if (k > 0 && k < fftSamples / 2) {
            real_[fftSamples - k] = realOut_[fftSamples - k] * gain;
            imaginary_[fftSamples - k] = -imaginaryOut_[fftSamples - k] * gain;
        }
    }
    heardAny_ = true;
    if (++hopsInStretch_ == floorStretchHops) {
        std::copy(stretchMinimum_.begin(), stretchMinimum_.end(), pastMinima_.begin() + nextStretch_ * binCount);
        nextStretch_ = (nextStretch_ + 1) % floorStretches;
        std::fill(stretchMinimum_.begin(), stretchMinimum_.end(), kNoPower);
        std::fill(pastFloor_.begin(), pastFloor_.end(), kNoPower);
        for (std::size_t s = 0; s < floorStretches; ++s) {
            for (std::size_t k = 0; k < binCount; ++k) {
                pastFloor_[k] = std::min(pastFloor_[k], pastMinima_[s * binCount + k]);
            }
        }
        hopsInStretch_ = 0;
    }
    dft_.execute(real_, imaginary_, realOut_, imaginaryOut_);

    // The frame's older hop is now whole (this frame's part added to the last one's) and goes
    // out next; its newer hop waits for the next frame.
    constexpr float scale = 1.0F / static_cast<float>(fftSamples);
    for (std::size_t n = 0; n < hopSamples; ++n) {
        ready_[n] = overlap_[n] + realOut_[n] * scale * window_[n];
        overlap_[n] = realOut_[hopSamples + n] * scale * window_[hopSamples + n];
    }
    std::copy(frame_.begin() + hopSamples, frame_.end(), frame_.begin());
}

}  // namespace burlix
