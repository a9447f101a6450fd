#pragma once
// KorvathPopDetector: the template pop recogniser of the clip pipeline. It keeps the spectra of the
// newest 40 frames of 44.1 kHz audio (512 samples, hop 128, high-passed against hum) and compares
// them with PopTemplate, letting the template slide a few bins; a frame fires when the smallest
// distance is below the sensitivity, the loudest recent frame reaches the silence floor and the
// cooldown has passed. `analyze` gives the same measurements frame by frame for a saved clip.
//
// Not synchronised: one thread at a time (the live instance on the pipeline's processing queue,
// analysis instances on their creator's thread). Not copyable.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Burlix/audio/KorvathFrameAnalysis.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"

namespace burlix {

// A second-order high-pass section (quality 1/√2), run in 32-bit direct form I.
struct HighPassFilter {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // The filter for `cutoffHz` at `sampleRate`, or nothing unless 0 < cutoff < sampleRate / 2
    // (NaN included). Coefficients are designed in double precision and stored as floats.
    static std::optional<HighPassFilter> design(double cutoffHz, double sampleRate);

    float process(float x);
};

// One fired pop.
struct PopDetection {
    float distance = 0;             // template distance of the firing frame
    float powerDBFS = 0;            // loudest frame power among the newest 40 frames
    std::int64_t frameIndex = 0;    // the firing frame's number since the last reset (first is 1)
    float roviroVetoThreshold = 0;  // copied from the settings for the consumer

    bool operator==(const PopDetection&) const = default;
};

// One row of an analysis.
struct PopDetectorFrame {
    std::int64_t centerSampleOffset = 0;  // the frame's centre from the start of the analysed block
    float powerDBFS = 0;                  // the frame's own power
    std::optional<float> distance;        // absent when not finite

    bool operator==(const PopDetectorFrame&) const = default;
};

class KorvathPopDetector {
public:
    static constexpr std::size_t historyFrames = 40;
    static constexpr std::size_t featuresPerFrame = 26;
    static constexpr std::size_t featureCount = historyFrames * featuresPerFrame;
    // Shifts beyond this many bins either way are treated as this many.
    static constexpr std::int64_t shiftLimit = 25;

    explicit KorvathPopDetector(const PopDetectorSettings& settings = PopDetectorSettings::defaults());
    KorvathPopDetector(const KorvathPopDetector&) = delete;
    KorvathPopDetector& operator=(const KorvathPopDetector&) = delete;

    // Takes samples of any length and returns the detections of the frames they complete, in
    // frame order. Samples that do not complete a frame wait for the next call.
    std::vector<PopDetection> process(std::span<const float> samples);

    // Resets, then measures every complete frame of `samples` without the firing rule: one row per
    // frame, floor((n − 512) / 128) + 1 rows for n ≥ 512 samples, none for fewer.
    std::vector<PopDetectorFrame> analyze(std::span<const float> samples);

    // Forgets audio, filter state, history and counters; keeps the settings.
    void reset();

    const PopDetectorSettings& settings() const { return settings_; }
    // Replaces the record; a changed `humFilterHz` designs a fresh filter (cleared state). The
    // history and counters stay.
    void setSettings(const PopDetectorSettings& settings);

    // The newest 40 frames × 26 features, oldest first.
    std::span<const float> features() const { return featureBuffer_; }
    std::int64_t frameIndex() const { return frameIndex_; }

    // The smallest distance between `features` and the template over the settings' shifts;
    // +∞ when there are not exactly 1,040 features, when they are all (nearly) zero or when no
    // shift is tried.
    static float minimumTemplateDistance(std::span<const float> features, const PopDetectorSettings& settings);
    // Frames a detection must exceed since the previous one: ceil(cooldown × 44,100 / 128), at
    // least 1; a NaN cooldown counts as none and a huge one saturates.
    static std::int64_t cooldownFrames(double cooldownSeconds);

private:
    struct FrameResult {
        float distance;
        float powerDBFS;
        float peakPowerDBFS;
    };

    void append(std::span<const float> samples);
    FrameResult processFrame(std::span<const float> raw, std::span<const float> filtered);

    PopDetectorSettings settings_;
    KorvathFrameAnalysis spectrum_;
    PendingSamples pendingSamples_;
    PendingSamples pendingFiltered_;
    std::optional<HighPassFilter> humFilter_;
    std::array<float, featureCount> featureBuffer_{};
    std::array<float, historyFrames> framePowerBuffer_{};
    std::array<float, KorvathFrameAnalysis::binCount> binPowers_{};
    std::int64_t frameIndex_ = 0;
    std::int64_t lastDetectionFrame_ = 0;
};

}  // namespace burlix
