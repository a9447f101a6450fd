#pragma once
// AudioCallbackTelemetry: what the microphone's input callbacks look like, shared by the audio
// I/O thread (which stamps every callback), the main actor (which publishes a changed buffer size
// or rate) and the capture watchdog (which measures how long no audio has arrived). One per
// controller.
//
// Threads: any; `lock_` guards both fields and is held only for their reads and writes.
#include <cstdint>
#include <mutex>
#include <optional>

namespace burlix {

struct AudioCallbackMeasurement {
    std::int64_t frameCount = 0;
    double sampleRate = 0;
    bool operator==(const AudioCallbackMeasurement&) const = default;
};

class AudioCallbackTelemetry final {
public:
    AudioCallbackTelemetry() = default;
    AudioCallbackTelemetry(const AudioCallbackTelemetry&) = delete;
    AudioCallbackTelemetry& operator=(const AudioCallbackTelemetry&) = delete;

    // One input callback of `frameCount` frames at `sampleRate`, seen at uptime `now`. Stamps
    // `lastCallback` and returns the measurement when it is the first since the last reset or
    // differs from the one last returned; a size or rate not above 0 stamps nothing and returns
    // none. Audio I/O thread; no allocation.
    std::optional<AudioCallbackMeasurement> observe(std::int64_t frameCount, double sampleRate, double now);
    // A capture was built: no measurement reported yet, silence counted from `now`.
    void reset(double now);
    double lastCallback() const;

private:
    mutable std::mutex lock_;
    std::optional<AudioCallbackMeasurement> lastMeasurement_;  // guarded by lock_
    double lastCallback_ = 0;                                   // guarded by lock_; uptime seconds
};

}  // namespace burlix
