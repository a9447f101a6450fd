#pragma once
// SoundSynthesis: the sounds that the shipped models are trained on. No recordings come with the
// project, so every training and test sound is made here: mouth noises by signal synthesis,
// speech by espeak-ng, and the two beds a sound is heard over (near silence and a room).
//
// Synthetic sounds are made at 48 kHz and brought to 16 kHz through the recogniser's own
// resampler, as microphone audio is; espeak-ng's 22.05 kHz speech goes the same way. Each call
// draws its pitch, length and colour from the random source, so one seed gives one sequence of
// sounds. One instance per thread (espeak-ng writes into the instance's scratch folder).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// Every sound the generator makes, by its label text. A model that has no label for one of them
// learns to hear it as "background".
inline constexpr std::string_view kGeneratedSounds[] = {
    "pop",   "cluck", "gulp",      "hiss",       "shush",    "blowing_air_through_lips", "f_blowing_through_teeth",
    "zzh",   "hum",   "horse_call", "rolling-rs", "guttural", "bell",                     "bell2",
    "harmonica", "speech",
};

// The beds, by the label of what a model hears in them.
inline constexpr std::string_view kSilenceBed = "silence";
inline constexpr std::string_view kRoomBed = "background";

inline constexpr int kModelRate = 16000;

class SoundSynthesizer {
public:
    // `scratchFolder` must exist; espeak-ng's output files are written (and removed) there.
    explicit SoundSynthesizer(std::filesystem::path scratchFolder);

    // One sound of the given label at 16 kHz, scaled so that its loudest sample is ±1, with no
    // silence before or after it. Fails for a label that is not among kGeneratedSounds, and for
    // speech when espeak-ng cannot be run (the message says why).
    std::expected<std::vector<float>, std::string> event(std::string_view label, SeededRandom& random);

    // `samples` samples of a bed at 16 kHz with a root mean square of 1 (all zero only when the
    // silence bed drew digital silence throughout). `bed` is kSilenceBed or kRoomBed.
    std::vector<float> bed(std::string_view bed, std::size_t samples, SeededRandom& random);

private:
    std::expected<std::vector<float>, std::string> speech(SeededRandom& random);

    std::filesystem::path scratchFolder_;
    std::size_t speechCount_ = 0;
};

// Runs a program with arguments (no shell, found on PATH) and waits for it; its output goes
// nowhere. Fails when it cannot be started or does not exit with status 0.
std::expected<void, std::string> runProgram(const std::vector<std::string>& arguments);

// Samples at `rate` brought to 16 kHz through the recogniser's resampler, the filter's delay
// taken out so that times in the result match times in the input.
std::vector<float> toModelRate(std::span<const float> samples, double rate);

// Scales the samples so that the loudest is ±1 (leaves silence alone).
void normalisePeak(std::vector<float>& samples);

// Root mean square of the loudest 480-sample window (hop 240) of the samples: the level of a
// sound as the recogniser's power sees it at its peak. 0 for fewer than 480 samples of silence.
double peakWindowRms(std::span<const float> samples);

}  // namespace burlix::tools
