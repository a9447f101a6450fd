#pragma once
// RoviroSpeechGate: decides, frame by frame, whether the user is speaking, from the noise model's
// speech probability and the frame's power. It opens after a short run of confident, loud speech
// frames and closes only after a long run of frames that no longer look like speech (hysteresis).
// The recogniser owns at most one gate and feeds it the frames it evaluates; the transitions it
// returns hold sounds back while the user speaks and publish the speech state.
//
// SpeechPowerScale places the same power values on the logarithmic scale of the speech power meter.
//
// Plain values owned by the recogniser and used on its worker thread; no locks.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace burlix {

struct RoviroSpeechGateSettings {
    float openConfidence = 0.5f;   // speech probability an opening frame reaches
    float closeConfidence = 0.3f;  // speech probability below which a frame counts toward closing
    std::int64_t openFrames = 3;   // consecutive opening frames that open the gate
    std::int64_t closeFrames = 40; // consecutive non-holding frames that close it
    float power = 15;              // recogniser power a frame needs to count as loud
    // Set by the controller when the thresholds come from the speech label's own settings; it
    // only lowers the floor of openConfidence from 0.05 to 0.
    bool followsSpeechLabel = false;

    static RoviroSpeechGateSettings defaults() { return {}; }

    // A copy with every field in range, field by field in declaration order: openConfidence NaN or
    // infinite → 0.5, else clamped to [0.05 (0 when followsSpeechLabel), 1]; closeConfidence NaN or
    // infinite → 0.3 (not limited further), else at least 0 and at most the sanitised
    // openConfidence; openFrames 1...20; closeFrames 1...400; power NaN or infinite → 15, else at
    // least 0.
    RoviroSpeechGateSettings sanitized() const;

    // Keys "openConfidence", "closeConfidence", "openFrames", "closeFrames" and "power", all five
    // required when reading (the frame counts as integers). followsSpeechLabel is not written and
    // reads back false. Reading does not sanitise.
    json::Value toJSON() const;
    static std::expected<RoviroSpeechGateSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const RoviroSpeechGateSettings&) const = default;
};

struct RoviroSpeechGateTransition {
    bool isOpen = false;          // true: the gate opened; false: it closed
    std::int64_t frameIndex = 0;  // the frame that completed the run and changed the state
    std::optional<std::int64_t> onsetFrameIndex;  // an opening's first frame; absent for a closing

    bool operator==(const RoviroSpeechGateTransition&) const = default;
};

class RoviroSpeechGate {
public:
    // Keeps settings.sanitized(); closed, with no run.
    explicit RoviroSpeechGate(const RoviroSpeechGateSettings& settings = RoviroSpeechGateSettings::defaults());

    // Feeds one frame: its speech probability (absent when the model gave none), its power and
    // its index (used as passed; consecutive indices are not checked). Returns the transition
    // when the state changed on this frame.
    std::optional<RoviroSpeechGateTransition> consume(std::optional<float> probability, float power,
                                                      std::int64_t frameIndex);

    // Closed, run 0, without reporting a transition; the run start is kept.
    void reset();

    const RoviroSpeechGateSettings& settings() const { return settings_; }
    bool isOpen() const { return isOpen_; }
    // Length of the current run of frames that count toward the other state.
    std::int64_t run() const { return run_; }
    // First frame of the current opening run.
    std::int64_t runStart() const { return runStart_; }

    bool operator==(const RoviroSpeechGate&) const = default;

private:
    RoviroSpeechGateSettings settings_;
    bool isOpen_ = false;
    std::int64_t run_ = 0;
    std::int64_t runStart_ = 0;
};

// The speech power meter's scale: three decades from 5 to 5000 recogniser power units.
namespace SpeechPowerScale {

struct Range {
    float lowerBound;
    float upperBound;
};

inline constexpr Range range{5.0f, 5000.0f};
inline constexpr std::array<float, 6> labelled{10, 50, 100, 500, 1000, 5000};  // labelled ticks
inline constexpr std::array<float, 4> minor{5, 20, 200, 2000};                 // unlabelled ticks

// Position of a power on the meter, 0...1: 0 for NaN, infinity or 5 and below; otherwise
// log10(min(power, 5000) / 5) / 3, computed in single precision.
double fraction(float power);
// A tick's label: "1k", "5k" from 1000 on (whole thousands), the whole number below. `value` must
// be finite.
std::string label(float value);

}  // namespace SpeechPowerScale

}  // namespace burlix
