#include "Burlix/app/MainLoopObservers.h"

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/LoopActivity.h"

namespace burlix::MainLoopObservers {

namespace {

// Whether `install` ran (main thread only).
bool installed = false;

}  // namespace

void useRunLoop() {
    install = [](CPULedger& ledger) {
        ledger.recordMainRunLoopActivity(CPULedger::RunLoopActivity::entry);
        observeRunLoop([&ledger](LoopActivity activity) {
            ledger.recordMainRunLoopActivity(activity == LoopActivity::beforeWaiting
                                                 ? CPULedger::RunLoopActivity::beforeWaiting
                                                 : CPULedger::RunLoopActivity::afterWaiting);
        });
    };
}

void installOn(CPULedger& ledger) {
    if (installed || !install) return;
    installed = true;
    install(ledger);
}

void loopEnded(CPULedger& ledger) {
    if (installed) ledger.recordMainRunLoopActivity(CPULedger::RunLoopActivity::exit);
}

}  // namespace burlix::MainLoopObservers
