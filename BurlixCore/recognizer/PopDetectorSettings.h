#pragma once
// PopDetectorSettings: how the Korvath template pop recogniser judges a window of spectra. The
// controller keeps one record in user defaults and in settings snapshots; the recogniser reads it
// as it is and guards its own arithmetic against values no settings page offers (NaN, huge,
// negative), so the record itself does not validate.
#include <cstdint>
#include <expected>

#include "Platform/Json.h"

namespace burlix {

struct PopDetectorSettings {
    float sensitivity = 8.5f;           // fires only below this template distance
    double cooldownSeconds = 0.05;      // least time between two detections
    double lowCutoffHz = 172;           // feature bins below this frequency are left out
    std::int64_t maxShiftDown = 4;      // template slide toward lower frequencies, bins
    std::int64_t maxShiftUp = 2;        // template slide toward higher frequencies, bins
    float silenceFloorDBFS = -60;       // a match whose loudest recent frame is quieter is ignored
    double humFilterHz = 400;           // high-pass cutoff before the spectrum; 0 turns it off
    float roviroVetoThreshold = 0.9f;   // unused here; copied into every detection for its consumer

    PopDetectorSettings() = default;
    // The first seven fields in order; the veto threshold keeps its default.
    PopDetectorSettings(float sensitivity, double cooldownSeconds, double lowCutoffHz, std::int64_t maxShiftDown,
                        std::int64_t maxShiftUp, float silenceFloorDBFS, double humFilterHz);

    static PopDetectorSettings defaults() { return PopDetectorSettings{}; }

    // Keys are the field names. "sensitivity", "cooldownSeconds", "lowCutoffHz", "maxShiftDown"
    // and "maxShiftUp" are required; the other three fall back to their defaults when absent.
    // Encoding writes all eight.
    json::Value toJSON() const;
    static std::expected<PopDetectorSettings, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const PopDetectorSettings&) const = default;
};

}  // namespace burlix
