#pragma once
// NoiseBeds: the steady noise of the places people sit in, as beds for the training and held-out
// clips. A pop at a desk is seldom heard over near silence: a fan, an air conditioner, a laptop's
// own fan, traffic outside, rain, people talking further off, music in the next room or someone
// typing there lie under it. Each family has its own spectrum and texture (steady, humming,
// swelling, crackling, murmuring, ticking), and each bed draws its own colour within its family,
// so that a model learns to hear a sudden sound over any of them rather than over one.
#include <cstddef>
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

class SoundSynthesizer;

// The families, by the name a clip's bed carries. "background" is the room of SoundSynthesis.h
// (rumble and air, sometimes mains hum or a vent, with its own knocks).
inline constexpr std::string_view kBedFamilies[] = {"background", "pink",  "brown",  "white",     "hum",
                                                    "computer-fan", "traffic", "rain", "babble", "distant-music",
                                                    "keyboards"};

bool isBedFamily(std::string_view family);

// The families that hold no events a listener would name: what hearing nothing sounds like
// there. The room has its own knocks; babble, distant music and typing next door are events.
inline constexpr std::string_view kSteadyBedFamilies[] = {"pink", "brown", "white", "hum",
                                                          "computer-fan", "traffic", "rain"};

// `samples` samples at 16 kHz of a bed of the family, with a root mean square of 1. The room and
// distant music come through `synthesizer` and the recordings; the others are made here.
std::vector<float> familyBed(std::string_view family, std::size_t samples, SoundSynthesizer& synthesizer,
                             SeededRandom& random);

}  // namespace burlix::tools
