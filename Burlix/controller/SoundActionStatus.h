#pragma once
// SoundActionStatus: one sound's status line, what its latest detection did and when.
#include <string>

#include "Platform/Clock.h"

namespace burlix {

struct SoundActionStatus {
    std::string message;
    Clock::Date occurredAt;
    bool operator==(const SoundActionStatus&) const = default;
};

}  // namespace burlix
