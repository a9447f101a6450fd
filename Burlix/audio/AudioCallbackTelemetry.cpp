#include "Burlix/audio/AudioCallbackTelemetry.h"

namespace burlix {

std::optional<AudioCallbackMeasurement> AudioCallbackTelemetry::observe(std::int64_t frameCount, double sampleRate) {
    // `!(rate > 0)` also refuses a rate that is not a number.
    if (frameCount <= 0 || !(sampleRate > 0)) return std::nullopt;
    const double now = clock_.uptime();
    std::lock_guard guard(lock_);
    lastCallback_ = now;
    const AudioCallbackMeasurement measurement{frameCount, sampleRate};
    if (lastMeasurement_ && *lastMeasurement_ == measurement) return std::nullopt;
    lastMeasurement_ = measurement;
    return measurement;
}

void AudioCallbackTelemetry::captureStarted() {
    const double now = clock_.uptime();
    std::lock_guard guard(lock_);
    lastMeasurement_.reset();
    lastCallback_ = now;
}

double AudioCallbackTelemetry::lastCallback() const {
    std::lock_guard guard(lock_);
    return lastCallback_;
}

}  // namespace burlix
