#pragma once
// MouseActivity: samples the pointer's position and the time of the latest input event ten times
// a second, and answers how long the pointer (or any input) had been still at a given moment.
// The detection checks ask it when deciding and recording detections.
//
// Threads: main actor only (its timer runs there and its questions are asked there). Without a
// display the samples still record their times, so waiters for a sample are never stranded.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/InputEvents.h"

namespace burlix {

class Executor;
class Timer;

class MouseActivity {
public:
    // The pointer moved at some moment in [earliest, latest] (between two samples).
    struct Move {
        double earliest = 0;
        double latest = 0;
        bool operator==(const Move&) const = default;
    };
    using Pointer = std::function<std::optional<ScreenPoint>()>;
    // The uptime of the latest input event of any kind; none when it cannot be known.
    using LastInput = std::function<std::optional<double>()>;

    static constexpr double sampleSeconds = 0.1;
    static constexpr std::size_t maximumEntries = 256;

    // The pointer and idle time of $DISPLAY on the system uptime clock.
    static MouseActivity& shared();

    MouseActivity(std::function<double()> clock, Pointer pointer, LastInput lastInput);
    ~MouseActivity();
    MouseActivity(const MouseActivity&) = delete;
    MouseActivity& operator=(const MouseActivity&) = delete;

    // Takes one sample now and then one every 0.1 s on `target` (null: the main actor). Once.
    void start(std::shared_ptr<Executor> target = nullptr);
    void sample();
    // Seconds the pointer had been still at `t`: 0 for a moment not sampled yet; none when no
    // movement is known before `t`.
    std::optional<double> idleSeconds(double t) const;
    // The same, never none: with no known movement, the time since sampling began (0 when `t` lies
    // after the last sample).
    double idleSecondsAtLeast(double t) const;
    // Seconds since the latest input before `t`; none outside the sampled span (±0.2 s) or when no
    // input is known before `t`.
    std::optional<double> inputIdleSeconds(double t) const;
    // Runs `callback` once a sample at or after `t` exists (at once when one does).
    void waitForSample(double t, std::function<void()> callback);
    // Runs `callback` after the first sample taken from now on.
    void waitForNextSample(std::function<void()> callback);
    // The uptime of the newest sample; none before the first.
    std::optional<double> lastPoll() const { return lastPoll_; }

    const std::vector<Move>& moves() const { return moves_; }

private:
    const std::function<double()> clock_;
    const Pointer pointer_;
    const LastInput lastInput_;
    std::vector<Move> moves_;  // oldest first, at most 256
    std::optional<ScreenPoint> lastLocation_;
    std::optional<double> firstPoll_;
    std::optional<double> lastPoll_;
    std::vector<std::pair<double, std::function<void()>>> observations_;
    std::unique_ptr<Timer> timer_;
    std::vector<double> inputs_;  // ascending, at most 256
};

}  // namespace burlix
