#pragma once
// SteadyBedCap (a measuring tool of burlix-models, not part of the program): a causal front end
// for 16 kHz mono audio that caps a steady noise bed (a fan, a hum, a room) at about the level of
// white noise at -50 dBFS, so that a pop over a loud bed meets
// the model about as it meets it over a quiet room. It never removes the bed: beds under that level
// pass untouched, louder ones are pulled down to about it, and whatever rises above the bed (the
// pop) keeps its level and its onset.
//
// Spectral subtraction with a cap, frame by frame (20 ms frames, a 10 ms hop, a 512-point DFT):
// - each bin's floor N is the lowest power the bin had over about the last 3 s (the minima of ten
//   0.3 s stretches and of the stretch under way), so a steady bed is learnt in about 3 s and a
//   sound that lasts less than that does not raise it. Floor::lowestPower takes the lowest of the
//   frames' own powers, which for a noise bed lies about 25 dB under its mean, so that noise under
//   about -25 dBFS passes untouched; Floor::lowestSmoothedPower takes the lowest of each bin's power
//   smoothed over about 60 ms (0.85 a hop), raised by 2.3 so that it reads a noise bed's mean;
// - the gain is g = max(1 − 2N/|X|², clip(√(N₀/N), 0.05, 1)), with N₀ the bin's power for white
//   noise at -50 dBFS: the bed is subtracted where a sound stands above it, and otherwise lowered
//   by at most √(N₀/N) (never below 0.05, never above 1). A bed that fills many bins (noise) is
//   capped as said; a pure tone, whose gains change faster from bin to bin than a 20 ms frame
//   resolves, comes down by about 11 dB rather than the 26 dB its bins are given.
// - Resynthesis: overlap-add with the square root of a Hann window for analysis and for synthesis,
//   which reconstructs exactly: when every gain is 1 the output is the input (up to float
//   rounding), delayed by one frame (320 samples, 20 ms). A hop's output is whole only once the
//   frame after it has been heard, so a causal front end of 20 ms frames cannot lag less without
//   cutting the newest frame off sharply, which spreads the bed over every bin.
//
// Contract: one instance belongs to one stream and one thread at a time; it takes no locks. Every
// buffer is made at construction: process() allocates nothing and its work per hop is fixed, so
// it may run on the audio path. Not copyable (it is owned by its user), movable.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "Platform/Dsp.h"

namespace burlix {

class SteadyBedCap {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::size_t hopSamples = 160;    // 10 ms
    static constexpr std::size_t frameSamples = 320;  // 20 ms
    static constexpr std::size_t delaySamples = frameSamples;  // the lag it adds
    static constexpr std::size_t fftSamples = 512;
    static constexpr std::size_t binCount = fftSamples / 2 + 1;
    static constexpr std::size_t floorStretchHops = 30;  // 0.3 s
    static constexpr std::size_t floorStretches = 10;    // with the stretch under way: about 3 s
    static constexpr double capDbfs = -50.0;             // the white noise a bed is pulled down to
    static constexpr float lowestGain = 0.05f;

    enum class Floor { lowestPower, lowestSmoothedPower };

    // Stops the process with a message if the DFT setup cannot be made (it always can for 512).
    explicit SteadyBedCap(Floor floorKind = Floor::lowestPower);

    SteadyBedCap(const SteadyBedCap&) = delete;
    SteadyBedCap& operator=(const SteadyBedCap&) = delete;
    SteadyBedCap(SteadyBedCap&&) = default;
    SteadyBedCap& operator=(SteadyBedCap&&) = default;

    // Needs: output.size() == input.size() (otherwise nothing is written and false is returned);
    // they may be the same span. Promises: output[i] is the front end's output for the stream's
    // sample at the position of input[i] minus delaySamples (zeros before the stream's start).
    // Blocks of any size give the same stream.
    bool process(std::span<const float> input, std::span<float> output);
    // The same over a buffer in place.
    void processInPlace(std::span<float> samples) { process(samples, samples); }

    // Forgets everything heard: the next sample starts a new stream.
    void reset();

    // The floor of each bin (power, in the DFT's unnormalised scale) and the bed cap N₀ in the
    // same scale, for tests and probes.
    std::span<const float> floor() const { return floor_; }
    float capPower() const { return capPower_; }

private:
    void processHop();

    Dsp::ForwardDft dft_;
    std::vector<float> window_;        // analysis window, frameSamples values
    std::vector<float> frame_;         // the last frameSamples inputs; the newest hop fills in
    std::vector<float> ready_;         // the hop being given out
    std::vector<float> overlap_;       // the last frame's newer hop, windowed, awaiting the next
    std::size_t filled_ = 0;           // inputs of the newest hop so far
    std::vector<float> real_, imaginary_, realOut_, imaginaryOut_;  // fftSamples each
    std::vector<float> floor_;          // binCount: the floor in use
    std::vector<float> stretchMinimum_; // binCount: the lowest power of the stretch under way
    std::vector<float> pastMinima_;     // floorStretches × binCount: the minima of past stretches
    std::vector<float> pastFloor_;      // binCount: the lowest of pastMinima_
    std::vector<float> smoothed_;       // binCount: each bin's smoothed power (Floor::lowestSmoothedPower)
    Floor floorKind_;
    bool heardAny_ = false;
    std::size_t hopsInStretch_ = 0;
    std::size_t nextStretch_ = 0;       // the slot the next finished stretch goes into
    float capPower_ = 0;
};

}  // namespace burlix
