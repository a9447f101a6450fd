#pragma once
// BlockerAges: how long ago each blocker of a detection last had evidence, in seconds, and the
// short text the detection log lines show of it.
#include <string>

#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix::BlockerAges {

// The detection's blocker ages in seconds: frames × 240 / 16000.
RoviroSoundMap<double> seconds(const RoviroDetection& detection);

// "speech 0.12s, background 1.50s": the raw name, a blank, the seconds with two decimals and
// "s", youngest first (equal ages by name), joined by ", "; empty for no blockers.
std::string text(const RoviroSoundMap<double>& ages);

}  // namespace burlix::BlockerAges
