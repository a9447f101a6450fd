#pragma once
// RoviroRecognizerSettings: the pop and cluck thresholds, cooldowns and cross-suppression times of
// one recogniser, with defaults per model choice. The frame matcher applies them; the controller
// stores one record per model choice. The record does not validate its values: the matcher never
// matches a probability threshold outside 0...1 or a power threshold that is negative or not finite.
#include <expected>
#include <optional>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Json.h"

namespace burlix {

struct RoviroRecognizerSettings {
    float popProbabilityThreshold = 0.93f;
    float popPowerThreshold = 150;
    float cluckProbabilityThreshold = 0.97f;  // when the cluck has no per-sound settings entry
    float cluckPowerThreshold = 50;           // the same fallback
    double popCooldownSeconds = 0.12;
    double cluckCooldownSeconds = 0.3;        // the same fallback
    double cluckSuppressesPopSeconds = 0.3;   // pops held after a cluck passes its own checks
    double popSuppressesCluckSeconds = 0.2;   // clucks held after a pop fires
    std::optional<float> popTargetRecall;     // kept for calibration; the recogniser ignores it

    // The defaults column: the standard model's settings.
    static RoviroRecognizerSettings defaults();
    // `defaults()` for the standard model; every other model raises the pop probability to 0.98,
    // lowers the cluck probability to 0.965 and raises the cluck power to 150.
    static RoviroRecognizerSettings defaults(RoviroModelChoice choice);

    // Keys are the field names; the first eight are required numbers, "popTargetRecall" is written
    // only when present and may be missing or null; unknown keys are ignored.
    json::Value toJSON() const;
    static std::expected<RoviroRecognizerSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const RoviroRecognizerSettings&) const = default;
};

}  // namespace burlix
