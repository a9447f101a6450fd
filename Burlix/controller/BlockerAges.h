#pragma once
// BlockerAges: how long ago each blocker sound of a detection fired, as one line of text for
// logs and pages.
#include <string>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

namespace BlockerAges {
// "speech 0.12s, hum 1.50s": one item per blocker (raw name, a blank, the seconds with two
// decimals and "s"), youngest first (equal ages by raw name), joined by ", "; empty for none.
std::string text(const RoviroSoundMap<double>& ages);
}  // namespace BlockerAges

}  // namespace burlix
