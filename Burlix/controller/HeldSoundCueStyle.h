#pragma once
// HeldSoundCueStyle: the styles of the small animated cue that follows the pointer while a held
// sound lasts, in declaration order, with their picker labels and the default per sound. Stored
// by raw value (the case name).
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class HeldSoundCueStyle { halo, waves, orbit, risingZs, off };

std::string_view rawValue(HeldSoundCueStyle value);
template <>
std::span<const HeldSoundCueStyle> allCases<HeldSoundCueStyle>();
template <>
std::optional<HeldSoundCueStyle> fromRawValue<HeldSoundCueStyle>(std::string_view text);

// "Breathing halo", "Flowing waves", "Orbiting dots", "Rising Zs", "Off".
std::string_view label(HeldSoundCueStyle value);
// By the sound's raw value: hums a halo, hisses and blowing waves, rolled r's orbiting dots, the
// zzh rising Zs, every other sound none.
HeldSoundCueStyle defaultHeldSoundCueStyle(const RoviroSound& sound);

}  // namespace burlix
