#pragma once
// SettingsPatch: settings records as JSON objects and JSON merge patches applied to them, for the
// control commands that change a sound's settings or the recogniser's. A patch maps field names
// to new values; null clears a field. Main actor.
#include <expected>
#include <string>

#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Json.h"

namespace burlix::SettingsPatch {

// `current` with `patch` applied, or the client's text of the first problem: "unknown fields: N"
// (keys neither in the record nor among its optional fields), then the settings registry's
// refusal (a number outside its row's range, e.g. "popCooldownSeconds is 0…10"; the recogniser's
// fields take the ranges of the sound rows that mean the same), then the record's decoding error.
// Nothing changes on failure.
std::expected<RoviroSoundSettings, std::string> merged(const RoviroSoundSettings& current, const json::Value& patch);
std::expected<RoviroRecognizerSettings, std::string> merged(const RoviroRecognizerSettings& current,
                                                             const json::Value& patch);

// The record's JSON object form (absent optional fields left out).
json::Value dictionary(const RoviroSoundSettings& settings);
json::Value dictionary(const RoviroRecognizerSettings& settings);

}  // namespace burlix::SettingsPatch
