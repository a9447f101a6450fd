#pragma once
// MouthSounds: pops and clucks as different people make them, and the everyday sounds at a desk
// that a pop or cluck detector must leave alone. Each label has several physically different
// productions (not one shape with random parameters): a pop is a lip release, a cheek or cork
// pop, a wet lip smack, a puff with aspiration and wind on the microphone, or the plain thump
// and burst; a cluck is a palatal, alveolar, postalveolar ("clop"), lateral or dental click.
//
// Every call draws its production, length and colour from the random source and returns the
// sound at 16 kHz, its loudest sample at ±1, the sound's onset at sample 0.
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// The desk sounds made here, by the name their clips carry (heard as "background").
inline constexpr std::string_view kMadeDeskSounds[] = {"mouse", "keyboard", "knock", "cough", "breath"};

// A varied "pop" or "cluck"; empty for any other label.
std::vector<float> variedMouthSound(std::string_view label, SeededRandom& random);

// One of kMadeDeskSounds; empty for any other name.
std::vector<float> deskSound(std::string_view name, SeededRandom& random);

}  // namespace burlix::tools
