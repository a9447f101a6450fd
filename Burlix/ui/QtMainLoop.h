#pragma once
// QtMainLoop: the window system's event loop as the CPU ledger hears it. The main thread's event
// dispatcher says when it is about to block and when it woke; between the two the ledger charges
// the main thread's unscoped work to "ui", and the main-thread watch sends no probe to a loop
// that waits. The loop's entry is told when the ledger starts (from
// inside the loop), its exit when `exec` returns.
//
// Main thread only; the QApplication must exist.
namespace burlix::QtMainLoop {

// Sets the ledger's observer installer (MainLoopObservers::install) to the main thread's event
// dispatcher. Call before the loop runs.
void observeForLedger();

// Runs the application's event loop, then tells the shared ledger that it ended. Returns the
// loop's exit code.
int exec();

}  // namespace burlix::QtMainLoop
