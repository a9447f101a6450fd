#include "Burlix/controller/AudioCallbackTelemetry.h"

namespace burlix {

std::optional<AudioCallbackMeasurement> AudioCallbackTelemetry::observe(std::int64_t frameCount, double sampleRate,
                                                                        double now) {
    // `!(rate > 0)` also refuses NaN: such a buffer says nothing about the device.
    if (frameCount <= 0 || !(sampleRate > 0)) return std::nullopt;
    std::lock_guard guard(lock_);
    lastCallback_ = now;
    const AudioCallbackMeasurement measurement{frameCount, sampleRate};
    if (lastMeasurement_ == measurement) return std::nullopt;
    lastMeasurement_ = measurement;
    return measurement;
}

void AudioCallbackTelemetry::reset(double now) {
    std::lock_guard guard(lock_);
    lastMeasurement_.reset();
    lastCallback_ = now;
}

double AudioCallbackTelemetry::lastCallback() const {
    std::lock_guard guard(lock_);
    return lastCallback_;
}

}  // namespace burlix
