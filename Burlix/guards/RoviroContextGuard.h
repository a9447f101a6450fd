#pragma once
// RoviroContextGuard: holds pop clicks back while the user types, speaks to the Quennivar
// dictation application or sits in a meeting, tells whether the user is speaking, and keeps one
// status line. One per session. It owns the `RoviroContextState` and, between `start` and `stop`,
// the `RoviroContextMonitor` that feeds it.
//
// Threads: `lock_` guards the state, the monitor reference, both callbacks and `lastStatus_`. It
// is taken by the main actor (settings, start, stop), the threads that submit pops (the
// suppression check, which runs inside the event bridge's lock), the monitor's queue, the
// keyboard thread and the detection checks. Nothing runs under it but state changes and clock
// reads, so it is always the innermost lock. No callback runs under it: the speech callback runs
// on the publishing thread, the status callback on the main actor.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Burlix/guards/RoviroGuardSettings.h"
#include "Burlix/guards/RoviroContextState.h"
#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

class Executor;
class RoviroContextMonitor;

class RoviroContextGuard final : public ContextGuardSettingsSink,
                                 public std::enable_shared_from_this<RoviroContextGuard> {
public:
    using Clock = std::function<double()>;
    using SpeechHandler = std::function<void(const QuennivarSpeechObservation&)>;
    using StatusHandler = std::function<void(const std::string&)>;

    // Where the monitor it starts looks and runs.
    struct Environment {
        std::filesystem::path home;  // the user's home (TestRun's); empty: TestRun::home()
        // The monitor queue's target; null: a thread of its own.
        std::shared_ptr<Executor> monitorTarget;
        std::string displayName;  // the keyboard's display; empty: $DISPLAY
        // Wall-clock seconds since 1970; null: the system clock.
        std::function<double()> wallNow;
    };

    static std::shared_ptr<RoviroContextGuard> make(Clock clock, Environment environment = {});
    ~RoviroContextGuard() override;
    RoviroContextGuard(const RoviroContextGuard&) = delete;
    RoviroContextGuard& operator=(const RoviroContextGuard&) = delete;

    // Builds and starts the monitor unless one runs; keeps both callbacks.
    void start(SpeechHandler onSpeechChange, StatusHandler onStatusChange) override;
    // Detaches the monitor, then stops it; the state keeps what it last knew.
    void stop() override;
    void setSettings(const RoviroGuardSettings& settings) override;
    void setSpeechConsumerEnabled(bool enabled);
    // Applies `change` to the state when `from` is the current monitor; then publishes.
    void update(const RoviroContextMonitor* from, const std::function<void(RoviroContextState&)>& change);
    void publishStatus();

    // The pop-suppression check: a `native` pop gets none while the korvath switch is off;
    // otherwise the state's `suppression` with now from the clock.
    std::optional<PopSuppression> suppression(PopEventSource source, double detectedAt) const;
    bool shouldGateSpeech(double detectedAt, double tail) const;
    bool shouldGateHistoricalSpeech(double detectedAt, double tail) const;
    bool isInMeeting() const;
    QuennivarSpeechObservation speechObservation(std::optional<double> now = std::nullopt) const;
    std::optional<double> secondsSinceSpeech(std::optional<double> now = std::nullopt) const;
    // A copy of the state, taken under the lock.
    RoviroContextState snapshot() const;
    double now() const { return clock_(); }

private:
    RoviroContextGuard(Clock clock, Environment environment);

    const Clock clock_;
    const Environment environment_;
    mutable std::mutex lock_;
    RoviroContextState state_;                         // guarded by lock_
    std::shared_ptr<RoviroContextMonitor> monitor_;    // guarded by lock_
    StatusHandler statusHandler_;                      // guarded by lock_
    SpeechHandler speechHandler_;                      // guarded by lock_
    std::optional<std::string> lastStatus_;            // guarded by lock_
};

}  // namespace burlix
