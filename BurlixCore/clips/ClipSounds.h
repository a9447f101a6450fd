#pragma once
// The sounds a clip's sidecar names ("panns", else "sounds"), as one line for people.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace burlix::ClipSounds {

// Every entry that is an object with a string "label" and a number "confidence" becomes the
// label with underscores shown as spaces, a space, and the confidence × 100 rounded half away
// from zero followed by "%"; other entries are skipped; pieces joined with ", ". A value that
// is not an array gives "". Pure.
std::string summary(const nlohmann::json& sounds);

}  // namespace burlix::ClipSounds
