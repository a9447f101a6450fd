#include "Burlix/controller/HissTelemetryModel.h"

namespace burlix {

HissTelemetryModel::HissTelemetryModel(bool visualization, PublicationCounters& counters)
    : snapshot(HissTelemetrySnapshot::empty(), "HissTelemetryModel.snapshot", counters),
      isVisualizationEnabled(visualization, "HissTelemetryModel.isVisualizationEnabled", counters) {}

void HissTelemetryModel::setVisualizationEnabled(bool on) {
    if (on == *isVisualizationEnabled) return;
    isVisualizationEnabled.set(on);
    lastPublishedFrameIndex_.reset();
    if (!on) history_.clear();
    publish(on);
}

void HissTelemetryModel::ingest(const HissDetectorFrame& frame) {
    latestFrame_ = frame;
    if (frame.transition == HissTransition::started) ++hissCount_;
    if (frame.transition == HissTransition::stopped) lastDurationSeconds_ = frame.activeDurationSeconds;
    const bool visualizing = *isVisualizationEnabled;
    if (visualizing) history_.append(frame);
    if (frame.transition) {
        publish(visualizing);
        return;
    }
    if (!visualizing) return;
    if (!lastPublishedFrameIndex_) {
        publish(true);
        return;
    }
    const std::int64_t interval = isViewVisible_ ? visibleInterval : hiddenInterval;
    // A counter that restarted without a reset gives a negative difference: it waits.
    if (frame.frameIndex - *lastPublishedFrameIndex_ >= interval) publish(true);
}

void HissTelemetryModel::publish(bool includeHistory) {
    lastPublishedFrameIndex_ = latestFrame_ ? std::optional(latestFrame_->frameIndex) : std::nullopt;
    HissTelemetrySnapshot next;
    next.lastFrame = latestFrame_;
    if (includeHistory) next.recentFrames = history_.elements();
    next.hissCount = hissCount_;
    next.lastDurationSeconds = lastDurationSeconds_;
    snapshot.set(std::move(next));
}

void HissTelemetryModel::reset() {
    latestFrame_.reset();
    history_.clear();
    lastPublishedFrameIndex_.reset();
    publish(false);
}

}  // namespace burlix
