#pragma once
// AirflowMouthSounds: pops and clucks simulated from the air that makes them. A cavity holds air
// above (pop) or below (cluck) the pressure outside behind a closure; the closure opens over time
// and the air flows through the aperture with inertia and a Bernoulli loss, the cavity's pressure
// following what flows out, its soft walls giving a little. What reaches the microphone is the
// time derivative of the flow through the aperture (plus what the walls radiate), roughened by
// turbulence that grows with the flow's speed and coloured by the resonances of the tract behind
// and the cavity in front of the closure, which move as the aperture opens.
//
// Each production has its own code path: firm, soft, sticky wet, cheek, inward, voiced and
// breathy lip pops; dental, alveolar, postalveolar or palatal ("clop") and lateral clucks, the
// latter sometimes followed by the tongue tip slapping the floor of the mouth. Each call also
// draws a person: the size of the mouth and tract, the pressure, the opening speed, the wetness
// of the lips and the brightness of the voice.
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// A "pop" or "cluck" made by simulating the airflow through an opening closure; empty for any
// other label. 16 kHz, loudest sample at ±1, onset at sample 0.
std::vector<float> airflowMouthSound(std::string_view label, SeededRandom& random);

}  // namespace burlix::tools
