#pragma once
// ClipScores: the score track of a harvested clip. For every recogniser frame (0.015 s apart) it
// holds the probability the harvest followed and the frame's power, the stretches where both met
// the harvest's thresholds, and optionally each frame's top label and every admitted label's
// probability per frame. The recogniser builds one per harvest run (`fromFrames`, model empty,
// time 0 at the run's start); clip capture later cuts it to the clip and names the model.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"

namespace burlix {

struct RoviroLiveThreshold;

struct ClipScores {
    // One label's probability per frame, in ten-thousandths (0 ... 10000).
    struct LabelScores {
        std::string label;
        std::vector<std::uint16_t> permyriad;

        // A probability as permyriad: x × 10000 rounded, clamped to 0 ... 10000; NaN gives 10000.
        static std::uint16_t permyriadValue(float probability);
        // Frame `frame`'s probability; none when the track has no such frame.
        std::optional<float> probability(std::size_t frame) const;

        bool operator==(const LabelScores&) const = default;
    };

    // Where a label was heard on a clip: its highest qualifying probability and the time ranges.
    struct Heard {
        struct Range {
            double lower = 0;
            double upper = 0;
            bool operator==(const Range&) const = default;
        };
        std::string label;
        float peak = 0;
        std::vector<Range> ranges;  // seconds from the clip's first sample, closed

        bool operator==(const Heard&) const = default;
    };

    std::int64_t schemaVersion = 2;
    std::string model;                  // the model that scored the clip; empty until placed
    bool recomputed = false;            // passed through unchanged
    double frameIntervalSeconds = 0.015;
    double startSeconds = 0;            // time of frame 0
    std::vector<float> probability;     // per frame, 0 ... 1
    std::vector<float> power;           // per frame
    std::vector<std::vector<double>> runs;  // [start, end] seconds of each qualifying stretch
    std::optional<std::vector<std::string>> labels;        // the names `label` indexes
    std::optional<std::vector<std::int64_t>> label;        // per frame, an index or -1
    std::optional<std::vector<LabelScores>> labelScores;   // per-label tracks

    // A track from per-frame values and qualifying flags, with time 0 at `offset` seconds before
    // frame 0's time: consecutive qualifying frames form one run; probabilities are rounded to
    // 0.001, powers to whole numbers, run ends and the start to 0.001 (halves away from zero).
    static ClipScores fromFrames(std::string model, bool recomputed, double offset, std::span<const float> probability,
                                 std::span<const float> power, const std::vector<bool>& qualifying,
                                 std::optional<std::vector<std::string>> labels,
                                 std::optional<std::vector<std::int64_t>> label,
                                 std::optional<std::vector<LabelScores>> labelScores);

    // The track cut to a clip whose first sample lies `pre` seconds after the track's time 0 and
    // that lasts `length` seconds: the frames that begin inside the clip, the runs clipped to it,
    // `model` named. Non-finite `pre` or `length` (or a frame interval that is not positive)
    // give a track without frames or runs.
    ClipScores placed(double pre, double length, std::string model) const;

    // For each label track with a threshold in `thresholds`, the ranges of frames whose
    // probability reaches the confidence (less 0.000001) and whose power reaches the power, each
    // widened by `pad` and kept within [0, length], ranges no more than `join` apart merged.
    // Sorted by peak, highest first; labels without ranges are left out.
    std::vector<Heard> heard(const std::map<std::string, RoviroLiveThreshold>& thresholds, double length, double pad,
                             double join) const;

    // Seconds of the longest stretch of consecutive frames of `label` qualifying as in `heard`;
    // 0 when no track of that label exists.
    double longestRun(std::string_view label, const RoviroLiveThreshold& threshold) const;

    // Keys are the field names; the eight from "schemaVersion" to "runs" are required, the three
    // optionals are written only when present. A label track reads "permyriad", else "permille"
    // (× 10), else "percent" (× 100); values beyond 16 bits fail the decode.
    json::Value toJSON() const;
    static std::expected<ClipScores, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ClipScores&) const = default;
};

}  // namespace burlix
