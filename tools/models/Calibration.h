#pragma once
// Calibration: what a shipped model catches and how often it fires falsely at each cutoff, and
// the settings it recommends, measured through the whole recogniser on held-out clips.
//
// Every clip of the held-out set is played through the recogniser at each point of a grid of
// cutoffs and power gates; at a grid point all of the model's own sounds take that cutoff and
// that multiple of their default power gate. A sound's catch rate at a point is the share of its
// own clips detected on time (±30 ms of the onset), for a held sound (hiss, hum, ...) detected
// while it lasts; its false detections are its detections on
// the distractors: every clip whose sound the model has no label for (speech, keyboard, mouse,
// knocks, drums, music, other mouth noises, ...) and every clip of a bed alone, grouped by what
// the clip holds.
//
// The recommended point of a sound is, over the whole grid, the one with the highest catch rate
// whose false detections stay at or under one a minute on every distractor class (ties go to the
// higher cutoff, then the higher gate); without such a point, the one with the fewest false
// detections on its worst class. The exported curve is the sound's catch rate and false
// detections per hour against the cutoff at the recommended point's power gate, so a catch rate
// chosen on the curve holds with the power gate the card recommends.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Json.h"
#include "tools/models/LabelledClips.h"
#include "tools/models/RecognizerEvaluation.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

// The cutoffs the curves are measured at, ascending.
inline constexpr float kCalibrationCutoffs[] = {0.5f, 0.7f, 0.8f, 0.9f, 0.93f, 0.95f, 0.97f, 0.98f, 0.99f, 0.995f, 0.998f};
// The power gates tried, as multiples of each sound's default gate: below it too, since a quiet
// pop or cluck held by the default gate may be heard at a lower one within the budget.
inline constexpr float kCalibrationPowerFactors[] = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f};
// The most false detections a minute a recommended point allows on any distractor class.
inline constexpr double kFalsePerMinuteBudget = 1.0;

// One sound at one grid point.
struct OperatingPoint {
    float cutoff = 0;
    float power = 0;
    std::size_t caught = 0;  // own clips detected on time
    std::size_t clips = 0;
    std::map<std::string, std::size_t> falseByClass;  // detections of the sound on each distractor class

    double recall() const;
    // False detections per minute on `kind` of `minutes`; the worst class's; all classes together.
    double worstFalsePerMinute(const std::map<std::string, double>& minutes) const;
    double falsePerHour(const std::map<std::string, double>& minutes) const;
};

struct SoundCalibration {
    std::string sound;
    std::vector<OperatingPoint> grid;  // every grid point, cutoffs ascending within each gate
    OperatingPoint recommended;
    bool withinBudget = false;  // the recommended point keeps every class at or under the budget
    // The curve: the grid points at the recommended power gate, cutoffs ascending.
    std::vector<OperatingPoint> curve() const;
};

struct ModelCalibration {
    RoviroModelChoice choice = RoviroModelChoice::standard;
    std::map<std::string, double> distractorMinutes;  // by class
    std::vector<SoundCalibration> sounds;             // the model's own sounds, in label order

    // The value of the manifest's "calibration" key: source, model, sets, hours of distractors
    // and, for each sound, cutoffs, recall, falsePerHour and testCount.
    json::Value manifestCalibration() const;
    // The card of the model with each sound's recommended cutoff and power gate.
    ModelCard card() const;
    // A table of each sound's curve and its recommended point with the false detections a minute
    // on every distractor class, then every grid point with its false detections by class, for
    // people.
    std::vector<std::string> table() const;
};

// Measures `model` (which must have `choice`'s labels) on `clips` over the whole grid.
ModelCalibration calibrate(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                           const std::vector<LabelledClip>& clips);

// The choice's default settings with each of the model's sounds that `card` recommends a cutoff
// or power gate for set to them.
RecognizerTuning recommendedTuning(const RoviroModel& model, RoviroModelChoice choice, const ModelCard& card);

// Writes the calibration into the model's manifest in `folder` (keeping the manifest bound to its
// weights) and the card beside it, as P + "Card.json".
std::expected<void, std::string> writeCalibration(const ModelCalibration& calibration, const std::filesystem::path& folder);

}  // namespace burlix::tools
