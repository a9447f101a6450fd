#pragma once
// PlaybackGuard: the process-wide record of when clip audio is being played back, so that
// anything reacting to the microphone can ignore sounds that may be that audio coming back
// through the speakers. It knows own playback (a clip the program plays) and external playback
// (another program, reported by the quick-look guard). It only records and answers: consumers
// take a copy of the state and ask whether a time or span falls into playback.
//
// Threads: `lock()` guards the one state; every static operation holds it for its whole body and
// never calls out while holding it. Readers work on copies.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class PlaybackGuard {
public:
    static constexpr double ownPlaybackTail = 0.4;  // seconds after an own clip's end (or early end)
    static constexpr double externalLead = 0.3;     // seconds an external playback is taken to lead its report
    static constexpr double externalTail = 0.4;     // seconds a closed external playback lasts past its end
    static constexpr double retention = 600;        // seconds an ended interval is kept past a change

    // A half-open span of playback, start ≤ t < end, in uptime seconds.
    struct Interval {
        double start = 0;
        double end = 0;
        std::optional<Uuid> owner;  // the own playback that may still end it early

        bool operator==(const Interval&) const = default;
    };

    struct State {
        std::vector<Interval> intervals;          // own playback, in the order begun
        std::vector<Interval> externalIntervals;  // closed external playback, in the order closed
        std::uint64_t generation = 0;             // +1 on every change
        double changedAt = 0;
        std::optional<double> externalSince;      // an external playback still open

        bool isPlaying(double at) const;
        bool overlaps(double from, double through) const;

        // Always returns a new token; records only at a finite time. A duration that is not
        // finite and non-negative counts as 0.
        Uuid beginOwnPlayback(double duration, double at);
        void endOwnPlayback(const Uuid& token, double at);
        void endExternal(double at);
        // Opens an external playback at `start` unless one is open.
        void beginExternal(double start);

        bool operator==(const State&) const = default;

    private:
        void prune(double now);
    };

    // --- the process-wide guard (each holds the lock, reads the uptime from `clock`) ---
    static std::mutex& lock();
    // The state itself; only under lock().
    static State& stateLocked();
    static State snapshot();
    static bool isPlaying(const Clock& clock = Clock::system());
    static void beginExternal(const Clock& clock = Clock::system());
    static void endExternal(const Clock& clock = Clock::system());
    static Uuid beginOwnPlayback(double duration, const Clock& clock = Clock::system());
    static void endOwnPlayback(const Uuid& token, const Clock& clock = Clock::system());
};

}  // namespace burlix
