#pragma once
// The `--explain-pops` command-line mode: replays saved clips offline through one or more noise
// models and prints, clip by clip, why the native recogniser does or does not fire a pop on them
// — the best pop score near the trigger with its power against the power gate, whether that
// frame was held back and why, whether it lay under the classification floor, the strongest
// other labels, and whether the recogniser fires at each of eight sub-hop offsets of the audio
// ("hop phases"). With --sound it explains another sound instead (ExplainOtherSoundsMode.h).
//
// Clips are named only by their replay identity, never by file name or path. Runs synchronously
// on the mode chain's thread; every phase builds its own recogniser, so nothing passes from one
// phase, clip or model to the next. Reads the user defaults and writes none of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayModeArguments.h"
#include "BurlixCore/recognizer/PopHoldReasons.h"
#include "Platform/UserDefaults.h"

namespace burlix::PopExplainer {

// The hop phases of the explain modes: phase k drops the first 30 × k samples at 16 kHz (an
// eighth of the hop per phase).
inline constexpr int hopPhases = 8;
inline constexpr std::int64_t phaseDropSamples = 30;
// A saved pop clip's trigger lies this far after its start (seconds).
inline constexpr double triggerSeconds = 0.35;
// Frames within this distance of the trigger (inclusive, seconds) are "near" it for pops.
inline constexpr double popNearSeconds = 0.1;
// Near frames scoring at least this are the candidates of a phase.
inline constexpr float candidateProbability = 0.5f;

inline constexpr std::string_view gateOffsetMessage = "--gate-offset-db wants DEVICE=DB (level dB; gates × 10^(DB/20))";
inline constexpr std::string_view soundMessage = "--sound wants an admitted sound name.";
inline constexpr std::string_view noClipsMessage = "Give one or more clips.";

// The usage text, ten lines with a line feed after each.
std::string_view usageText();

// One scored frame of a replay.
struct Frame {
    double time = 0;          // (frame index × 240 + drop) / 16000 s from the clip's start
    float probability = 0;    // the frame's pop score
    float power = 0;          // recogniser units (RMS × 32768 × power scale)
    PopHoldReasons reasons;   // why the recogniser held the frame; empty when it did not
    std::vector<float> scores;  // every label's score, in label order; may be empty
    bool underFloor = false;  // under the classification floor, so never judged
};

// What one hop phase of one clip showed.
struct Replay {
    std::vector<Frame> fires;       // every pop the recogniser detected, anywhere in the clip
    float floor = 0;                // the recogniser's classification floor
    std::optional<Frame> peak;      // the best-scoring frame near the trigger
    std::vector<Frame> candidates;  // near frames scoring at least 0.5, in frame order

    // The phase line's text with the effective pop cutoff, the power gate and the model's labels
    // (shown through the label output rules).
    std::string line(float cutoff, float gate, const std::vector<std::string>& labels) const;
};

// Replays one hop phase: `samples` are the clip's 16 kHz samples without the first `drop`, run
// once through a fresh recogniser made from `model`, `settings` and `choice` (with the sound
// settings, power scale and dip setting), and scored independently window by window.
Replay replay(std::span<const float> samples, std::int64_t drop, const std::shared_ptr<RoviroModel>& model,
              RoviroModelChoice choice, const RoviroRecognizerSettings& settings,
              const RoviroSoundMap<RoviroSoundSettings>& soundSettings, int popIndex, float powerScale,
              bool roomRelativeDip);

// Nothing unless the first argument is exactly "--explain-pops"; otherwise the exit status: 0
// after help or when every model was explained, 1 on an option error, without clips, without a
// configured shadow model when one is asked for, or when any model could not be used.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments,
                                 const UserDefaults& defaults = UserDefaults::standard(),
                                 const ReplayModeStreams& streams = {});

}  // namespace burlix::PopExplainer
