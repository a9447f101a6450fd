#include "Burlix/views/LiveStripGeometry.h"

#include <algorithm>
#include <cmath>

namespace burlix {
namespace {

// A size the canvas can have: NaN, infinities and negative sizes are an empty canvas.
double usableSize(double size) { return std::isfinite(size) && size > 0 ? size : 0; }

// What a lane plots: whose values, from which lists, against which threshold.
struct LaneSource {
    RoviroSound sound;
    const std::vector<RoviroLiveSample>* samples = nullptr;
    const std::vector<RoviroLiveDetection>* detections = nullptr;  // none: no markers
    std::optional<double> threshold;
    bool speechLabel = false;  // matches by value, not by the sample's matched set
};

LaneSource sourceOf(const RoviroLiveState& state, const RoviroLiveLane& lane) {
    switch (lane.kind) {
        case RoviroLiveLane::Kind::modelSpeech:
            return {RoviroSound::speech, &state.samples(), nullptr, LiveStripGeometry::speechThreshold, true};
        case RoviroLiveLane::Kind::shadow: {
            LaneSource source{*lane.sound, &state.shadowSamples(), &state.shadowDetections(), std::nullopt, false};
            for (const RoviroShadowLiveRow& row : *state.shadowRows) {
                if (row.sound == *lane.sound && row.threshold) source.threshold = row.threshold->confidence;
            }
            return source;
        }
        case RoviroLiveLane::Kind::sound:
        case RoviroLiveLane::Kind::silero: break;
    }
    LaneSource source{*lane.sound, &state.samples(), &state.detections(), std::nullopt, false};
    if (state.frame->has_value()) {
        const auto& thresholds = (*state.frame)->thresholds;
        if (auto found = thresholds.find(*lane.sound); found != thresholds.end()) {
            source.threshold = found->second.confidence;
        }
    }
    return source;
}

}  // namespace

LiveStripGeometry LiveStripGeometry::of(const RoviroLiveState& state, std::span<const RoviroLiveLane> lanes, double now,
                                        double width, double height) {
    LiveStripGeometry geometry;
    geometry.width = usableSize(width);
    geometry.height = usableSize(height);
    const double W = geometry.width;
    const double window = RoviroLiveState::window;
    const double pitch = geometry.height / double(std::max<std::size_t>(lanes.size(), 1));
    const double plotHeight = std::max(pitch - 2 * plotInset, 0.0);
    // A time that is not finite (or a `now` that is not) lands at NaN and is refused below.
    auto xOf = [&](double t) { return (1 - (now - t) / window) * W; };
    const double minimumBar = std::max(publicationSeconds / window * W, 1.0);

    geometry.lanes.reserve(lanes.size());
    for (std::size_t index = 0; index < lanes.size(); ++index) {
        Lane drawn;
        drawn.lane = lanes[index];
        drawn.plot = {0, double(index) * pitch + plotInset, W, plotHeight};
        const double top = drawn.plot.y;
        const double bottom = top + plotHeight;
        drawn.baseline = {0, bottom, W, baselineHeight};

        if (drawn.lane.kind == RoviroLiveLane::Kind::silero) {
            const auto& history = state.sileroHistory();
            for (std::size_t entry = 0; entry < history.size(); ++entry) {
                if (history[entry].active != true) continue;
                const double t = history[entry].time;
                const double end = entry + 1 < history.size() ? history[entry + 1].time : std::min(t + sileroTailSeconds, now);
                // NaN goes to the left edge: std::max and std::min would keep it.
                const double x0 = std::isnan(xOf(t)) ? 0 : std::max(xOf(t), 0.0);
                const double x1 = std::isnan(xOf(end)) ? 0 : std::min(xOf(end), W);
                if (x1 > x0) drawn.sileroStretches.push_back({x0, top + plotHeight / 4, x1 - x0, plotHeight / 2});
            }
            geometry.lanes.push_back(std::move(drawn));
            continue;
        }

        const LaneSource source = sourceOf(state, drawn.lane);
        const auto& samples = *source.samples;
        for (std::size_t at = 0; at < samples.size(); ++at) {
            const auto found = samples[at].peaks.find(source.sound);
            if (found == samples[at].peaks.end()) continue;
            const double value = found->second;
            if (!(value > barFloor)) continue;
            const double x0 = xOf(samples[at].time);
            const double x1 = at + 1 < samples.size() ? xOf(samples[at + 1].time) : x0 + minimumBar;
            if (!(x1 > 0 && x0 < W)) continue;
            const double barHeight = std::min(value, 1.0) * plotHeight;
            const LiveRect bar{x0, bottom - barHeight, std::max(x1 - x0 + 0.5, 1.0), barHeight};
            const bool matched =
                source.speechLabel ? value >= speechThreshold : samples[at].matched.contains(source.sound);
            (matched ? drawn.matchBars : drawn.idleBars).push_back(bar);
        }

        if (source.threshold && std::isfinite(*source.threshold) && *source.threshold >= 0 && *source.threshold <= 1) {
            drawn.thresholdY = bottom - *source.threshold * plotHeight;
        }

        if (source.detections != nullptr) {
            for (const RoviroLiveDetection& detection : *source.detections) {
                if (detection.sound != source.sound) continue;
                const double x = xOf(detection.time);
                if (!(x >= -markerMargin && x <= W + markerMargin)) continue;
                drawn.markers.push_back({x, top + markerDiameter / 2, detection.outcome});
            }
        }
        geometry.lanes.push_back(std::move(drawn));
    }
    return geometry;
}

}  // namespace burlix
