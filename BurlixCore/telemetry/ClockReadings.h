#pragma once
// ClockReadings: the latest readings of the trigger-log service's clock, kept in memory only (an
// earlier run's readings are never reused), and their median, which stamps each queued event.
// A value; the trigger log reads and changes its own copy on its queue only.
#include <chrono>
#include <vector>

#include "BurlixCore/support/ClockOffset.h"

namespace burlix {

struct ClockReadings {
    // Readings kept at most.
    static constexpr std::size_t capacity = 15;

    // Oldest first; every element is a measured reading (it has `offsetMs`): only `measure`
    // should add to it.
    std::vector<ClockOffset> samples;

    // Turns one round trip into a reading and keeps it (dropping the oldest beyond `capacity`).
    // `server` is the service's time, `sent` the local time the request left, `elapsedSeconds`
    // the round trip on the uptime clock.
    ClockOffset measure(std::chrono::system_clock::time_point server, std::chrono::system_clock::time_point sent,
                        double elapsedSeconds);

    // The reading with the middle offset (the upper middle for an even count; equal offsets keep
    // their measuring order), whole; the placeholder when nothing is kept.
    ClockOffset median() const;
};

}  // namespace burlix
