#pragma once
// SpeechDropoutDetector: finds speech dropouts, short stretches inside fluent speech in which the
// model stops calling the audio speech although it stays loud. It watches the recogniser's
// per-frame speech decision and reports each dropout once as a RoviroSpeechDropout, measured in
// frames, with the label heard most during the stretch, its loudness and how much speech
// surrounded it. The application turns a dropout into the seconds-based SpeechDropoutInfo that
// goes into the metadata of the clip captured for it.
//
// Plain values owned by the recogniser and used on its worker thread; no locks.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace burlix {

struct RoviroSpeechDropout {
    std::int64_t gapStartFrame = 0;     // first frame of the gap
    std::int64_t gapEndFrame = 0;       // the speech frame that ended the gap
    float meanPower = 0;                // mean power over the gap's frames
    float peakPower = 0;                // highest power in the gap (at least 0)
    std::optional<std::string> topSound;  // label with the largest summed probability in the gap
    float topProbability = 0;           // its mean probability over the gap (0 without a label)
    float speechProbability = 0;        // mean speech probability over the gap
    float speechFraction = 0;           // share of speech in the history when the gap opened
    std::int64_t runBeforeFrames = 0;   // speech frames in the run before the gap
    std::int64_t runAfterFrames = 0;    // speech frames in the run after it, at most 67

    // The middle of the gap, truncated: the worker times the dropout by it.
    std::int64_t triggerFrame() const { return (gapStartFrame + gapEndFrame) / 2; }

    bool operator==(const RoviroSpeechDropout&) const = default;
};

// A dropout in seconds, stored in clip metadata. JSON keys are the field names; "topSound" and
// "speechProbability" are written only when present and may be missing when read; the other keys
// are required.
struct SpeechDropoutInfo {
    double gapSeconds = 0;
    float meanPower = 0;
    float peakPower = 0;
    std::optional<std::string> topSound;
    float topProbability = 0;
    std::optional<float> speechProbability;  // always present when made from a dropout
    float speechFraction = 0;
    double runBeforeSeconds = 0;
    double runAfterSeconds = 0;
    bool runAfterCapped = false;  // the run after the gap reached the 67-frame cap

    SpeechDropoutInfo() = default;
    // Frames become seconds at 0.015 s each (240 samples at 16 kHz).
    explicit SpeechDropoutInfo(const RoviroSpeechDropout& dropout);

    json::Value toJSON() const;
    static std::expected<SpeechDropoutInfo, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const SpeechDropoutInfo&) const = default;
};

class SpeechDropoutDetector {
public:
    static constexpr std::int64_t historyFrames = 333;       // about 5 s of speech decisions
    static constexpr std::int64_t maximumGapFrames = 32;     // a gap holds frames up to 32 after its first
    static constexpr float minimumSpeechFraction = 0.6f;     // speech share of the history a gap needs
    static constexpr std::int64_t runAfterCapFrames = 67;    // a pending dropout is reported by then

    // Feeds one frame: its index (non-negative, counted from the start of the stream), whether the
    // recogniser called it speech, its power, the power a gap's mean must reach, its speech
    // probability and the probabilities of the labels to track. Returns a dropout when one is
    // complete on this frame. A frame that does not follow the previous one clears the state first.
    std::optional<RoviroSpeechDropout> process(std::int64_t frameIndex, bool isSpeech, float power, float powerGate,
                                               float speechProbability,
                                               const std::map<std::string, float>& probabilities);

    // Back to the empty state.
    void reset();

private:
    struct Gap {
        std::int64_t start = 0;       // the gap's first frame
        float speechFraction = 0;     // history share of speech when it opened
        std::int64_t runBefore = 0;   // speech frames of the run before it
        std::int64_t frames = 0;      // frames added
        float powerSum = 0;
        float peakPower = 0;
        std::map<std::string, float> probabilitySums;  // by label; ties go to the first label
        float speechSum = 0;
    };

    void add(Gap& gap, float power, float speechProbability, const std::map<std::string, float>& probabilities);
    // Closes the open gap at speech frame `frameIndex` and keeps it as pending when it qualifies.
    void judgeGap(std::int64_t frameIndex, float powerGate);

    std::array<bool, historyFrames> history_{};  // speech decisions at frame index mod 333
    std::int64_t historyCount_ = 0;              // true entries of history_
    std::optional<std::int64_t> runStart_;       // first frame of the current speech run
    std::optional<Gap> gap_;
    std::optional<RoviroSpeechDropout> pending_;  // found, waiting for the run after it
    std::optional<std::int64_t> lastFrame_;
};

}  // namespace burlix
