#pragma once
// ClipSounds: the sounds in a clip, as a sound classifier names them (through AppleSounds), and
// the sounds a clip's sidecar names ("panns", else "sounds") as one line for people. Stateless;
// every function runs on its caller's thread. Protected backup copies are never analysed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/clips/AppleSounds.h"

namespace burlix::ClipSounds {

// One named sound: the classifier's label as it reports it and its highest window confidence.
struct Sound {
    std::string label;
    double confidence = 0;
    friend bool operator==(const Sound&, const Sound&) = default;
};

// Each label's highest confidence in the clip according to `classifier`; empty for a protected
// clip or when the classifier gives nothing. `measure`, when given, runs each piece of the
// classifier's work (for the CPU ledger).
std::map<std::string, double> scores(const std::filesystem::path& clip, const AppleSounds::Measure& measure,
                                     AppleSounds::SoundClassifier& classifier);

// The three highest of `scores`, highest first (stable among equals).
std::vector<Sound> top(const std::map<std::string, double>& scores);

// `top` of the clip's scores: at most three sounds, none for a protected clip.
std::vector<Sound> classify(const std::filesystem::path& clip, AppleSounds::SoundClassifier& classifier);

// `value` rounded to three decimals, halves away from zero (how confidences are stored).
double roundedConfidence(double value);

// The sidecar form of `sounds`: [{"label", "confidence" rounded to three decimals}], in order.
nlohmann::json stored(const std::vector<Sound>& sounds);

// Every entry that is an object with a string "label" and a number "confidence" becomes the
// label with underscores shown as spaces, a space, and the confidence × 100 rounded half away
// from zero followed by "%"; other entries are skipped; pieces joined with ", ". A value that
// is not an array gives "". Pure.
std::string summary(const nlohmann::json& sounds);

}  // namespace burlix::ClipSounds
