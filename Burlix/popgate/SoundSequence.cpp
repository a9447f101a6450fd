#include "Burlix/popgate/SoundSequence.h"

#include <algorithm>
#include <cmath>

namespace burlix {

double SoundSequence::window(float callWindowSeconds) {
    const double seconds = callWindowSeconds;
    if (!std::isfinite(seconds)) return 0.8;
    return std::clamp(seconds, 0.2, 2.0);
}

SoundSequence::Result SoundSequence::accept(double time, const RoviroSoundSettings& settings, double cooldown) {
    if (!std::isfinite(time) || time <= lastStart) return Result::ignored();
    // A call inside the cooldown still moves `lastStart`, so nothing at or before it counts later.
    lastStart = time;
    if (time < blockedUntil) return Result::ignored();

    lastSpan.reset();
    lastMiss.reset();
    if (settings.requiredCalls <= 1) return Result::complete();

    const double callWindow = window(settings.callWindowSeconds);
    const auto needed = static_cast<std::size_t>(std::min<std::int64_t>(settings.requiredCalls, 3));
    if (!starts.empty()) {
        const double sinceFirst = time - starts.front();
        if (sinceFirst > callWindow) {
            // Given up; a sequence that fell one call short is remembered for the call timer.
            if (starts.size() == needed - 1 && sinceFirst <= 2 * callWindow) lastMiss = sinceFirst;
            starts.clear();
        }
    }
    starts.push_back(time);
    if (starts.size() < needed) return Result::progress(static_cast<int>(starts.size()));

    lastSpan = time - starts.front();
    starts.clear();
    blockedUntil = time + (std::isfinite(cooldown) && cooldown >= 0 ? cooldown : 0);
    return Result::complete();
}

}  // namespace burlix
