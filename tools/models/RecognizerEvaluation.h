#pragma once
// RecognizerEvaluation: measures a shipped model the way a user meets it, through the whole
// recogniser with its default settings, on held-out labelled clips.
//
// Each clip is a stream of its own, fed to a fresh NativeRoviroRecognizer in 240-sample blocks
// with the block's end as its capture time, so every detection carries the time the program
// itself gives it. Pops and clucks use the choice's default recogniser settings; every other sound
// of the model is switched on with its default per-sound settings (a sound that is off never
// fires, so there would be nothing to measure).
//
// A detection of the clip's own sound is on time when it lies within ±30 ms of the sound's onset
// as the generator placed it, and during the sound when it lies between 30 ms before the onset
// and 30 ms after the end. On a clip of speech or of a bed alone every detection is false; on a
// clip of another sound, every detection but the sound's first one during it is an extra.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "tools/models/LabelledClips.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

// How close to the onset a detection must lie to count as on time, in seconds.
inline constexpr double kOnTimeSeconds = 0.030;

// The settings a recogniser is driven with: the pop's and the cluck's in the recogniser settings,
// every other sound's in its per-sound settings.
struct RecognizerTuning {
    RoviroRecognizerSettings recognizer;
    RoviroSoundMap<RoviroSoundSettings> sounds;
    // What the audio passes through before the recogniser (settledBedCap below): nothing, the
    // front end that caps a steady bed with its lag as live, or the same with the lag taken off
    // (which no live program can do: it shows what the cap does apart from what its lag costs).
    // featureBedCap caps the bed in the recogniser's own features instead (no lag), settled on the
    // clip's own bed as the audio front end is.
    enum class FrontEnd { none, bedCap, bedCapWithoutLag, featureBedCap };
    FrontEnd frontEnd = FrontEnd::none;
    // The front end's floor from each bin's smoothed power (SteadyBedCap::Floor::lowestSmoothedPower)
    // rather than from the frames' own powers.
    bool smoothedBedFloor = false;

    // The choice's defaults, with every sound of `model` that is matched generically switched on
    // with its default settings.
    static RecognizerTuning defaults(const RoviroModel& model, RoviroModelChoice choice);
    // The cutoff and power gate of `sound` (one of the model's own sounds).
    float cutoff(const std::string& sound) const;
    float power(const std::string& sound) const;
    // A copy with the cutoff and power gate of `sound` replaced.
    RecognizerTuning with(const std::string& sound, float cutoff, float power) const;
};

struct RecognizerScore {
    struct Sound {
        std::string label;
        std::size_t clips = 0;
        std::size_t onTime = 0;  // clips with a detection of the sound within ±30 ms of its onset
        std::size_t during = 0;  // clips with a detection of the sound while it lasts
    };
    RoviroModelChoice choice = RoviroModelChoice::standard;
    std::vector<Sound> sounds;  // the model's sounds, in the model's label order
    double speechSeconds = 0;
    std::size_t speechFalse = 0;
    double backgroundSeconds = 0;  // clips of a bed alone, silence or room
    std::size_t backgroundFalse = 0;
    std::size_t extras = 0;        // on clips of the model's own sounds
    std::size_t foreignClips = 0;  // clips of sounds the model has no label for
    std::size_t foreignDetections = 0;

    // False detections per minute of speech and background together.
    double falsePerMinute() const;
    // The share of the clips of `label` detected on time; 0 without clips.
    double onTimeShare(const std::string& label) const;
};

// The clip as the front end that caps a steady bed (SteadyBedCap) gives it once it has settled on
// the clip's own bed: it first hears the clip over and over until it has heard 3 s, then the clip
// once more, which is returned (of the clip's length). Without `aligned` the output lags
// SteadyBedCap::delaySamples, as live; with it, the lag is taken off (for training, whose labels follow the clip's windows).
std::vector<float> settledBedCap(std::span<const float> samples, bool aligned, bool smoothedFloor);

// Plays every clip through a recogniser of `model` (which must have `choice`'s labels). Clips are
// judged on several threads; the result does not depend on how many.
RecognizerScore evaluateRecognizer(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   const std::vector<LabelledClip>& clips);
// The same with the given settings.
RecognizerScore evaluateRecognizer(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   const std::vector<LabelledClip>& clips, const RecognizerTuning& tuning);

// One detection of a clip, stamped as the recogniser stamps it: seconds from the clip's start.
struct RecognizerDetection {
    std::string label;
    double at = 0;
};

// What one clip came to. The first detection of the clip's own sound (when the model knows it)
// that lies during the sound counts as the sound's; `onTime` when it lies within ±30 ms of the
// onset. Every other detection is one of `others`.
struct ClipVerdict {
    bool onTime = false;
    bool during = false;
    std::size_t others = 0;
    std::vector<RecognizerDetection> detections;  // all of them, in order
    // The pop probability of every frame the recogniser judged for a pop (its pop evidence), in
    // frame order. The pop cutoff is compared with these and nothing else, so another cutoff that
    // lies on the same side of every one of them gives the clip the same detections.
    std::vector<float> popScores;
};

// The verdict on each clip, in order, from a recogniser driven exactly as `evaluateRecognizer`
// drives it (the same settings, blocks and time stamps). On several threads; the result does not
// depend on how many.
std::vector<ClipVerdict> judgeEachClip(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                       std::span<const LabelledClip* const> clips);
// The same with the given settings.
std::vector<ClipVerdict> judgeEachClip(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                       std::span<const LabelledClip* const> clips, const RecognizerTuning& tuning);

// One line: each sound's on-time share (and, for sounds that are not pop or cluck, the share
// heard during the sound), the false detections per minute of speech and background, extras,
// and detections on sounds the model does not know.
std::string summaryLine(const RecognizerScore& score);

}  // namespace burlix::tools
