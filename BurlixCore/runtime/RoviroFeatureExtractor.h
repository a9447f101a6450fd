#pragma once
// RoviroFeatureExtractor turns one analysis window of 16 kHz mono audio (480 samples, 30 ms) into
// what the noise model reads: 40 log-mel band energies for each of four overlapping 15 ms frames
// (starting at samples 0, 80, 160 and 240), 160 values in all, frame by frame and band by band.
// Every constant, order and floor here is part of the interface to the trained models.
//
// - logMels(for:) gives the raw log-mel values (double precision), which the context buffer
//   stacks for models with a context.
// - features(for:) gives the same values standardised over the window (single precision), the
//   input of models without a context.
//
// Optionally (setBedCap) the extractor caps a steady bed inside the window, with no lag: each DFT
// bin's floor N is learnt from the windows before the current one (the lowest, over about 3 s, of
// the bin's power smoothed over about 60 ms, raised so that it reads a noise bed's mean), and each
// frame's bin magnitude is scaled by g = max(1 − 2N/P, clip(√(N₀/N), 0.05, 1)) before the mel sums,
// with P the frame's bin power and N₀ the bin's power for white noise at -50 dBFS. A quiet bed
// passes untouched, a loud steady one is pulled down to about N₀, and a sound that rises above the
// bed keeps its band energies in its own window. The floor is streaming state: with the cap on,
// every window of the stream must pass through logMels or features once, in order, and
// resetBedCap() starts a new stream. Off (the default), the values are exactly those without it.
//
// All buffers are made at construction and reused; the two operations write them, so one
// instance serves one caller (thread) at a time. Separate instances share nothing, and the same
// window always gives the same result. Not copyable.
#include <array>
#include <span>
#include <vector>

#include "Platform/Dsp.h"

namespace burlix {

class RoviroFeatureExtractor {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int windowSamples = 480;
    static constexpr int frameSamples = 240;
    static constexpr int frameStrideSamples = 80;
    static constexpr int fftSamples = 256;
    static constexpr int melFilterCount = 40;
    static constexpr int featureCount = 160;
    static constexpr int binCount = fftSamples / 2 + 1;  // DFT bins 0…128, up to the Nyquist bin
    static constexpr int bedFloorStretchWindows = 20;  // 0.3 s of 15 ms hops
    static constexpr int bedFloorStretches = 10;       // with the stretch under way: about 3 s
    static constexpr double bedCapDbfs = -50.0;
    static constexpr double lowestBedGain = 0.05;

    // Builds the DFT setup, the window and the filter bank. Stops the process with "Unable to
    // initialize the native Roviro Fourier transform" if the DFT setup cannot be made.
    RoviroFeatureExtractor();

    RoviroFeatureExtractor(const RoviroFeatureExtractor&) = delete;
    RoviroFeatureExtractor& operator=(const RoviroFeatureExtractor&) = delete;

    // The 160 log-mel values of a window, or nothing when the window does not hold exactly 480
    // samples or holds a NaN or an infinity (or samples so far beyond full scale that the scaled
    // frame overflows).
    std::vector<double> logMels(std::span<const float> window);
    // The same values written over `out`, reusing its storage; false, and `out` left empty, for an
    // unusable window.
    bool logMels(std::span<const float> window, std::vector<double>& out);

    // The 160 log-mel values standardised by the window's own mean and population deviation, or
    // nothing when logMels gives nothing.
    std::vector<float> features(std::span<const float> window);

    // out[i] = (v[i] − mean) / sd when sd > 0, else v[i] − mean, with mean and variance summed in
    // index order in double precision, then rounded to float. Needs out.size() == values.size().
    // The one standardisation of a window's values; model contexts use it too.
    static void standardize(std::span<const double> values, std::span<float> out);

    // Fills the DFT input with the frame that starts at `start` (needs start + 240 ≤ window
    // size, else returns nothing and writes nothing): each sample scaled by 32768 twice, pre-emphasised by 0.5 with the frame's own first
    // sample standing in for the one before it, then windowed. Returns the 256-value DFT input
    // (the last 16 values stay zero).
    std::span<const float> prepareFrame(std::span<const float> window, int start);

    // Turns the bed cap on or off; either way the floor starts anew.
    void setBedCap(bool on);
    bool capsBed() const { return capsBed_; }
    // Forgets the floor learnt so far (the stream starts anew); nothing without the cap.
    void resetBedCap();
    // Each bin's floor for the next window (0 until a window has been heard) and the cap N₀, in
    // the DFT's power scale, for tests and probes.
    std::span<const double> bedFloor() const { return bedFloor_; }
    double bedCapPower(int bin) const { return bedCapPower_[bin]; }

    // The symmetric Hamming window of a frame: 0.54 − 0.46·cos(2πn/239).
    const std::array<float, frameSamples>& hammingWindow() const { return hammingWindow_; }

    // Band `band`'s triangular weight for DFT bin `bin` (0 outside the triangle).
    float melWeight(int band, int bin) const { return melFilters_[band * binCount + bin]; }

private:
    // Writes logMelFeatures_; false for an unusable window.
    bool computeLogMels(std::span<const float> window);

    // With the cap: scales magnitudes_ by each bin's gain against the floor of past windows.
    void capBins();
    // With the cap: learns from this window's bin powers (the mean of its frames) for the next.
    void learnBedFloor();

    Dsp::ForwardDft dftSetup_;
    std::array<float, frameSamples> hammingWindow_{};
    std::vector<float> melFilters_;  // 40 × 129, band-major
    // The bins where each band's weight is above zero, [first, last); the rest add nothing.
    std::array<int, melFilterCount> firstBin_{};
    std::array<int, melFilterCount> endBin_{};
    std::array<float, fftSamples> realInput_{};
    std::array<float, fftSamples> imaginaryInput_{};  // never written: stays zero
    std::array<float, fftSamples> realOutput_{};
    std::array<float, fftSamples> imaginaryOutput_{};
    std::array<double, binCount> magnitudes_{};
    std::array<double, featureCount> logMelFeatures_{};

    bool capsBed_ = false;
    bool heardBed_ = false;
    int windowsInStretch_ = 0;
    int nextStretch_ = 0;
    std::array<double, binCount> bedCapPower_{};
    std::array<double, binCount> windowPowers_{};   // this window's frames' bin powers, summed
    std::array<double, binCount> smoothedPower_{};
    std::array<double, binCount> stretchMinimum_{};
    std::array<double, binCount> pastFloor_{};      // the lowest of pastMinima_
    std::array<double, binCount> bedFloor_{};       // the floor the next window is capped against
    std::vector<double> pastMinima_;                // bedFloorStretches × binCount
};

}  // namespace burlix
