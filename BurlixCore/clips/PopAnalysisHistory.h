#pragma once
// What the template pop recogniser saw across a saved clip, frame by frame, and the native
// recogniser's decision numbers for the detection behind the clip. Both are stored in the clip's
// metadata record; the history is also summarised in the clip's comments.
//
// The history is computed from the template recogniser's analysis of the clip's 44.1 kHz
// samples: one entry per 512-sample window, windows 128 samples apart. Pure values and pure
// functions; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/PopEventSource.h"
#include "Platform/Json.h"

namespace burlix {

// One analysed frame. JSON keys are the field names; "matchDistance" only when present.
struct PopAnalysisFrame {
    double timeSeconds = 0;  // the frame's centre relative to the trigger; negative before it
    float powerDBFS = 0;
    std::optional<float> matchDistance;  // none when the recogniser had no finite distance

    json::Value toJSON() const;
    static std::expected<PopAnalysisFrame, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const PopAnalysisFrame&) const = default;
};

struct PopAnalysisHistory {
    static constexpr std::int64_t currentSchemaVersion = 1;
    static constexpr std::int64_t windowSamples = 512;
    static constexpr std::int64_t strideSamplesPerFrame = 128;
    static constexpr double clipSampleRate = 44'100.0;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::int64_t fftSize = windowSamples;
    std::int64_t strideSamples = strideSamplesPerFrame;
    double frameIntervalSeconds = strideSamplesPerFrame / clipSampleRate;
    double triggerOffsetSeconds = 0;  // the trigger's sample index ÷ 44,100
    std::optional<double> bestMatchTimeSeconds;
    std::optional<float> bestMatchDistance;
    std::optional<double> peakPowerTimeSeconds;
    std::optional<float> peakPowerDBFS;
    std::vector<PopAnalysisFrame> frames;  // in time order

    // JSON keys are the field names; the four summary fields only when present.
    json::Value toJSON() const;
    static std::expected<PopAnalysisHistory, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const PopAnalysisHistory&) const = default;
};

// The native recogniser's numbers for the detection behind a clip. "frameIndex" only when present.
struct PopRecognitionDiagnostics {
    float confidence = 0;            // the model's probability for the detected sound
    float power = 0;                 // in the recogniser's power units
    float probabilityThreshold = 0;  // the confidence threshold in force
    float powerThreshold = 0;
    std::optional<std::int64_t> frameIndex;

    json::Value toJSON() const;
    static std::expected<PopRecognitionDiagnostics, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const PopRecognitionDiagnostics&) const = default;
};

// One window of the template recogniser's analysis of a clip.
struct PopAnalysisEntry {
    std::int64_t centerSampleIndex = 0;
    float powerDBFS = 0;
    std::optional<float> distance;
};

// The history of a clip from the template recogniser's analysis of its samples and the trigger's
// sample index within them. Best match: the smallest distance, the earliest on a tie; peak: the
// largest power, the earliest on a tie; either is absent when no frame qualifies (no frames at
// all for a clip shorter than 512 samples). A non-finite distance counts as none.
PopAnalysisHistory analysisHistory(std::span<const PopAnalysisEntry> entries, std::int64_t triggerSampleOffset);

// The capture facts the template-agreement verdict reads.
struct KorvathAgreementCapture {
    bool shadowSound = false;  // the capture belongs to a shadow model's sound
    bool namedSound = false;   // the capture is of a named sound
    PopEventSource source = PopEventSource::roviro;
    float sensitivity = 0;     // the template recogniser's sensitivity in force for the capture
};

// Whether the template recogniser, at the capture's own sensitivity, would have caught this pop:
// no verdict for shadow or named sounds, or a source other than `roviro`; otherwise true exactly
// when KorvathMiss::explain finds no miss.
std::optional<bool> korvathAgrees(const KorvathAgreementCapture& capture, const PopAnalysisHistory& analysis);

}  // namespace burlix
