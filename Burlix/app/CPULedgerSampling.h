#pragma once
// CPULedgerSampling: the running program's clock for the CPU ledger. The ledger only counts;
// the program samples it once a second on a queue of its own ("Burlix.cpu-ledger"), which writes
// the stats file every minute, and the first start also installs the main loop's observers
// (MainLoopObservers), so call it on the main thread from inside the loop.
namespace burlix {

class CPULedger;

// Starts the 1 s ticks of `ledger`, which must live for the rest of the process (the shared
// ledger does). A second call for the same ledger changes nothing. Main thread.
void startCPULedgerSampling(CPULedger& ledger);

}  // namespace burlix
