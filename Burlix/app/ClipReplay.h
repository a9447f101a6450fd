#pragma once
// PopExplainer: the toolkit every offline look at saved clips shares (the explain, frame-dump
// and action-replay modes, the missed-call search). It replays a clip through a noise model the
// way the live recogniser would hear it: it loads a model by name, resolves the configured
// shadow model, works out the per-sound settings the live recogniser would use, turns a
// catch-rate target into a cutoff, prepares one sound of a model for replay, derives a clip's
// power scale from the input device it was recorded on, reads a clip as 16 kHz samples, and
// scores those samples window by window.
//
// Everything is synchronous on the caller's thread and keeps no state between calls. Reading
// the user defaults never writes them: the replay never migrates or stores a setting. The only
// output is the three failure lines of `load` and `primaryShadowName`, on `out`. A loaded model
// is used by one pass at a time.
//
// Model names on the command line: a built-in kind's raw value ("standard", "expanded",
// "experimental", "guttural", "trained"), "library:" + a library model's name (any other name is
// taken as a library name too), or none for the saved live model. Callers replace "shadow" with
// `primaryShadowName` first.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Platform/AudioFile.h"
#include "Platform/UserDefaults.h"

namespace burlix::PopExplainer {

// Replay units: model audio at 16 kHz, windows of 480 samples (30 ms) every 240 samples (15 ms),
// window power = RMS × 32768 × the power scale.
inline constexpr int sampleRate = 16000;
inline constexpr int windowSamples = 480;
inline constexpr int hopSamples = 240;
inline constexpr float powerUnits = 32768.0f;

// One scored window of a clip.
struct ScoredFrame {
    double time = 0;            // seconds of the window's centre in the whole clip, dropped samples counted
    float power = 0;            // for a context model, the centre window's power
    std::vector<float> scores;  // one per model label, in the model's label order
    bool operator==(const ScoredFrame&) const = default;
};

// A model as `load` gives it.
struct LoadedModel {
    std::shared_ptr<RoviroModel> model;
    RoviroModelChoice choice = RoviroModelChoice::standard;  // library models count as trained
    std::string title;                                       // never a raw library name
};

// One sound of one loaded model, prepared for replay.
struct SoundModel {
    std::shared_ptr<RoviroModel> model;
    RoviroModelChoice choice = RoviroModelChoice::standard;
    std::string title;
    // The saved recogniser settings of the kind, the pop cutoff calibrated when a pop catch rate
    // is set and the model is calibrated.
    RoviroRecognizerSettings recognizer;
    // The live settings of the model's sounds (calibrated cutoffs applied), the target's entry
    // replaced by `target`.
    RoviroSoundMap<RoviroSoundSettings> sounds;
    // The replayed sound's settings: enabled, with the chosen cutoff and power gate.
    RoviroSoundSettings target;
    // Position of the sound's label in the model's labels (and in ScoredFrame::scores).
    int index = 0;
    // How many 15 ms frames the sound must last before it starts (at least 1).
    int startFrames = 1;
    // "fixed cutoff", "catch rate 95.0%", "catch rate set, model uncalibrated: saved cutoff" or
    // "--cutoff".
    std::string cutoffNote;
    // Whether the sound is on in the saved settings.
    bool wasEnabled = false;
};

// Device name → level offset in dB.
using GateOffsets = std::map<std::string, double, std::less<>>;

// Loads a model by name. On failure prints "Couldn't load <title>." (a built-in or the trained
// kind) or "Couldn't load library model." (a library model whose files fail) on `out` and gives
// nothing; an invalid library name gives nothing and prints nothing. With `readOnly` true no
// file is written: a library model's binding is not recorded and the trained model is read
// straight from the slot's current generation. No name: the saved live choice in `defaults`.
std::optional<LoadedModel> load(const std::optional<std::string>& name, bool readOnly,
                                 const UserDefaults& defaults = UserDefaults::standard(), std::FILE* out = stdout);

// The configured shadow model (defaults key "shadowModel") as a name `load` accepts; prints "No
// shadow model." on `out` and gives nothing when the key is missing or does not parse.
std::optional<std::string> primaryShadowName(const UserDefaults& defaults = UserDefaults::standard(),
                                             std::FILE* out = stdout);

// The calibration of the model `load` loaded under `name` and `choice`: for no name or a kind's
// raw value, the live choice's calibration; for a library name, its manifest's.
std::optional<RoviroCalibration> calibration(const std::optional<std::string>& name, RoviroModelChoice choice);

// The per-sound settings the live recogniser would use for a model of `choice` with `labels`:
// every sound of the model (labels minus the kind's nothing labels) with its blockers as the
// speech gate and sound-blocker switch leave them, enabled when wanted (`including`, pop by the
// pop switch, others by their own switch) or needed as a blocker of a wanted sound. `saved`
// replaces the settings stored in `defaults`.
RoviroSoundMap<RoviroSoundSettings> liveSoundSettings(
    RoviroModelChoice choice, std::span<const std::string> labels, const std::optional<RoviroSound>& including,
    const UserDefaults& defaults, const std::optional<RoviroSoundMap<RoviroSoundSettings>>& saved = std::nullopt);

// Prepares `sound` of `loaded` for replay (see SoundModel); `name` is the name given to `load`,
// `cutoff` and `power` optional overrides of the target's confidence and power. Nothing when
// the model has no label for the sound.
std::optional<SoundModel> soundModel(const RoviroSound& sound, const LoadedModel& loaded,
                                     const std::optional<std::string>& name, std::optional<float> cutoff,
                                     std::optional<float> power,
                                     const UserDefaults& defaults = UserDefaults::standard());

// The factor every frame power of `clip` is multiplied by: 10^(−dB/20) for the offset of the
// input device named in the clip's Vorbis comments, from `gateOffsets` when not empty, else from
// the valid offsets stored in `defaults`; 1 without a device, an offset or readable comments.
float powerScale(const std::filesystem::path& clip, const GateOffsets& gateOffsets,
                 const UserDefaults& defaults = UserDefaults::standard());

// Runs `work` (one clip's replay, true when the clip could be read) and gives its result, or
// false when an allocation failed on the way: a clip too large for the memory at hand is that
// clip's "couldn't read clip" line, never the end of the mode.
template <typename Work>
bool withinMemory(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// The clip's first channel brought to 16 kHz by a fresh resampler; nothing when the file cannot
// be read (missing, not audio, empty, too long). Callers report that through
// ReplayClipIdentity::reportReadFailure.
std::optional<std::vector<float>> samples(const std::filesystem::path& clip);
// The same for audio already decoded: nothing when it has no samples.
std::optional<std::vector<float>> samples(const AudioFileContents& contents);

// Scores 16 kHz `samples` from which the caller already removed the first `drop` samples (which
// only shift the times): windows of 480 every 240 while a whole window fits, each through a
// fresh feature extractor (and a context buffer for a context model); a window whose prediction
// fails gives no frame. Frame k (from 1) lies at ((k − 1) × 240 + 240 + drop) / 16000 s.
std::vector<ScoredFrame> scorePass(std::span<const float> samples, std::int64_t drop, const RoviroModel& model,
                                   float powerScale);

}  // namespace burlix::PopExplainer
