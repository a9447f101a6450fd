// The window system's event loop as the CPU ledger hears it, offscreen: the ledger started from
// inside the loop charges the main thread's unscoped work to "ui", before and after the loop has
// blocked once, and scoped work to its own bucket.
#include "Burlix/ui/QtMainLoop.h"

#include <gtest/gtest.h>

#include <thread>

#include <QApplication>
#include <QTimer>

#include "Burlix/app/CPULedgerSampling.h"
#include "BurlixCore/telemetry/CPULedger.h"

namespace burlix {
namespace qt_main_loop_tests {
namespace {

constexpr std::uint64_t slice = 20'000'000;  // 20 ms of CPU

// Spends `nanoseconds` of this thread's CPU time.
void burn(std::uint64_t nanoseconds) {
    const std::uint64_t until = CPULedger::threadCPUNanoseconds() + nanoseconds;
    volatile std::uint64_t sink = 0;
    while (CPULedger::threadCPUNanoseconds() < until) sink = sink + 1;
}

TEST(QtMainLoop, UnscopedWorkOfEveryBusyPassIsChargedToUI) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    CPULedger& ledger = CPULedger::shared();

    QtMainLoop::observeForLedger();
    std::thread waker;
    QTimer::singleShot(0, &application, [&] {
        startCPULedgerSampling(ledger);
        burn(slice);
        ledger.measure(CPULedger::journal, [] { burn(slice); });
        waker = std::thread([&] {
            // The second work comes once the loop has blocked and so disarmed "ui".
            while (ledger.uiObserverCalls().load() < 2) std::this_thread::yield();
            QMetaObject::invokeMethod(
                &application,
                [] {
                    burn(slice);
                    QApplication::quit();
                },
                Qt::QueuedConnection);
        });
    });
    EXPECT_EQ(QtMainLoop::exec(), 0);
    waker.join();

    EXPECT_GE(ledger.totals(CPULedger::ui).cpuNanoseconds, 2 * slice);
    EXPECT_LT(ledger.totals(CPULedger::ui).cpuNanoseconds, 3 * slice) << "the scoped slice is not the window's";
    EXPECT_GE(ledger.totals(CPULedger::journal).cpuNanoseconds, slice);
    EXPECT_GE(ledger.uiPasses().load(), 2u);
}

}  // namespace
}  // namespace qt_main_loop_tests
}  // namespace burlix
