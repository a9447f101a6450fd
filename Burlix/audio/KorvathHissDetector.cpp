#include "Burlix/audio/KorvathHissDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

namespace {

constexpr float kTiny = std::numeric_limits<float>::min();   // smallest normal float
constexpr float kHuge = std::numeric_limits<float>::max();
constexpr float kAttack = 0.10961362f;   // 1 − e^(−h/0.025): a 25 ms attack
constexpr float kRelease = 0.023897281f; // 1 − e^(−h/0.12): a 120 ms release

// Hops in `seconds`, rounded up; NaN counts as none and huge values saturate, so that no setting
// reaches an undefined conversion.
std::int64_t hopsIn(double seconds) {
    const double hops = std::ceil(seconds / KorvathHissDetector::hopSeconds);
    if (std::isnan(hops)) return 0;
    if (hops >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (hops <= 0) return 0;
    return static_cast<std::int64_t>(hops);
}

float meanOf(const std::vector<float>& bins, std::size_t from, std::size_t to) {
    float sum = 0;
    for (std::size_t k = from; k < to; ++k) sum += bins[k];
    return sum / static_cast<float>(to - from);
}

float sumOf(const std::vector<float>& bins, std::size_t from, std::size_t to) {
    float sum = 0;
    for (std::size_t k = from; k < to; ++k) sum += bins[k];
    return sum;
}

}  // namespace

// --- settings ------------------------------------------------------------------------------

json::Value HissDetectorSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["sensitivity"] = json::floatValue(sensitivity);
    object["releaseThresholdRatio"] = json::floatValue(releaseThresholdRatio);
    object["spectrumSmoothing"] = json::floatValue(spectrumSmoothing);
    object["minimumDurationSeconds"] = minimumDurationSeconds;
    object["speechGuardSeconds"] = speechGuardSeconds;
    object["speechPowerThresholdDBFS"] = json::floatValue(speechPowerThresholdDBFS);
    object["speechLowBandShareThreshold"] = json::floatValue(speechLowBandShareThreshold);
    object["quietPowerDBFS"] = json::floatValue(quietPowerDBFS);
    object["fullSpeedPowerDBFS"] = json::floatValue(fullSpeedPowerDBFS);
    return object;
}

std::expected<HissDetectorSettings, json::DecodeError> HissDetectorSettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    HissDetectorSettings settings;
    settings.sensitivity = take(json::requireFloat(value, "sensitivity"));
    settings.releaseThresholdRatio = take(json::requireFloat(value, "releaseThresholdRatio"));
    settings.spectrumSmoothing = take(json::requireFloat(value, "spectrumSmoothing"));
    settings.minimumDurationSeconds = take(json::requireDouble(value, "minimumDurationSeconds"));
    settings.speechGuardSeconds = take(json::requireDouble(value, "speechGuardSeconds"));
    settings.speechPowerThresholdDBFS = take(json::requireFloat(value, "speechPowerThresholdDBFS"));
    settings.speechLowBandShareThreshold = take(json::requireFloat(value, "speechLowBandShareThreshold"));
    settings.quietPowerDBFS = take(json::requireFloat(value, "quietPowerDBFS"));
    settings.fullSpeedPowerDBFS = take(json::requireFloat(value, "fullSpeedPowerDBFS"));
    if (take.failed()) return std::unexpected(take.error());
    return settings;
}

// --- recogniser ----------------------------------------------------------------------------

KorvathHissDetector::KorvathHissDetector(const HissDetectorSettings& settings)
    : settings_(settings), spectrum_("Unable to initialize Burlix hiss FFT") {
    reset();
}

void KorvathHissDetector::reset() {
    pendingSamples_.clear();
    std::fill(smoothedSpectrum_.begin(), smoothedSpectrum_.end(), 0.0f);
    smoothedMeanSquare_.reset();
    frameIndex_ = 0;
    consecutiveMatches_ = 0;
    missedFrames_ = 0;
    speechGuardFramesRemaining_ = 0;
    isActive_ = false;
    savedOtherBands_ = 0.0002f;
}

std::vector<HissDetectorFrame> KorvathHissDetector::process(std::span<const float> samples) {
    pendingSamples_.append(samples);
    std::vector<HissDetectorFrame> frames;
    while (pendingSamples_.size() >= KorvathFrameAnalysis::frameLength) {
        const Measurement measurement = measure(pendingSamples_.front(KorvathFrameAnalysis::frameLength));
        pendingSamples_.drop(KorvathFrameAnalysis::hopLength);
        frames.push_back(decide(measurement));
    }
    pendingSamples_.compact();
    return frames;
}

KorvathHissDetector::Measurement KorvathHissDetector::measure(std::span<const float> frame) {
    Measurement out;
    out.powerDBFS = KorvathFrameAnalysis::powerDBFS(frame);

    // Level, smoothed with a fast attack and a slow release.
    const float meanSquare = std::pow(10.0f, out.powerDBFS / 10.0f);
    if (!smoothedMeanSquare_) {
        smoothedMeanSquare_ = meanSquare;
    } else {
        const float s = *smoothedMeanSquare_;
        smoothedMeanSquare_ = s + (meanSquare - s) * (meanSquare >= s ? kAttack : kRelease);
    }
    const float s = *smoothedMeanSquare_;
    out.smoothedPowerDBFS = s > 0 ? std::clamp(10.0f * std::log10(s), -80.0f, 0.0f) : -80.0f;

    // Spectrum, smoothed in place; a bin that is not finite restarts the smoothing from zeros
    // instead of spreading into every later frame.
    spectrum_.binPowers(frame, binPowers_);
    const bool finite = std::all_of(binPowers_.begin(), binPowers_.end(), [](float p) { return std::isfinite(p); });
    if (!finite) {
        std::fill(smoothedSpectrum_.begin(), smoothedSpectrum_.end(), 0.0f);
    } else {
        const float weight =
            std::isnan(settings_.spectrumSmoothing) ? 0.01f : std::clamp(settings_.spectrumSmoothing, 0.01f, 1.0f);
        for (std::size_t k = 0; k < smoothedSpectrum_.size(); ++k) {
            smoothedSpectrum_[k] = weight * binPowers_[k] + (1.0f - weight) * smoothedSpectrum_[k];
        }
    }

    out.lowerBandPower = meanOf(smoothedSpectrum_, 3, 40);
    out.hissBandPower = meanOf(smoothedSpectrum_, 40, 100);
    out.optionalBandPower = meanOf(smoothedSpectrum_, 100, 180);
    out.upperBandPower = meanOf(smoothedSpectrum_, 180, 256);

    const float lowSum = sumOf(smoothedSpectrum_, 3, 40);
    const float speechSum = sumOf(smoothedSpectrum_, 3, 180);
    out.lowBandShare = speechSum > kTiny ? std::clamp(lowSum / speechSum, 0.0f, 1.0f) : 0.0f;

    if (out.powerDBFS > -70.0f) {
        float weighted = 0;
        float total = 0;
        for (std::size_t k = 40; k < 180; ++k) {
            weighted += static_cast<float>(static_cast<double>(k) * KorvathFrameAnalysis::binHz) * smoothedSpectrum_[k];
            total += smoothedSpectrum_[k];
        }
        if (total > kTiny) out.brightnessHz = weighted / total;
    }
    return out;
}

HissDetectorFrame KorvathHissDetector::decide(const Measurement& m) {
    const HissDetectorSettings& settings = settings_;
    ++frameIndex_;

    const float others = (m.lowerBandPower + m.upperBandPower) / 2.0f;
    float score = 0;
    if (others > kTiny) {
        score = m.hissBandPower / others;
    } else if (m.hissBandPower > kTiny) {
        score = kHuge;
    }

    // Speech guard: a loud frame whose energy sits low starts (or restarts) the hold-off.
    if (m.powerDBFS >= settings.speechPowerThresholdDBFS && m.lowBandShare >= settings.speechLowBandShareThreshold) {
        speechGuardFramesRemaining_ = hopsIn(settings.speechGuardSeconds);
    } else if (speechGuardFramesRemaining_ > 0) {
        --speechGuardFramesRemaining_;
    }
    const std::int64_t minFrames = std::max<std::int64_t>(hopsIn(settings.minimumDurationSeconds), 1);

    const std::int64_t n = consecutiveMatches_;
    const float releaseScore = settings.releaseThresholdRatio * settings.sensitivity;
    const bool sustain = isActive_ && score >= std::max(1.0f, releaseScore);
    const bool resume = n > minFrames && score >= 1.0f &&
                        m.hissBandPower / std::max(savedOtherBands_, kTiny) >= releaseScore * 0.5f;
    const bool onset = score >= settings.sensitivity;
    const bool loud = n > 0 ? m.smoothedPowerDBFS >= settings.quietPowerDBFS - 4.0f
                            : m.smoothedPowerDBFS >= settings.quietPowerDBFS;
    const bool accepted = loud && (sustain || resume || onset) && speechGuardFramesRemaining_ == 0 &&
                          (isActive_ || m.powerDBFS >= settings.quietPowerDBFS);

    HissDetectorFrame frame;
    frame.frameIndex = frameIndex_;
    frame.powerDBFS = m.powerDBFS;
    frame.smoothedPowerDBFS = m.smoothedPowerDBFS;
    frame.matchScore = std::isfinite(score) ? score : 0.0f;  // huge is finite and kept
    frame.lowerBandPower = m.lowerBandPower;
    frame.hissBandPower = m.hissBandPower;
    frame.optionalBandPower = m.optionalBandPower;
    frame.upperBandPower = m.upperBandPower;
    frame.brightnessHz = m.brightnessHz;
    frame.speechLowBandShare = m.lowBandShare;
    frame.isSpeechGuarded = speechGuardFramesRemaining_ > 0;

    if (!isActive_) {
        if (accepted && n + 1 < minFrames) {
            consecutiveMatches_ = n + 1;
            missedFrames_ = 0;
            frame.candidateProgress = static_cast<float>(static_cast<double>(n + 1) / static_cast<double>(minFrames));
        } else if (accepted) {
            consecutiveMatches_ = n + 1;
            isActive_ = true;
            savedOtherBands_ = std::max(others, kTiny);
            missedFrames_ = 0;
            frame.isActive = true;
            frame.candidateProgress = 1;
            frame.activeDurationSeconds = static_cast<double>(n + 1) * hopSeconds;
            frame.transition = HissTransition::started;
        } else {
            consecutiveMatches_ = 0;
            missedFrames_ = 0;
        }
    } else if (accepted) {
        consecutiveMatches_ = n + 1;
        missedFrames_ = 0;
        frame.isActive = true;
        frame.candidateProgress = 1;
        frame.activeDurationSeconds = static_cast<double>(n + 1) * hopSeconds;
    } else if (missedFrames_ + 1 < missesBeforeStop) {
        ++missedFrames_;
        frame.isActive = true;
        frame.candidateProgress = 1;
        frame.activeDurationSeconds = static_cast<double>(n) * hopSeconds;
    } else {
        // The 28th miss in a row ends the hiss; the frame carries its final matched duration.
        consecutiveMatches_ = 0;
        missedFrames_ = 0;
        isActive_ = false;
        frame.activeDurationSeconds = static_cast<double>(n) * hopSeconds;
        frame.transition = HissTransition::stopped;
    }

    if (frame.isActive) {
        const float top = std::max(settings.fullSpeedPowerDBFS, settings.quietPowerDBFS + 1.0f);
        float x = (m.smoothedPowerDBFS - settings.quietPowerDBFS) / (top - settings.quietPowerDBFS);
        x = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
        frame.proposedSpeed = 0.18f + 0.82f * std::pow(x, 1.35f);
    }
    return frame;
}

}  // namespace burlix
