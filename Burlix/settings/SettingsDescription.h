#pragma once
// The settings description of one sound: every settings row that applies to the sound, in the
// registry's order, with the row's presentation for the sound's capabilities and its current
// value. It is the body of the control socket's "settings" reply. Main actor; never fails.
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Json.h"

namespace burlix {

class BurlixController;

// `effective`: the sound's settings in force; `model`: the live model choice; `live`: the
// controller the preference rows read (none: rows bound to a preference report null). Each row
// is {"id", "scope", "section", "tier", "label"[, "unit", "scale"][, "range"][, "valid"]
// [, "renderer"], "value"}, "range" and "valid" in stored units.
json::Value settingsDescription(const RoviroSound& sound, const RoviroSoundSettings& effective, RoviroModelChoice model,
                                BurlixController* live);

}  // namespace burlix
