#pragma once
// SoundActionStatus: the status line of one sound's latest action, as the sound's page shows it.
#include <chrono>
#include <string>

namespace burlix {

struct SoundActionStatus {
    std::string message;
    std::chrono::system_clock::time_point occurredAt;  // when the action happened

    bool operator==(const SoundActionStatus&) const = default;
};

}  // namespace burlix
