#include "Burlix/popgate/PopRunawayProtection.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

PopRunawayProtection::Configuration sane(PopRunawayProtection::Configuration configuration) {
    configuration.maxEvents = std::max(configuration.maxEvents, 0);
    return configuration;
}

}  // namespace

PopRunawayProtection::PopRunawayProtection(Configuration configuration, TripCallback onTrip)
    : onTrip_(std::move(onTrip)), configuration_(sane(configuration)) {
    resetWindowWhileLocked();
}

void PopRunawayProtection::resetWindowWhileLocked() {
    timestamps_.assign(static_cast<std::size_t>(configuration_.maxEvents) + 1, 0.0);
    oldestIndex_ = 0;
    count_ = 0;
}

void PopRunawayProtection::update(Configuration configuration) {
    configuration = sane(configuration);
    std::lock_guard guard(lock_);
    if (configuration == configuration_) return;
    configuration_ = configuration;
    resetWindowWhileLocked();
    lastDetectedAt_.reset();
}

void PopRunawayProtection::rearmWhileLocked() {
    oldestIndex_ = 0;
    count_ = 0;
    lastDetectedAt_.reset();
    tripped_ = false;
}

std::pair<PopRunawayProtection::Decision, std::optional<PopRunawayProtection::Incident>>
PopRunawayProtection::evaluateWhileLocked(double detectedAt, PopEventSource source) {
    if (tripped_ || !std::isfinite(detectedAt) || detectedAt < 0 ||
        (lastDetectedAt_ && !(detectedAt > *lastDetectedAt_)))
        return {Decision::reject, std::nullopt};
    lastDetectedAt_ = detectedAt;

    // The window is (detectedAt - windowDuration, detectedAt]: a pop exactly one window older is out.
    while (count_ > 0 && timestamps_[oldestIndex_] <= detectedAt - configuration_.windowDuration) {
        oldestIndex_ = (oldestIndex_ + 1) % slotCount();
        --count_;
    }
    if (count_ == slotCount()) {
        timestamps_[oldestIndex_] = detectedAt;
        oldestIndex_ = (oldestIndex_ + 1) % slotCount();
    } else {
        timestamps_[(oldestIndex_ + count_) % slotCount()] = detectedAt;
        ++count_;
    }
    if (count_ <= static_cast<std::size_t>(configuration_.maxEvents)) return {Decision::allow, std::nullopt};

    tripped_ = true;
    const double span = detectedAt - timestamps_[oldestIndex_];
    const auto observed = static_cast<int>(count_);
    const double rate = span > 0 ? (observed - 1) / span : observed / configuration_.windowDuration;
    return {Decision::trip,
            Incident{detectedAt, source, observed, configuration_.maxEvents, configuration_.windowDuration, rate}};
}

}  // namespace burlix
