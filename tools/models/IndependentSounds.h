#pragma once
// IndependentSounds: the yardstick set. Its sounds are made from the physics of how a mouth, a
// room, a microphone and the things around a desk produce them, by code of its own, and never
// enter training, so a model's figures on it say how it hears sounds it has not learnt the
// shape of.
//
// Lip pops come in several productions (a bilabial pressure release through an opening lip
// orifice; a finger pulled out of the cheek, ringing the mouth as a Helmholtz resonator; a lip
// smack with its softer suction onset; a whispered "p" with aspiration; a voiced "b" whose release
// follows a murmur of the voice behind closed lips); tongue clucks in four (postalveolar "tock",
// palatal, alveolar "tsk", lateral). Every sound gets a spectral tilt between −6 and +6 dB per
// octave, a duration factor, and a level from just above the recogniser's power gate to near full
// scale. Each is heard dry (with a desk reflection) or in a reverberant room (a synthetic impulse
// response, RT60 0.1–0.8 s, direct-to-reverberant ratio 0–15 dB), over a bed of room noise at a
// fixed signal-to-noise ratio (clean, 30, 20, 10 or 5 dB: the sound's loudest 30 ms window over
// the bed's RMS, both through the microphone's response, as the recogniser receives them), with
// mains hum or speech underneath in some beds, through a microphone (a studio one with a low cut;
// a headset's lifted lows, and for pops that blow air, often the puff on its capsule; a webcam's
// or a laptop's narrow band and housing resonance, the laptop's with an automatic gain control)
// with its sensor noise.
//
// The negatives are speech (espeak-ng's voices, and words recorded by people), typing and mouse
// clicks (physical models of key switches and micro-switches, and recorded clicks), knocks and
// other impacts (a door, a desk, a cup set down, a door shut), coughs, breaths, loud rooms on their
// own, music with drums (recorded drum kits arranged into beats, recorded game music) and
// notification sounds. Recordings come from Debian's data packages (hydrogen-drumkits,
// wesnoth-1.16-music, sound-theme-freedesktop, tuxpaint-data, ktuberling-data); only those whose
// group the split rule gives to evaluation are used, so no recording is both trained and measured
// on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/models/LabelledClips.h"

namespace burlix::tools {

// One clip of the independent set and the condition it was made under.
struct IndependentClip {
    // clip.sound is "pop", "cluck", "speech", or the negative's family for other negatives
    // (labels no model has, so every detection on them is false).
    LabelledClip clip;
    std::string family;      // "pop", "cluck", "speech", "typing", "mouse", "music", "knock",
                             // "cough", "breath", "room", "notification"
    std::string production;  // how it was made, e.g. "bilabial", "palatal", "espeak", "drumkit"
    bool reverberant = false;
    std::optional<double> snrDb;  // nothing: clean (sensor noise and a near-silent room only)
    std::string source;           // the recording it came from, empty for a synthesised sound
    double tiltDbPerOctave = 0;   // the spectral tilt given to a pop or cluck
    double durationFactor = 1;    // how much longer (or shorter) than typical its parts last
    std::string bedKind;          // "room", "room+hum", "room+speech" or "room+hum+speech"
    std::string microphone;       // "studio", "headset", "headset, breath on it", "webcam", "laptop"
};

// The signal-to-noise ratios of the target sounds' beds; nothing is the clean bed.
std::vector<std::optional<double>> independentSnrs();

// Every clip of the set at `scale` (1 for the default size) from `seed`. Made on several threads,
// each clip from its own random source, so the result does not depend on their number.
// Recordings that are not installed are left out (the set is smaller); espeak-ng must be there.
// `scratchFolder` must exist.
std::expected<std::vector<IndependentClip>, std::string> makeIndependentSet(double scale, std::uint64_t seed,
                                                                            const std::filesystem::path& scratchFolder);

// The split of real recordings between training and evaluation. A recording's group is, for a
// hydrogen drum kit, its kit folder's name; for gcompris voices, the locale folder directly below
// "voices"; otherwise the file's base name. The group belongs to evaluation when the first byte
// of the SHA-256 of its UTF-8 text is odd.
std::string recordingGroup(const std::filesystem::path& file);
bool isEvaluationGroup(std::string_view group);
// Whether the recording may be measured on. A file outside the kits and voices is taken only when
// both its name and its name without extension fall to evaluation, so that neither reading of
// "base name" can put it in training too.
bool isEvaluationRecording(const std::filesystem::path& file);

}  // namespace burlix::tools
