#pragma once
// MainLoopObservers: how the CPU ledger hears the main loop's passes. The program's shell sets
// `install` before its loop runs (the window system's dispatcher, or the headless run loop); the
// ledger's sampling start (CPULedgerSampling) runs it once, on the main thread, from inside the loop; the shell tells the
// loop's end with `loopEnded`. Between a wake-up and the next sleep, unscoped main-thread work is
// charged to "ui".
//
// Main thread only.
#include <functional>

namespace burlix {

class CPULedger;

namespace MainLoopObservers {

// Arms the ledger's observers; runs inside the loop, so it reports the loop's entry itself.
inline std::function<void(CPULedger&)> install;

// Sets `install` for the RunLoopExecutor that runs on the calling thread.
void useRunLoop();

// Runs `install` on `ledger` unless it ran already. Called when the ledger's sampling starts.
void installOn(CPULedger& ledger);

// The main loop returned: the ledger hears its exit, when the observers were installed.
void loopEnded(CPULedger& ledger);

}  // namespace MainLoopObservers

}  // namespace burlix
