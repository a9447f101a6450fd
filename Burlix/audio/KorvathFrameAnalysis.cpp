#include "Burlix/audio/KorvathFrameAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "Platform/Log.h"

namespace burlix {

namespace {

Dsp::ForwardDft makeTransform(const char* fatalMessage) {
    auto transform = Dsp::ForwardDft::create(KorvathFrameAnalysis::frameLength);
    if (!transform) {
        Log::line(fatalMessage);
        std::abort();
    }
    return *transform;
}

}  // namespace

KorvathFrameAnalysis::KorvathFrameAnalysis(const char* fatalMessage) : transform_(makeTransform(fatalMessage)) {
    for (std::size_t n = 0; n < frameLength; ++n) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(frameLength);
        window_[n] = static_cast<float>(0.5 * (1.0 - std::cos(phase)));
    }
}

float KorvathFrameAnalysis::powerDBFS(std::span<const float> frame) {
    if (frame.empty()) return -80.0f;
    double sum = 0;
    for (float sample : frame) sum += static_cast<double>(sample) * sample;
    const double meanSquare = sum / static_cast<double>(frame.size());
    // Not above 0 covers silence; a NaN mean square (a NaN sample) also counts as silence.
    if (!(meanSquare > 0)) return -80.0f;
    const double level = 10.0 * std::log10(meanSquare);
    return static_cast<float>(std::clamp(level, -80.0, 0.0));
}

void KorvathFrameAnalysis::binPowers(std::span<const float> frame, std::span<float> powers) {
    for (std::size_t n = 0; n < frameLength; ++n) windowed_[n] = frame[n] * window_[n];
    transform_.execute(windowed_, zeros_, real_, imaginary_);
    // The packed real transform: value 0 holds DC as its real part and Nyquist as its imaginary
    // part, so its power is DC² + Nyquist².
    powers[0] = real_[0] * real_[0] + real_[binCount] * real_[binCount];
    for (std::size_t k = 1; k < binCount; ++k) powers[k] = real_[k] * real_[k] + imaginary_[k] * imaginary_[k];
}

void PendingSamples::compact() {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

}  // namespace burlix
