#pragma once
// MicSiblingRing: the newest seconds of one sibling microphone's audio, kept in a circular buffer
// allocated once when the device opens. The device's I/O thread appends; any thread reads a time
// window out of it for a clip. Sample number i (counting every sample ever appended from 0) lies
// at buffer[i mod capacity]; a stall longer than the chunk itself plus 0.25 s starts a new valid
// range, so that a window never joins audio from before and after a gap.
//
// Threads: every member may be called from any thread; `lock_` guards the four fields below it
// and is held only for a copy (never while allocating on the I/O thread).
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace burlix {

class MicSiblingRing {
public:
    // What a window read gives: `samples` of the window's length, zero where the ring had no
    // audio, and whether the ring failed to cover the whole window.
    struct Window {
        std::vector<float> samples;
        bool incomplete = false;
    };

    // A ring of `seconds` × `sampleRate` samples (truncated, at least 1), all zero.
    MicSiblingRing(double sampleRate, double seconds);
    MicSiblingRing(const MicSiblingRing&) = delete;
    MicSiblingRing& operator=(const MicSiblingRing&) = delete;

    double sampleRate() const { return sampleRate_; }
    std::size_t capacity() const { return capacity_; }

    // Appends a chunk whose last sample ends at `endUptime` (seconds of uptime). Allocates
    // nothing; an empty chunk is ignored. On the device's I/O thread.
    void append(std::span<const float> samples, double endUptime);

    // The audio between the uptimes `start` and `end`: none when the ring has no audio yet, when
    // `start` is not before `end`, when either time is not finite, or when the ring holds none of
    // the window.
    std::optional<Window> checkpointWindow(double start, double end) const;

    // The uptime at which the newest sample ends; none before the first append.
    std::optional<double> endUptime() const;

private:
    const double sampleRate_;
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::vector<float> buffer_;       // guarded by lock_; `capacity_` samples, never resized
    std::int64_t written_ = 0;        // guarded by lock_; samples ever appended
    std::int64_t validFrom_ = 0;      // guarded by lock_; first sample after the last gap
    std::optional<double> endUptime_;  // guarded by lock_
};

}  // namespace burlix
