#pragma once
// KorvathHissDetector: follows a sustained hiss ("sss") in 44.1 kHz audio. Every 128-sample hop it
// takes the shared 512-point spectrum, smooths it and the level over time, compares the hiss band
// (bins 40 to 99, about 3.4 to 8.6 kHz) with the bands below and above it, holds off while the
// audio looks like speech and runs a start and release state machine. Each hop yields one
// HissDetectorFrame with the measurements, whether a hiss is active, its matched duration, a
// proposed scroll speed and a transition where a hiss starts or stops.
//
// Not synchronised: the live instance is used on the pipeline's processing queue only, where its
// settings are replaced between blocks. Not copyable.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "Burlix/audio/KorvathFrameAnalysis.h"
#include "Platform/Json.h"

namespace burlix {

struct HissDetectorSettings {
    float sensitivity = 5.0f;                          // score to start or feed a hiss
    float releaseThresholdRatio = 0.4f;                // active hisses count at max(1, ratio × sensitivity)
    float spectrumSmoothing = 0.6f;                    // weight of the newest spectrum (0.01…1)
    double minimumDurationSeconds = 2560.0 / 44100.0;  // matching time before a hiss counts (20 hops)
    double speechGuardSeconds = 12800.0 / 44100.0;     // hold-off after a speech-like frame (100 hops)
    float speechPowerThresholdDBFS = -38;              // a frame this loud may count as speech
    float speechLowBandShareThreshold = 0.55f;         // with at least this low-band share
    float quietPowerDBFS = -52;                        // level floor; the proposed speed starts here
    float fullSpeedPowerDBFS = -16;                    // the proposed speed reaches its top here

    static HissDetectorSettings defaults() { return HissDetectorSettings{}; }

    // Keys are the field names; all nine are required when decoding and written when encoding.
    json::Value toJSON() const;
    static std::expected<HissDetectorSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const HissDetectorSettings&) const = default;
};

enum class HissTransition { started, stopped };

struct HissDetectorFrame {
    std::int64_t frameIndex = 0;         // since the last reset; the first frame is 1
    float powerDBFS = -80;               // the frame's own power (−80…0)
    float smoothedPowerDBFS = -80;       // the smoothed power (−80…0)
    float matchScore = 0;                // hiss band over the mean of the lower and upper bands
    float lowerBandPower = 0;            // bins 3 to 39
    float hissBandPower = 0;             // bins 40 to 99
    float optionalBandPower = 0;         // bins 100 to 179
    float upperBandPower = 0;            // bins 180 to 255
    std::optional<float> brightnessHz;   // power-weighted mean frequency of bins 40 to 179
    float speechLowBandShare = 0;        // share of bins 3 to 39 in bins 3 to 179
    bool isSpeechGuarded = false;        // the speech hold-off is running
    float candidateProgress = 0;         // 0…1 toward the minimum duration; 1 while active
    bool isActive = false;               // a hiss is active after this frame
    double activeDurationSeconds = 0;    // matched hops × 128/44,100 s (final duration on `stopped`)
    float proposedSpeed = 0;             // 0.18…1 while active, else 0
    std::optional<HissTransition> transition;

    bool operator==(const HissDetectorFrame&) const = default;
};

class KorvathHissDetector {
public:
    static constexpr double hopSeconds = 128.0 / 44100.0;
    static constexpr int missesBeforeStop = 28;

    // What one frame measured, before the decisions: the input of `decide`.
    struct Measurement {
        float powerDBFS = -80;
        float smoothedPowerDBFS = -80;
        float lowerBandPower = 0;
        float hissBandPower = 0;
        float optionalBandPower = 0;
        float upperBandPower = 0;
        float lowBandShare = 0;
        std::optional<float> brightnessHz;
    };

    explicit KorvathHissDetector(const HissDetectorSettings& settings = HissDetectorSettings::defaults());
    KorvathHissDetector(const KorvathHissDetector&) = delete;
    KorvathHissDetector& operator=(const KorvathHissDetector&) = delete;

    // Takes samples of any length; returns one frame per hop the block completes, in order.
    std::vector<HissDetectorFrame> process(std::span<const float> samples);

    // Forgets audio, smoothing and state; emits no `stopped`.
    void reset();

    const HissDetectorSettings& settings() const { return settings_; }
    void setSettings(const HissDetectorSettings& settings) { settings_ = settings; }

    // The decisions of one frame (speech guard, acceptance, state machine, proposed speed) on a
    // ready measurement; advances the frame counter. `process` runs it for every hop; replaying
    // rows of measurements through it exercises the state machine without audio.
    HissDetectorFrame decide(const Measurement& measurement);

private:
    Measurement measure(std::span<const float> frame);

    HissDetectorSettings settings_;
    KorvathFrameAnalysis spectrum_;
    PendingSamples pendingSamples_;
    std::vector<float> binPowers_ = std::vector<float>(KorvathFrameAnalysis::binCount);
    std::vector<float> smoothedSpectrum_ = std::vector<float>(KorvathFrameAnalysis::binCount, 0.0f);
    std::optional<float> smoothedMeanSquare_;
    std::int64_t frameIndex_ = 0;
    std::int64_t consecutiveMatches_ = 0;
    int missedFrames_ = 0;
    std::int64_t speechGuardFramesRemaining_ = 0;
    bool isActive_ = false;
    float savedOtherBands_ = 0.0002f;
};

}  // namespace burlix
