#pragma once
// The settings description of one sound: every settings row that applies to the sound, in the
// registry's order, with the row's presentation for the sound's capabilities and its current
// value. It is the body of the control socket's "settings" reply. Main actor; never fails.
#include <functional>
#include <string>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Json.h"

namespace burlix {

// `effective`: the sound's settings in force; `model`: the live model choice; `preferenceValue`:
// the value a row bound to a preference shows (null where no controller stands behind it). Each row
// is {"id", "scope", "section", "tier", "label"[, "unit", "scale"][, "range"][, "valid"]
// [, "renderer"], "value"}, "range" and "valid" in stored units.
json::Value settingsDescription(const RoviroSound& sound, const RoviroSoundSettings& effective, RoviroModelChoice model,
                                const std::function<json::Value(const std::string&)>& preferenceValue);

}  // namespace burlix
