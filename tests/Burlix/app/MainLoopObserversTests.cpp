// The headless program's run loop as the CPU ledger hears it: the ledger's start arms "ui" from
// inside the loop, the loop tells each sleep and each wake-up with work, and the shell tells the
// end, so the main thread's unscoped work between a wake-up and a sleep is charged to "ui".
#include "Burlix/app/MainLoopObservers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace main_loop_observers_tests {
namespace {

std::atomic<std::uint64_t> fakeCPU = 1'000;
std::uint64_t fakeClock() { return fakeCPU.load(); }

TEST(MainLoopObservers, TheHeadlessRunLoopChargesUnscopedWorkToUI) {
    CPULedger ledger(0.0, &fakeClock);
    auto loop = std::make_shared<RunLoopExecutor>();
    MainLoopObservers::useRunLoop();
    std::thread waker;
    loop->post([&] {
        MainLoopObservers::installOn(ledger);  // as the ledger's start does, from inside the loop
        fakeCPU += 10;                          // unscoped, busy: "ui"
        ledger.measure(CPULedger::journal, [] { fakeCPU += 5; });
        waker = std::thread([&] {
            // Work comes once the loop has said it sleeps (entry, then before-waiting).
            while (ledger.uiObserverCalls().load() < 2) std::this_thread::yield();
            loop->post([&] {
                fakeCPU += 7;  // woken with work: "ui" again
                loop->stop();
            });
        });
    });
    loop->run();
    waker.join();
    MainLoopObservers::loopEnded(ledger);
    fakeCPU += 300;  // after the loop: charged nowhere

    EXPECT_EQ(ledger.totals(CPULedger::ui).cpuNanoseconds, 17u);
    EXPECT_EQ(ledger.totals(CPULedger::journal).cpuNanoseconds, 5u);
    // Two busy passes: the loop told its sleep and its waking with the second work.
    EXPECT_EQ(ledger.uiPasses().load(), 2u);
    // Installing again (a second start) adds no observer.
    const auto calls = ledger.uiObserverCalls().load();
    MainLoopObservers::installOn(ledger);
    EXPECT_EQ(ledger.uiObserverCalls().load(), calls);
}

}  // namespace
}  // namespace main_loop_observers_tests
}  // namespace burlix
