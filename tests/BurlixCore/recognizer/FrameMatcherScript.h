#pragma once
// Frame scripts for the frame matcher: rows of (power, probabilities) fed frame by frame, with
// everything each frame produced recorded for the expectations.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BurlixCore/recognizer/RoviroFrameMatcher.h"

namespace burlix::test {

// One frame's input. A default row is a quiet frame: power 0, not classified.
struct Row {
    float power = 0;
    std::optional<float> pop;
    std::optional<float> cluck;
    std::optional<float> background;
    RoviroSoundMap<float> sounds;
    RoviroSoundSet ignored;

    // The same row with one more value.
    Row withPop(float probability) const {
        Row row = *this;
        row.pop = probability;
        return row;
    }
    Row withCluck(float probability) const {
        Row row = *this;
        row.cluck = probability;
        return row;
    }
    Row withBackground(float probability) const {
        Row row = *this;
        row.background = probability;
        return row;
    }
    Row with(const RoviroSound& sound, float probability) const {
        Row row = *this;
        row.sounds[sound] = probability;
        return row;
    }
    Row ignoring(const RoviroSound& sound) const {
        Row row = *this;
        row.ignored.insert(sound);
        return row;
    }
};

inline Row loudRow(float power) {
    Row row;
    row.power = power;
    return row;
}
inline Row popRow(float probability, float power) { return loudRow(power).withPop(probability); }
inline Row cluckRow(float probability, float power) { return loudRow(power).withCluck(probability); }
inline Row soundRow(const RoviroSound& sound, float probability, float power) {
    return loudRow(power).with(sound, probability);
}

// What one frame produced.
struct FrameOutput {
    std::vector<RoviroDetection> detections;
    std::optional<CluckCandidate> rejectedCluck;
    std::optional<PopEvidence> popEvidence;
    std::optional<RoviroSoundCandidate> soundCandidate;
    std::vector<RoviroSoundActivity> activities;
    std::vector<RoviroBlockerSpan> spans;
    std::vector<RoviroBlockedNearMiss> nearMisses;
    std::vector<RoviroFrameMatcher::SoundEvidence> evidence;
};

using Fired = std::pair<std::string, std::int64_t>;  // label and frame of a detection

// One row fed on the frames first...last.
struct Step {
    std::int64_t first, last;
    Row row;
};

class FrameMatcherScript {
public:
    explicit FrameMatcherScript(const RoviroRecognizerSettings& settings = {}, std::int64_t minimumCluckFrames = 1)
        : matcher(settings, minimumCluckFrames) {}

    // Feeds `row` on every frame from `first` to `last`.
    void run(std::int64_t first, std::int64_t last, const Row& row) {
        for (std::int64_t frame = first; frame <= last; ++frame) feed(frame, row);
    }
    // Plays the steps in order, feeding quiet frames in the gaps between them.
    void play(const std::vector<Step>& steps) {
        if (steps.empty()) return;
        std::int64_t next = outputs.empty() ? steps.front().first : outputs.rbegin()->first + 1;
        for (const Step& step : steps) {
            run(next, step.first - 1, Row{});
            run(step.first, step.last, step.row);
            next = step.last + 1;
        }
    }
    void feed(std::int64_t frame, const Row& row) {
        auto result = matcher.process(row.power, row.pop, row.cluck, row.background, row.sounds, row.ignored, frame);
        FrameOutput& output = outputs[frame];
        output = FrameOutput{std::move(result.detections),
                             result.rejectedCluck,
                             matcher.popEvidence(),
                             matcher.soundCandidate(),
                             matcher.soundActivities(),
                             matcher.closedBlockerSpans(),
                             matcher.blockedNearMisses(),
                             matcher.soundEvidence()};
    }

    // Every detection of the script, in frame order.
    std::vector<Fired> fired() const {
        std::vector<Fired> all;
        for (const auto& [frame, output] : outputs) {
            for (const auto& detection : output.detections) all.emplace_back(detection.label, detection.frameIndex);
        }
        return all;
    }

    const FrameOutput& at(std::int64_t frame) const { return outputs.at(frame); }

    // The reasons a generic sound carried on a frame; fails the test when it was not judged.
    CluckRejectionReasons reasons(const RoviroSound& sound, std::int64_t frame) const {
        for (const auto& entry : at(frame).evidence) {
            if (entry.sound == sound) return entry.reasons;
        }
        ADD_FAILURE() << sound.rawValue() << " was not judged on frame " << frame;
        return {};
    }

    // Every rejected cluck candidate the sampler reported, with the frame it was reported on.
    std::vector<std::pair<std::int64_t, CluckCandidate>> rejectedClucks() const {
        std::vector<std::pair<std::int64_t, CluckCandidate>> all;
        for (const auto& [frame, output] : outputs) {
            if (output.rejectedCluck) all.emplace_back(frame, *output.rejectedCluck);
        }
        return all;
    }

    std::vector<RoviroBlockedNearMiss> nearMisses() const {
        std::vector<RoviroBlockedNearMiss> all;
        for (const auto& [frame, output] : outputs) all.insert(all.end(), output.nearMisses.begin(), output.nearMisses.end());
        return all;
    }

    RoviroFrameMatcher matcher;
    std::map<std::int64_t, FrameOutput> outputs;
};

// A settings map built entry by entry.
inline RoviroSoundMap<RoviroSoundSettings> settingsOf(
    std::initializer_list<std::pair<RoviroSound, RoviroSoundSettings>> entries) {
    RoviroSoundMap<RoviroSoundSettings> map;
    for (const auto& [sound, settings] : entries) map.insert_or_assign(sound, settings);
    return map;
}

// A sound's default settings, switched on.
inline RoviroSoundSettings enabledDefaults(const RoviroSound& sound) {
    auto settings = RoviroSoundSettings::defaults(sound);
    settings.enabled = true;
    return settings;
}

inline CluckRejectionReasons reasonsOf(std::initializer_list<CluckRejectionReasons> members) {
    return CluckRejectionReasons(members);
}

}  // namespace burlix::test
