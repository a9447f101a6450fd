#pragma once
// SourceFilterMouthSounds: pops and clucks made the way acoustic phonetics describes them, as a
// source (a release transient, a burst of noise, frication, aspiration, a few glottal pulses)
// shaped by the resonances of the mouth and vocal tract as they stand at and just after the
// release, and radiated from the lips. Each production is its own path: a voiceless lip release,
// an aspirated "p", a voiced "b" with its voice bar, a wet lip smack, a cheek pop, a puckered
// kiss; a dental "tsk", an alveolar click, a palatal "clop" (sometimes with the tongue slapping
// the floor of the mouth after it), a lateral "giddy-up". The person (tract length, the vowel
// the mouth opens into, pitch) and the take (strength, length, brightness, wetness) are drawn
// for each call.
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// A "pop" or "cluck" made by a source-filter model of the mouth; empty for any other label.
// 16 kHz, loudest sample at ±1, onset at sample 0.
std::vector<float> sourceFilterMouthSound(std::string_view label, SeededRandom& random);

}  // namespace burlix::tools
