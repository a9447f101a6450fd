#pragma once
// Live monitoring rows: what the main window's live monitor and the shadow comparison draw for a
// model, frame by frame: each sound's probability and thresholds, the sounds matching now and
// since the previous row, and the model's top label. The recogniser publishes at most one row
// every 7 frames (105 ms); RoviroLiveSampler carries the peaks and matches of the frames between
// rows so that nothing short is lost.
//
// Plain values owned by one recogniser and used on its thread; no locks.
#include <cstdint>
#include <optional>
#include <string>

#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

struct RoviroLiveThreshold {
    float confidence = 0;  // probability the sound needs
    float power = 0;       // frame power the sound needs

    // The thresholds of `sound` under the matcher's settings: the recogniser settings' pop
    // thresholds for "pop" (whatever the per-sound settings hold), else the sound's entry in
    // `soundSettings`, or its defaults when it has none.
    static RoviroLiveThreshold lane(const RoviroSound& sound, const RoviroRecognizerSettings& settings,
                                    const RoviroSoundMap<RoviroSoundSettings>& soundSettings);

    bool operator==(const RoviroLiveThreshold&) const = default;
};

// One sound of the shadow comparison; a row without thresholds is skipped.
struct RoviroShadowLiveRow {
    RoviroSound sound;
    std::optional<RoviroLiveThreshold> threshold;
    bool strictPower = false;  // the power must exceed the threshold rather than reach it

    bool operator==(const RoviroShadowLiveRow&) const = default;
};

// One published row.
struct RoviroLiveFrame {
    std::int64_t frameIndex = 0;
    float power = 0;
    RoviroSoundMap<float> probabilities;              // as the model gave them, not clamped
    RoviroSoundMap<RoviroLiveThreshold> thresholds;   // in force at this frame
    RoviroSoundSet matching;                          // matching at this frame
    RoviroSoundMap<std::int64_t> lastMatchFrames;     // last frame each sound matched
    std::optional<std::string> winner;                // the model's top label
    RoviroSoundMap<float> peakProbabilities;          // highest clamped value since the previous row
    RoviroSoundSet matchedSincePrevious;              // matched at any frame since the previous row

    bool operator==(const RoviroLiveFrame&) const = default;
};

struct RoviroLiveSampler {
    // −7, not 0: the first frame of a fresh sampler publishes, whatever its index from 0 up.
    std::int64_t lastPublishedFrame = -7;
    RoviroSoundMap<std::int64_t> lastMatches;  // never emptied while the sampler lives
    RoviroSoundMap<float> peaks;               // since the last row
    RoviroSoundSet matchedSincePublish;        // since the last row

    static constexpr std::int64_t publishFrames = 7;

    // Notes frame `frameIndex` and returns a row when it is due (7 frames after the last one).
    // A frame matches and raises peaks only when its power is finite and above 15; a sound matches
    // when its probability is finite and meets a usable threshold (confidence in 0 ... 1, power
    // finite and not negative).
    std::optional<RoviroLiveFrame> process(std::int64_t frameIndex, float power,
                                           const RoviroSoundMap<float>& probabilities,
                                           const RoviroSoundMap<RoviroLiveThreshold>& thresholds,
                                           const std::optional<std::string>& winner);

    bool operator==(const RoviroLiveSampler&) const = default;
};

}  // namespace burlix
