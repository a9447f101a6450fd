#pragma once
// PopRunawayProtection: a burst detector for pops. A stuck recogniser, a feedback loop or a noisy
// room can turn into a burst of pops, and every pop is a click. The protection counts evaluated
// pops in a sliding window and latches (trips) once more than `maxEvents` fall inside it; only
// an explicit re-arm clears the latch.
//
// Locking: the owner (the pop bridge) takes `lock()` around every use of the members named
// "...WhileLocked", always after its own click lock; `update` takes it itself.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

class PopRunawayProtection {
public:
    struct Configuration {
        int maxEvents = 5;             // pops allowed inside the window; at least 0
        double windowDuration = 5.0;   // seconds
        bool operator==(const Configuration&) const = default;
    };

    // The trip report.
    struct Incident {
        double detectedAt = 0;       // the tripping pop, seconds
        PopEventSource source = PopEventSource::roviro;
        int observedEvents = 0;      // times in the window, the tripping one included
        int maxEvents = 0;
        double windowDuration = 0;   // seconds
        double observedRate = 0;     // pops per second
        bool operator==(const Incident&) const = default;
    };

    enum class Decision {
        allow,   // within limits
        trip,    // this pop tripped the protection; an incident comes with it
        reject,  // already tripped, or the time is unusable or not later than the last one
    };

    using TripCallback = std::function<void(const Incident&)>;

    // An armed protection with an empty window of `maxEvents + 1` slots (a negative `maxEvents`
    // counts as 0).
    explicit PopRunawayProtection(Configuration configuration, TripCallback onTrip = {});
    PopRunawayProtection(const PopRunawayProtection&) = delete;
    PopRunawayProtection& operator=(const PopRunawayProtection&) = delete;

    std::mutex& lock() const { return lock_; }

    // Takes the lock. Unchanged values change nothing; new ones replace the configuration, empty
    // the window and forget the last detection time. A latched protection stays latched.
    void update(Configuration configuration);

    // Evaluates the pop detected at `detectedAt` (seconds) from `source`. Rejected pops change no
    // state. The caller holds `lock()`.
    std::pair<Decision, std::optional<Incident>> evaluateWhileLocked(double detectedAt, PopEventSource source);

    // The caller holds `lock()`.
    bool trippedWhileLocked() const { return tripped_; }
    const Configuration& configurationWhileLocked() const { return configuration_; }
    // Empties the window (the slots are kept), forgets the last detection time and clears the
    // latch. The caller holds `lock()`.
    void rearmWhileLocked();

    // Called by the owner after a trip, outside `lock()`. The system builds none.
    const TripCallback& onTrip() const { return onTrip_; }

private:
    void resetWindowWhileLocked();
    std::size_t slotCount() const { return timestamps_.size(); }

    mutable std::mutex lock_;
    const TripCallback onTrip_;
    Configuration configuration_;           // guarded by lock_
    // Ring of recent detection times: `count_` slots from `oldestIndex_`, wrapping.
    std::vector<double> timestamps_;        // guarded by lock_; maxEvents + 1 slots
    std::size_t oldestIndex_ = 0;           // guarded by lock_
    std::size_t count_ = 0;                 // guarded by lock_
    std::optional<double> lastDetectedAt_;  // guarded by lock_
    bool tripped_ = false;                  // guarded by lock_
};

}  // namespace burlix
