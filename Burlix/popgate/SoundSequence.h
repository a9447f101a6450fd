#pragma once
// SoundSequence: counts one sound's calls toward its `requiredCalls` within its call window, then
// blocks the sound for a cooldown. Some sounds act only after two or three quick calls (a double
// pop, a horse-call double); every call is offered to `accept`, which says whether it was ignored,
// made progress or completed the sequence.
//
// A plain value with no clock: the caller passes the time of each call (seconds on any one clock;
// the uptime clock in the controller). Nothing closes an open sequence by itself; callers that
// need a timeout keep their own timers. Not thread-safe: its owner guards it.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

struct SoundSequence {
    struct Result {
        enum class Kind { progress, ignored, complete };
        Kind kind = Kind::ignored;
        int count = 0;  // for `progress`: the calls of the current sequence so far; else 0

        static Result progress(int calls) { return {Kind::progress, calls}; }
        static Result ignored() { return {Kind::ignored, 0}; }
        static Result complete() { return {Kind::complete, 0}; }
        bool operator==(const Result&) const = default;
    };

    // Times of the calls of the current, incomplete sequence, oldest first.
    std::vector<double> starts;
    // First to last call of the most recent completed sequence; cleared by every accepted call.
    std::optional<double> lastSpan;
    // Span of a sequence given up one call short, when it lay within twice the window; cleared by
    // every accepted call.
    std::optional<double> lastMiss;
    // The newest call that was not older than the one before it.
    double lastStart = -std::numeric_limits<double>::infinity();
    // Calls before this time are ignored (the cooldown after a completed sequence).
    double blockedUntil = -std::numeric_limits<double>::infinity();

    // Offers the call at `time`. `settings` gives `requiredCalls` (capped at 3) and the call window
    // (0.2 ... 2.0 s, 0.8 s when not finite); `cooldown` (seconds) blocks the sound after a
    // completed sequence, a negative or non-finite one blocking nothing.
    Result accept(double time, const RoviroSoundSettings& settings, double cooldown);

    // The call window a sequence uses for `callWindowSeconds`.
    static double window(float callWindowSeconds);

    bool operator==(const SoundSequence&) const = default;
};

}  // namespace burlix
