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

// What a call's audio path does after the microphone, drawn at random: a band edge as a headset's
// sample rate leaves it (Bluetooth at 8 kHz keeps 300 Hz to 3.4 kHz, at 16 kHz up to about 7 kHz),
// automatic gain that pulls every level towards a target, and noise suppression's gate that
// closes on the bed and opens a few milliseconds late on a sound. The band is linear and applied
// to each track alike; the gain and the gate follow the mixture, so `gains` is computed once on
// the mixture and multiplied into every track (the tracks then still add up to what was heard).
struct CallChannel {
    enum class Band { full, wideband, narrowband };
    Band band = Band::full;
    bool automaticGain = false;
    double targetDb = -20, maxGainDb = 20, attackSeconds = 0.01, releaseSeconds = 0.4;
    bool gate = false;
    double gateAboveBedDb = 10, gateFloorDb = -30, gateHoldSeconds = 0.1, gateReleaseSeconds = 0.1;

    static CallChannel draw(SeededRandom& random);
    bool changesLevels() const { return automaticGain || gate; }
    void applyBand(std::vector<float>& samples) const;
    // The gain for every sample of the mixture `heard`.
    std::vector<float> gains(std::span<const float> heard) const;
};

}  // namespace burlix::tools
