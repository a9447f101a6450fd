#pragma once
// ModalDeskSounds: the everyday sounds at a desk that a pop or cluck detector must leave alone,
// made from the physics of impacts rather than from shaped noise. Each sound is one or more
// contact force pulses (long for a soft fingertip, knuckle or fist, short for a fingernail, a pen
// or plastic snapping on plastic) driving the vibration modes of the struck bodies: desk tops,
// doors and keyboard plates as plates, pens, levers and space bars as bars, cups and glasses as
// ring shells. Every object draws its own size, thickness and material (wood, MDF, glass,
// ceramic, plastic, metal), which set its mode frequencies and their damping; what reaches the
// microphone is weighted by how well a body of that size radiates each frequency.
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// A desk sound by name ("mouse", "keyboard", "knock"), made by modal synthesis; empty for any
// other name. 16 kHz, loudest sample at ±1, onset at sample 0, 0.2 to 3 s long.
std::vector<float> modalDeskSound(std::string_view name, SeededRandom& random);

}  // namespace burlix::tools
