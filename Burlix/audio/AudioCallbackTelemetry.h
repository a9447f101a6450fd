#pragma once
// AudioCallbackTelemetry: what the controller knows of the microphone's input callbacks. The
// hardware input thread reports each callback's size and rate (`observe`), which refreshes the
// time of the newest callback and says when the size or rate changed, so that the main actor
// hears of a change once rather than of every buffer. The capture watchdog reads the time of the
// newest callback to tell how long no audio has arrived.
//
// Threads: any; `lock_` guards both fields and is held only for their reads and writes.
#include <cstdint>
#include <mutex>
#include <optional>

#include "Platform/Clock.h"

namespace burlix {

struct AudioCallbackMeasurement {
    std::int64_t frameCount = 0;  // frames in one input callback
    double sampleRate = 0;        // Hz

    bool operator==(const AudioCallbackMeasurement&) const = default;
};

class AudioCallbackTelemetry final {
public:
    explicit AudioCallbackTelemetry(const Clock& clock = Clock::system()) : clock_(clock) {}
    AudioCallbackTelemetry(const AudioCallbackTelemetry&) = delete;
    AudioCallbackTelemetry& operator=(const AudioCallbackTelemetry&) = delete;

    // One input callback. A callback without frames or rate changes nothing and reports
    // nothing; otherwise it becomes the newest callback, and the measurement is returned when
    // it differs from the one last reported.
    std::optional<AudioCallbackMeasurement> observe(std::int64_t frameCount, double sampleRate);
    // Capture started: the next valid callback reports its measurement again, and the newest
    // callback counts as now.
    void captureStarted();
    // Uptime of the newest valid callback (or of the last capture start).
    double lastCallback() const;

private:
    const Clock& clock_;
    mutable std::mutex lock_;
    std::optional<AudioCallbackMeasurement> lastMeasurement_;  // guarded by lock_
    double lastCallback_ = 0;                                  // guarded by lock_
};

}  // namespace burlix
