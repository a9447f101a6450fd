#include "BurlixCore/clips/ClipScores.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

constexpr double kFrameSeconds = 0.015;
// Consecutive qualifying frames lie one frame apart; half a frame tells them from a gap.
constexpr double kRunJoinSeconds = 0.0075;

float roundedToThousandths(float value) { return std::round(value * 1000.0f) / 1000.0f; }
double roundedToThousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

json::Value floatArray(const std::vector<float>& values) {
    json::Value array = json::Value::array();
    for (float value : values) array.push_back(json::floatValue(value));
    return array;
}

std::expected<std::vector<float>, json::DecodeError> decodeFloats(const json::Value& array, const std::string& path) {
    std::vector<float> values;
    values.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto value = json::asFloat(array[i], path + "[" + std::to_string(i) + "]");
        if (!value) return std::unexpected(value.error());
        values.push_back(*value);
    }
    return values;
}

// A per-label track in one of its stored units, as permyriad.
std::expected<std::vector<std::uint16_t>, json::DecodeError> decodePermyriad(const json::Value& array,
                                                                             const std::string& path,
                                                                             std::int64_t factor) {
    std::vector<std::uint16_t> values;
    values.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const auto elementPath = path + "[" + std::to_string(i) + "]";
        auto value = json::asInt(array[i], elementPath);
        if (!value) return std::unexpected(value.error());
        // Checked before multiplying, so that no stored number can overflow.
        if (*value < 0 || *value > std::numeric_limits<std::uint16_t>::max() / factor) {
            return std::unexpected(json::DecodeError{elementPath, "out of range"});
        }
        values.push_back(static_cast<std::uint16_t>(*value * factor));
    }
    return values;
}

std::expected<ClipScores::LabelScores, json::DecodeError> decodeLabelScores(const json::Value& value,
                                                                           const std::string& path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ClipScores::LabelScores scores;
    scores.label = take(json::requireString(value, "label"));
    struct Unit {
        const char* key;
        std::int64_t factor;
    };
    bool found = false;
    for (auto unit : {Unit{"permyriad", 1}, Unit{"permille", 10}, Unit{"percent", 100}}) {
        const auto* values = take(json::optionalArray(value, unit.key));
        if (values == nullptr) continue;
        scores.permyriad = take(decodePermyriad(*values, unit.key, unit.factor));
        found = true;
        break;
    }
    if (!found) take.fail({"percent", "missing"});
    if (take.failed()) return std::unexpected(take.error().under(path));
    return scores;
}

// A probability may fall short of its threshold by this much and still count.
constexpr float kThresholdTolerance = 0.000001f;
// Frames that begin within this fraction of a frame before a bound count as after it.
constexpr double kFrameTolerance = 0.000001;

// Frame `frame` of a label track qualifies against `threshold` (power must exist for it).
bool qualifies(const ClipScores::LabelScores& track, const std::vector<float>& power, std::size_t frame,
               const RoviroLiveThreshold& threshold) {
    if (frame >= power.size() || frame >= track.permyriad.size()) return false;
    const float probability = static_cast<float>(track.permyriad[frame]) / 10000.0f;
    return probability >= threshold.confidence - kThresholdTolerance && power[frame] >= threshold.power;
}

// A frame count from a double that may be negative, huge or NaN: 0 below 1, `limit` beyond it.
std::size_t frameCount(double frames, std::size_t limit) {
    if (!(frames >= 1)) return 0;
    if (frames >= static_cast<double>(limit)) return limit;
    return static_cast<std::size_t>(frames);
}

template <typename T>
void cut(std::vector<T>& values, std::size_t skip, std::size_t keep) {
    const std::size_t dropped = std::min(skip, values.size());
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (values.size() > keep) values.resize(keep);
}

}  // namespace

std::uint16_t ClipScores::LabelScores::permyriadValue(float probability) {
    const float scaled = std::round(probability * 10000.0f);
    if (std::isnan(scaled) || scaled >= 10000.0f) return 10000;
    if (scaled <= 0.0f) return 0;
    return static_cast<std::uint16_t>(scaled);
}

std::optional<float> ClipScores::LabelScores::probability(std::size_t frame) const {
    if (frame >= permyriad.size()) return std::nullopt;
    return static_cast<float>(permyriad[frame]) / 10000.0f;
}

ClipScores ClipScores::fromFrames(std::string model, bool recomputed, double offset, std::span<const float> probability,
                                  std::span<const float> power, const std::vector<bool>& qualifying,
                                  std::optional<std::vector<std::string>> labels,
                                  std::optional<std::vector<std::int64_t>> label,
                                  std::optional<std::vector<LabelScores>> labelScores) {
    ClipScores scores;
    scores.model = std::move(model);
    scores.recomputed = recomputed;
    scores.startSeconds = roundedToThousandths(offset);
    for (std::size_t i = 0; i < qualifying.size(); ++i) {
        if (!qualifying[i]) continue;
        const double t = static_cast<double>(i) * kFrameSeconds + offset;
        if (!scores.runs.empty() && std::abs(scores.runs.back()[1] - t) < kRunJoinSeconds) {
            scores.runs.back()[1] = t + kFrameSeconds;
        } else {
            scores.runs.push_back({t, t + kFrameSeconds});
        }
    }
    for (auto& run : scores.runs) {
        for (double& bound : run) bound = roundedToThousandths(bound);
    }
    scores.probability.reserve(probability.size());
    for (float value : probability) scores.probability.push_back(roundedToThousandths(value));
    scores.power.reserve(power.size());
    for (float value : power) scores.power.push_back(std::round(value));
    scores.labels = std::move(labels);
    scores.label = std::move(label);
    scores.labelScores = std::move(labelScores);
    return scores;
}

ClipScores ClipScores::placed(double pre, double length, std::string placedModel) const {
    ClipScores result = *this;
    result.schemaVersion = 2;
    result.model = std::move(placedModel);
    result.frameIntervalSeconds = kFrameSeconds;
    const double interval = frameIntervalSeconds;
    const double start = startSeconds + pre;
    if (!std::isfinite(start) || !std::isfinite(length) || !(interval > 0) || !std::isfinite(interval)) {
        result.probability.clear();
        result.power.clear();
        result.runs.clear();
        if (result.label) result.label->clear();
        if (result.labelScores) {
            for (auto& track : *result.labelScores) track.permyriad.clear();
        }
        result.startSeconds = std::isfinite(start) ? roundedToThousandths(start) : 0;
        return result;
    }

    double skipFrames = std::ceil(-start / interval - kFrameTolerance);
    if (skipFrames < 1) skipFrames = 0;
    const double placedStart = start + skipFrames * interval;
    const double keepFrames = std::ceil((length - placedStart) / interval - kFrameTolerance);
    // Every list is at most as long as the longest one; counts beyond it change nothing.
    std::size_t longest = std::max(probability.size(), power.size());
    if (label) longest = std::max(longest, label->size());
    if (labelScores) {
        for (const auto& track : *labelScores) longest = std::max(longest, track.permyriad.size());
    }
    const std::size_t skip = frameCount(skipFrames, longest);
    const std::size_t keep = frameCount(keepFrames, longest);
    cut(result.probability, skip, keep);
    cut(result.power, skip, keep);
    if (result.label) cut(*result.label, skip, keep);
    if (result.labelScores) {
        for (auto& track : *result.labelScores) cut(track.permyriad, skip, keep);
    }

    result.runs.clear();
    for (const auto& run : runs) {
        if (run.size() != 2) continue;
        const double runStart = std::max(run[0] + pre, 0.0);
        const double runEnd = std::min(run[1] + pre, length);
        if (!(runEnd > runStart)) continue;
        result.runs.push_back({roundedToThousandths(runStart), roundedToThousandths(runEnd)});
    }
    result.startSeconds = roundedToThousandths(placedStart);
    return result;
}

std::vector<ClipScores::Heard> ClipScores::heard(const std::map<std::string, RoviroLiveThreshold>& thresholds,
                                                 double length, double pad, double join) const {
    std::vector<Heard> result;
    if (!labelScores) return result;
    for (const auto& track : *labelScores) {
        const auto threshold = thresholds.find(track.label);
        if (threshold == thresholds.end()) continue;
        Heard heardLabel{track.label, 0, {}};
        const std::size_t frames = std::min(track.permyriad.size(), power.size());
        for (std::size_t frame = 0; frame < frames; ++frame) {
            if (!qualifies(track, power, frame, threshold->second)) continue;
            heardLabel.peak = std::max(heardLabel.peak, static_cast<float>(track.permyriad[frame]) / 10000.0f);
            const double t = static_cast<double>(frame) * frameIntervalSeconds + startSeconds;
            const Heard::Range range{std::max(t - pad, 0.0), std::min(t + frameIntervalSeconds + pad, length)};
            if (!(range.upper > range.lower)) continue;
            if (!heardLabel.ranges.empty() && range.lower - heardLabel.ranges.back().upper <= join) {
                heardLabel.ranges.back().upper = std::max(heardLabel.ranges.back().upper, range.upper);
            } else {
                heardLabel.ranges.push_back(range);
            }
        }
        if (!heardLabel.ranges.empty()) result.push_back(std::move(heardLabel));
    }
    std::ranges::stable_sort(result, [](const Heard& a, const Heard& b) { return a.peak > b.peak; });
    return result;
}

double ClipScores::longestRun(std::string_view wanted, const RoviroLiveThreshold& threshold) const {
    if (!labelScores) return 0;
    const auto track = std::ranges::find(*labelScores, wanted, &LabelScores::label);
    if (track == labelScores->end()) return 0;
    std::size_t longest = 0;
    std::size_t current = 0;
    for (std::size_t frame = 0; frame < track->permyriad.size(); ++frame) {
        current = qualifies(*track, power, frame, threshold) ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    return static_cast<double>(longest) * frameIntervalSeconds;
}

json::Value ClipScores::toJSON() const {
    json::Value object = json::Value::object();
    object["schemaVersion"] = schemaVersion;
    object["model"] = model;
    object["recomputed"] = recomputed;
    object["frameIntervalSeconds"] = frameIntervalSeconds;
    object["startSeconds"] = startSeconds;
    object["probability"] = floatArray(probability);
    object["power"] = floatArray(power);
    object["runs"] = runs;
    if (labels) object["labels"] = *labels;
    if (label) object["label"] = *label;
    if (labelScores) {
        json::Value tracks = json::Value::array();
        for (const auto& track : *labelScores) {
            tracks.push_back(json::Value{{"label", track.label}, {"permyriad", track.permyriad}});
        }
        object["labelScores"] = std::move(tracks);
    }
    return object;
}

std::expected<ClipScores, json::DecodeError> ClipScores::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ClipScores scores;
    scores.schemaVersion = take(json::requireInt(value, "schemaVersion"));
    scores.model = take(json::requireString(value, "model"));
    scores.recomputed = take(json::requireBool(value, "recomputed"));
    scores.frameIntervalSeconds = take(json::requireDouble(value, "frameIntervalSeconds"));
    scores.startSeconds = take(json::requireDouble(value, "startSeconds"));
    if (const auto* values = take(json::requireArray(value, "probability"))) {
        scores.probability = take(decodeFloats(*values, "probability"));
    }
    if (const auto* values = take(json::requireArray(value, "power"))) {
        scores.power = take(decodeFloats(*values, "power"));
    }
    if (const auto* runs = take(json::requireArray(value, "runs"))) {
        for (std::size_t i = 0; i < runs->size(); ++i) {
            const auto path = "runs[" + std::to_string(i) + "]";
            const auto& run = (*runs)[i];
            if (!run.is_array()) {
                take.fail({path, "expected an array"});
                break;
            }
            std::vector<double> bounds;
            for (std::size_t j = 0; j < run.size(); ++j) {
                bounds.push_back(take(json::asDouble(run[j], path + "[" + std::to_string(j) + "]")));
            }
            scores.runs.push_back(std::move(bounds));
        }
    }
    if (const auto* labels = take(json::optionalArray(value, "labels"))) {
        scores.labels = take(json::asStringArray(*labels, "labels"));
    }
    if (const auto* label = take(json::optionalArray(value, "label"))) {
        std::vector<std::int64_t> indices;
        for (std::size_t i = 0; i < label->size(); ++i) {
            indices.push_back(take(json::asInt((*label)[i], "label[" + std::to_string(i) + "]")));
        }
        scores.label = std::move(indices);
    }
    if (const auto* tracks = take(json::optionalArray(value, "labelScores"))) {
        std::vector<LabelScores> decoded;
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            decoded.push_back(take(decodeLabelScores((*tracks)[i], "labelScores[" + std::to_string(i) + "]")));
        }
        scores.labelScores = std::move(decoded);
    }
    if (take.failed()) return std::unexpected(take.error());
    return scores;
}

}  // namespace burlix
