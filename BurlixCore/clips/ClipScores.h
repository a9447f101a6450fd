#pragma once
// ClipScores: the score track of a harvested clip. For every recogniser frame (0.015 s apart) it
// holds the probability the harvest followed and the frame's power, the stretches where both met
// the harvest's thresholds, and optionally each frame's top label and every admitted label's
// probability per frame. The recogniser builds one per harvest run (`fromFrames`, model empty,
// time 0 at the run's start); clip capture later cuts it to the clip and names the model.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Json.h"

namespace burlix {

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

    // Keys are the field names; the eight from "schemaVersion" to "runs" are required, the three
    // optionals are written only when present. A label track reads "permyriad", else "permille"
    // (× 10), else "percent" (× 100); values beyond 16 bits fail the decode.
    json::Value toJSON() const;
    static std::expected<ClipScores, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ClipScores&) const = default;
};

}  // namespace burlix
