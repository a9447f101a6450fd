#pragma once
// RuntimeLaunch: the launch's gate between the journal and everything that reads or writes
// durable state. The control step runs at once; then a recovery task asks the journal whether it
// is usable (retrying while it is not) and a watchdog makes sure that a journal that cannot load
// does not leave the user without listening.
//
// Recovery task: ask `essentialRecovery`; stop when `shouldContinue` says so; on success start
// protection and listening (unless the watchdog already did), clear `JournalRecovery::unavailable`,
// run `maintenance`, then `recovery`, and end; on failure ask again `retryDelay` later.
// Watchdog: `timeout` after the start, if the journal has not yet answered true and the launch
// goes on, set `JournalRecovery::unavailable` to 1, log "[Burlix] launch recovery unavailable
// count=1" and start protection and listening (unless already started). It never runs
// maintenance or recovery.
//
// Threads: everything runs on the main actor, which must be installed; delays are measured on
// its executor's clock. Protection and listening start at most once per call.
#include <functional>

namespace burlix::RuntimeLaunch {

struct Steps {
    std::function<void()> listening;
    std::function<void()> protection;
    std::function<void()> maintenance;
    // Answers once, on the main actor, whether the journal is usable.
    std::function<void(std::function<void(bool usable)> done)> essentialRecovery;
    // False stops every further step.
    std::function<bool()> shouldContinue;
    // Calls `done` once, on the main actor, when it has finished.
    std::function<void(std::function<void()> done)> recovery;
};

// Runs `control`, then queues the recovery task and the watchdog (in that order) on the main
// actor and returns.
void start(const std::function<void()>& control, Steps steps, double timeoutSeconds, double retryDelaySeconds);

}  // namespace burlix::RuntimeLaunch
