#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <utility>

namespace burlix {

namespace {

// Full scale ±1 becomes the models' training scale: 32768 squared, applied as two factors.
constexpr float sampleScale = 32768.0F;
constexpr float preEmphasis = 0.5F;
// mel(8000 Hz) / 41 to full double precision: 42 edge points evenly spaced in mel up to Nyquist.
constexpr double melEdgeSpacing = 69.26885479776388;
constexpr int melEdgeCount = RoviroFeatureExtractor::melFilterCount + 2;
// Band energies below 1 (after the scaling above) are floored to 1, so they give exactly 0.
constexpr double energyFloor = 1.0;
// The bed cap's floor: each bin's window power smoothed over about 60 ms (0.78 a 15 ms hop), whose
// lowest value over 3 s lies under a noise bed's mean by the factor the bias takes back.
constexpr double bedSmoothing = 0.78;
constexpr double bedFloorBias = 1.6;
constexpr double noPower = std::numeric_limits<double>::infinity();

Dsp::ForwardDft makeDftSetup() {
    auto setup = Dsp::ForwardDft::create(RoviroFeatureExtractor::fftSamples);
    if (!setup) {
        std::fputs("Unable to initialize the native Roviro Fourier transform\n", stderr);
        std::abort();
    }
    return std::move(*setup);
}

}  // namespace

RoviroFeatureExtractor::RoviroFeatureExtractor()
    : dftSetup_(makeDftSetup()), melFilters_(static_cast<std::size_t>(melFilterCount * binCount), 0.0F) {
    for (int n = 0; n < frameSamples; ++n) {
        hammingWindow_[n] = static_cast<float>(
            0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / static_cast<double>(frameSamples - 1)));
    }

    std::array<double, melEdgeCount> edgeBins{};
    for (int j = 0; j < melEdgeCount; ++j) {
        const double mel = j * melEdgeSpacing;
        const double frequency = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
        edgeBins[j] = frequency * fftSamples / sampleRate;
    }
    for (int band = 0; band < melFilterCount; ++band) {
        const double left = edgeBins[band];
        const double centre = edgeBins[band + 1];
        const double right = edgeBins[band + 2];
        firstBin_[band] = binCount;
        endBin_[band] = 0;
        for (int bin = 0; bin < binCount; ++bin) {
            const double rising = (bin - left) / (centre - left);
            const double falling = (right - bin) / (right - centre);
            const double weight = std::min(rising, falling);
            if (weight > 0.0) {
                melFilters_[band * binCount + bin] = static_cast<float>(weight);
                firstBin_[band] = std::min(firstBin_[band], bin);
                endBin_[band] = bin + 1;
            }
        }
    }

    // White noise of variance σ² gives bin k of a frame σ²·32768⁴·Σw²·|1 − 0.5e^(−iω)|² on average
    // (the scaling, the window and the pre-emphasis).
    double windowSquares = 0.0;
    for (float w : hammingWindow_) {
        windowSquares += static_cast<double>(w) * w;
    }
    const double scale = static_cast<double>(sampleScale) * sampleScale;
    const double variance = std::pow(10.0, bedCapDbfs / 10.0);
    for (int bin = 0; bin < binCount; ++bin) {
        const double omega = 2.0 * std::numbers::pi * bin / fftSamples;
        const double emphasis = 1.0 + preEmphasis * preEmphasis - 2.0 * preEmphasis * std::cos(omega);
        bedCapPower_[bin] = variance * scale * scale * windowSquares * emphasis;
    }
}

void RoviroFeatureExtractor::setBedCap(bool on) {
    capsBed_ = on;
    if (on && pastMinima_.empty()) {
        pastMinima_.assign(static_cast<std::size_t>(bedFloorStretches * binCount), noPower);
    }
    resetBedCap();
}

void RoviroFeatureExtractor::resetBedCap() {
    heardBed_ = false;
    windowsInStretch_ = 0;
    nextStretch_ = 0;
    smoothedPower_.fill(0.0);
    stretchMinimum_.fill(noPower);
    pastFloor_.fill(noPower);
    bedFloor_.fill(0.0);
    std::fill(pastMinima_.begin(), pastMinima_.end(), noPower);
}

void RoviroFeatureExtractor::capBins() {
    for (int bin = 0; bin < binCount; ++bin) {
        const double magnitude = magnitudes_[bin];
        const double power = magnitude * magnitude;
        windowPowers_[bin] += power;
        const double floor = bedFloor_[bin];
        if (power > 0.0 && floor > 0.0) {
            const double cap = std::clamp(std::sqrt(bedCapPower_[bin] / floor), lowestBedGain, 1.0);
            magnitudes_[bin] = magnitude * std::max(1.0 - 2.0 * floor / power, cap);
        }
    }
}

void RoviroFeatureExtractor::learnBedFloor() {
    for (int bin = 0; bin < binCount; ++bin) {
        const double power = windowPowers_[bin] / 4.0;
        smoothedPower_[bin] = heardBed_ ? bedSmoothing * smoothedPower_[bin] + (1.0 - bedSmoothing) * power : power;
        stretchMinimum_[bin] = std::min(stretchMinimum_[bin], smoothedPower_[bin]);
        bedFloor_[bin] = std::min(stretchMinimum_[bin], pastFloor_[bin]) * bedFloorBias;
    }
    heardBed_ = true;
    if (++windowsInStretch_ == bedFloorStretchWindows) {
        std::copy(stretchMinimum_.begin(), stretchMinimum_.end(), pastMinima_.begin() + nextStretch_ * binCount);
        nextStretch_ = (nextStretch_ + 1) % bedFloorStretches;
        stretchMinimum_.fill(noPower);
        pastFloor_.fill(noPower);
        for (int stretch = 0; stretch < bedFloorStretches; ++stretch) {
            for (int bin = 0; bin < binCount; ++bin) {
                pastFloor_[bin] = std::min(pastFloor_[bin], pastMinima_[stretch * binCount + bin]);
            }
        }
        windowsInStretch_ = 0;
    }
}

std::span<const float> RoviroFeatureExtractor::prepareFrame(std::span<const float> window, int start) {
    if (start < 0 || window.size() < static_cast<std::size_t>(start) + frameSamples) {
        return {};
    }
    const float* x = window.data() + start;
    float previousScaled = 0.0F;
    float firstEmphasised = 0.0F;
    for (int n = 0; n < frameSamples; ++n) {
        const float scaled = (x[n] * sampleScale) * sampleScale;
        float emphasised = 0.0F;
        if (n == 0) {
            emphasised = scaled - preEmphasis * scaled;
            firstEmphasised = emphasised;
        } else if (n == 1) {
            emphasised = scaled - preEmphasis * firstEmphasised;
        } else {
            emphasised = scaled - preEmphasis * previousScaled;
        }
        previousScaled = scaled;
        realInput_[n] = hammingWindow_[n] * emphasised;
    }
    return realInput_;
}

bool RoviroFeatureExtractor::computeLogMels(std::span<const float> window) {
    if (window.size() != static_cast<std::size_t>(windowSamples)) {
        return false;
    }
    if (!std::all_of(window.begin(), window.end(), [](float sample) { return std::isfinite(sample); })) {
        return false;
    }
    if (capsBed_) {
        windowPowers_.fill(0.0);
    }
    for (int frame = 0; frame < 4; ++frame) {
        prepareFrame(window, frame * frameStrideSamples);
        dftSetup_.execute(realInput_, imaginaryInput_, realOutput_, imaginaryOutput_);
        for (int bin = 0; bin < binCount; ++bin) {
            magnitudes_[bin] = std::hypot(static_cast<double>(realOutput_[bin]),
                                          static_cast<double>(imaginaryOutput_[bin]));
        }
        if (capsBed_) {
            capBins();
        }
        // Bins outside a band's triangle have weight exactly 0 and finite magnitudes, so leaving
        // them out changes no bit of the sum.
        for (int band = 0; band < melFilterCount; ++band) {
            const float* weights = melFilters_.data() + band * binCount;
            double energy = 0.0;
            for (int bin = firstBin_[band]; bin < endBin_[band]; ++bin) {
                energy += static_cast<double>(weights[bin]) * magnitudes_[bin];
            }
            logMelFeatures_[frame * melFilterCount + band] = std::log(std::max(energy, energyFloor));
        }
    }
    // Finite samples far beyond full scale overflow the scaled frame; such a window is as
    // unusable as one holding a NaN, and its values must not reach a model or a context.
    const bool usable =
        std::all_of(logMelFeatures_.begin(), logMelFeatures_.end(), [](double value) { return std::isfinite(value); });
    if (usable && capsBed_) {
        learnBedFloor();
    }
    return usable;
}

std::vector<double> RoviroFeatureExtractor::logMels(std::span<const float> window) {
    if (!computeLogMels(window)) {
        return {};
    }
    return {logMelFeatures_.begin(), logMelFeatures_.end()};
}

bool RoviroFeatureExtractor::logMels(std::span<const float> window, std::vector<double>& out) {
    if (!computeLogMels(window)) {
        out.clear();
        return false;
    }
    out.assign(logMelFeatures_.begin(), logMelFeatures_.end());
    return true;
}

std::vector<float> RoviroFeatureExtractor::features(std::span<const float> window) {
    if (!computeLogMels(window)) {
        return {};
    }
    std::vector<float> result(featureCount);
    standardize(logMelFeatures_, result);
    return result;
}

void RoviroFeatureExtractor::standardize(std::span<const double> values, std::span<float> out) {
    if (values.empty() || out.size() != values.size()) {
        return;
    }
    const auto count = static_cast<double>(values.size());
    double sum = 0.0;
    for (double value : values) {
        sum += value;
    }
    const double mean = sum / count;
    double squares = 0.0;
    for (double value : values) {
        squares += (value - mean) * (value - mean);
    }
    const double deviation = std::sqrt(squares / count);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double centred = values[i] - mean;
        out[i] = static_cast<float>(deviation > 0.0 ? centred / deviation : centred);
    }
}

}  // namespace burlix
