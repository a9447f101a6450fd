#pragma once
// RoviroRecognizerStats: process-wide counters of frames heard and judged by every recogniser,
// and the classification floor of the most recent call. The counters only grow.
//
// Thread safety: the live, shadow and echo-guard recognisers record from their worker threads and
// the control server takes snapshots; every access holds `lock_`, so a snapshot never mixes two
// recordings.
#include <cstdint>
#include <mutex>

namespace burlix {

class RoviroRecognizerStats {
public:
    struct Snapshot {
        std::int64_t heard = 0;   // frames cut from the audio
        std::int64_t judged = 0;  // frames the model classified
        float floor = 0;          // the effective classification floor of the latest call

        bool operator==(const Snapshot&) const = default;
    };

    static RoviroRecognizerStats& shared();

    RoviroRecognizerStats() = default;
    RoviroRecognizerStats(const RoviroRecognizerStats&) = delete;
    RoviroRecognizerStats& operator=(const RoviroRecognizerStats&) = delete;

    // Adds one call's frames and replaces the floor. Called at the end of a recogniser's process.
    void record(std::int64_t heard, std::int64_t judged, float floor);
    Snapshot snapshot() const;

private:
    mutable std::mutex lock_;
    Snapshot values_;  // guarded by lock_
};

}  // namespace burlix
