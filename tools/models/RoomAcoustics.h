#pragma once
// RoomAcoustics: what happens to a sound between a mouth and the samples the recogniser reads,
// at 16 kHz: the talker's own colour (a spectral tilt), the room (a synthetic impulse response
// with a given reverberation time and direct-to-reverberant ratio) and the microphone (its low
// cut and high roll-off).
#include <cstddef>
#include <span>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// The samples through a linear-phase filter whose gain rises by `dbPerOctave` per octave
// (falls for a negative value) between 100 Hz and 7 kHz and stays flat outside; same length,
// no delay.
std::vector<float> tilted(std::span<const float> samples, double dbPerOctave);

// A room's impulse response: a direct path at sample 0, early reflections, and a diffuse tail
// decaying by 60 dB in `rt60Seconds` (faster at high frequencies), scaled so that the direct
// path's energy is `directToReverberantDb` above the rest.
std::vector<float> roomImpulse(double rt60Seconds, double directToReverberantDb, SeededRandom& random);

// The full linear convolution of the two (a.size() + b.size() − 1 samples; empty if either is).
std::vector<float> convolved(std::span<const float> a, std::span<const float> b);

// A microphone and its input drawn at random: a low cut between 40 and 250 Hz, a roll-off
// between 3.5 and 7.8 kHz (or none), sometimes a presence bump. Applied in place.
struct MicrophoneResponse {
    double lowCutHz = 0;
    double rollOffHz = 0;  // 0: none
    double presenceHz = 0, presenceDb = 0;

    static MicrophoneResponse draw(SeededRandom& random);
    void apply(std::vector<float>& samples) const;
};

}  // namespace burlix::tools
