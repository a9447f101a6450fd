#pragma once
// Where the clients of sound actions run their blocking exchanges: each piece of work on a
// thread of its own, so a silent peer delays only its own outcome and never another action's.
// Every exchange ends by its action's deadline; the application's quit waits for those under way
// (`waitForExchanges`), so none runs on into the exit, where what it uses is destroyed.
#include "Platform/Dispatch.h"

namespace burlix::ActionQueues {

// An action may lie at most this far (seconds) ahead of now: 1.0 s and a tenth for scheduling.
inline constexpr double admissionWindowSeconds = 1.0 + 0.1;

// Runs `work` now, on a new thread. Any thread.
void run(DispatchWork work);
// Runs `work` once `seconds` have passed on the uptime clock, on the shared timer thread
// ("action-timers"); work posted there must only hand on, never block. Any thread.
void runAfter(double seconds, DispatchWork work);
// Returns once every exchange started by `run` so far has ended. The application's quit; not
// from the work itself.
void waitForExchanges();

}  // namespace burlix::ActionQueues
