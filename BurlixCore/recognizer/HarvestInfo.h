#pragma once
// HarvestInfo: why a sample clip was recorded: which recorder took it (the background or speech
// harvest, or a quiet hit), the confidence and power measured with the thresholds in force, the
// labels the model ranked highest, the label that triggered, how long the sound lasted and where
// its strongest frame lay, the run's score track (in memory only) and, for a quiet hit, the hit.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/clips/ClipScores.h"
#include "BurlixCore/recognizer/QuietHit.h"
#include "Platform/Json.h"

namespace burlix {

struct HarvestInfo {
    struct Label {
        std::string label;
        float probability = 0;

        bool operator==(const Label&) const = default;
    };

    std::string recorder;  // "background", "speech" or "quiet"
    float confidence = 0;
    float minimumConfidence = 0;
    float power = 0;
    float minimumPower = 0;
    std::vector<Label> top;  // highest-ranked labels, in the order given
    std::optional<std::string> trigger;
    std::optional<double> durationSeconds;
    std::optional<double> bestOffsetSeconds;
    std::optional<ClipScores> scores;  // never coded: a record that went through JSON has none
    std::optional<QuietHit> quietBoost;

    // One line for people, parts joined with " · ": for a quiet hit "Quiet ≥ 93% · unboosted 81% ·
    // power 41 +6.0 dB · 0.3 s"; otherwise "Loud ≥ 90% · cluck 40%, hiss 12% · power 346 · 1.2 s"
    // ("Speech" for every recorder but "background"), the other admitted top labels than the
    // trigger with their percentages. Confidence and minimum power never appear.
    std::string summary() const;

    // Keys are the field names; "trigger", "durationSeconds", "bestOffsetSeconds" and "quietBoost"
    // are written only when present; `scores` has no key.
    json::Value toJSON() const;
    // Fails with "unknown recorder" (on the key "recorder") before anything else is read when the
    // recorder is none of the three. Top entries, a trigger and a quiet hit whose label is not an
    // admissible sound name are dropped; a missing "top" is an empty list.
    static std::expected<HarvestInfo, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const HarvestInfo&) const = default;
};

}  // namespace burlix
