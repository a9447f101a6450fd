#pragma once
// SoundActionStatus: one sound's status line, what its latest action did and when.
#include <string>

#include "Platform/Clock.h"

namespace burlix {

struct SoundActionStatus {
    std::string message;
    Clock::Date occurredAt;

    // `occurredAt` in the user's locale and time zone: month and day, the locale's hour (with
    // its AM/PM marker where it counts twelve hours), minutes, seconds and tenths, cut not
    // rounded; no year, no zone ("12/10, 3:04:05.6 PM" in U.S. English).
    std::string timestamp() const;

    bool operator==(const SoundActionStatus&) const = default;
};

}  // namespace burlix
