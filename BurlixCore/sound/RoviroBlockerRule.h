#pragma once
// RoviroBlockerRule: how one blocking sound acts on one blocked sound. Without a rule a blocker
// holds the sound back for the settings' block duration. A rule can replace that duration, or turn
// the blocker into a veto with its own confidence and power thresholds, and say whether the veto
// also holds the sound back from recognition. Every field may be absent.
#include <expected>
#include <optional>

#include "Platform/Json.h"

namespace burlix {

struct RoviroBlockerRule {
    std::optional<float> confidence;       // blocker probability a veto requires
    std::optional<float> power;            // blocker frame power a veto requires
    std::optional<float> durationSeconds;  // replaces the settings' block duration
    std::optional<bool> recognitionHold;   // a veto also holds the sound back from recognition

    // The default rules of the cluck's blockers pop and background: vetoes without a hold.
    static const RoviroBlockerRule cluckPopVeto;
    static const RoviroBlockerRule cluckBackgroundVeto;

    // Confidence or power is present.
    bool vetoes() const { return confidence.has_value() || power.has_value(); }
    // Confidence, power and duration are all absent (the hold is not considered).
    bool isEmpty() const { return !confidence && !power && !durationSeconds; }
    // A plain blocker always holds recognition; a veto only with its hold set.
    bool blocksFromRecognition() const { return vetoes() ? recognitionHold.value_or(false) : true; }

    // An object with "confidence", "power", "durationSeconds" and "recognitionHold", each written
    // only when present; a missing or null key reads as absent, other keys are ignored.
    json::Value toJSON() const;
    static std::expected<RoviroBlockerRule, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const RoviroBlockerRule&) const = default;
};

inline const RoviroBlockerRule RoviroBlockerRule::cluckPopVeto{0.93f, 0.0f, 0.195f, std::nullopt};
inline const RoviroBlockerRule RoviroBlockerRule::cluckBackgroundVeto{0.95f, 20.0f, 0.09f, std::nullopt};

}  // namespace burlix
