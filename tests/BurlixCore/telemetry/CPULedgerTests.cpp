#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"

namespace burlix {
namespace cpu_ledger_tests {
namespace {

// A thread CPU clock the test moves by hand, one reading per thread.
thread_local std::uint64_t fakeCPU = 0;
std::uint64_t fakeClock() { return fakeCPU; }

// A clock that moves 5 ns at every reading, for calibration.
thread_local std::uint64_t tickingCPU = 0;
std::uint64_t tickingClock() { return tickingCPU += 5; }

class CPULedgerTest : public ::testing::Test {
protected:
    void SetUp() override { fakeCPU = 1'000; }
    CPULedger ledger{0.0, &fakeClock};
};

TEST_F(CPULedgerTest, NestedScopesChargeEachBucketOnlyItsOwnTime) {
    fakeCPU += 50;  // before any scope: charged nowhere
    const auto outer = ledger.enter(CPULedger::journal);
    fakeCPU += 10;
    const int result = ledger.measure(CPULedger::clipSaving, [] {
        fakeCPU += 7;
        return 42;
    });
    fakeCPU += 3;
    ledger.leave(outer);
    fakeCPU += 100;  // after the outer scope: charged nowhere

    EXPECT_EQ(result, 42);
    EXPECT_EQ(ledger.totals(CPULedger::journal).cpuNanoseconds, 13u);
    EXPECT_EQ(ledger.totals(CPULedger::journal).calls, 1u);
    EXPECT_EQ(ledger.totals(CPULedger::clipSaving).cpuNanoseconds, 7u);
    EXPECT_EQ(ledger.totals(CPULedger::clipSaving).calls, 1u);
}

TEST_F(CPULedgerTest, ScopeOnTheEnclosingBucketCountsOneMoreCall) {
    ledger.measure(CPULedger::journal, [&] {
        fakeCPU += 4;
        ledger.measure(CPULedger::journal, [] { fakeCPU += 6; });
        fakeCPU += 1;
    });
    EXPECT_EQ(ledger.totals(CPULedger::journal).cpuNanoseconds, 11u);
    EXPECT_EQ(ledger.totals(CPULedger::journal).calls, 2u);
}

TEST_F(CPULedgerTest, MeasureClosesTheScopeWhenTheBodyThrows) {
    EXPECT_THROW(ledger.measure(CPULedger::trim,
                                [] {
                                    fakeCPU += 9;
                                    throw std::runtime_error("body failed");
                                }),
                 std::runtime_error);
    fakeCPU += 20;
    ledger.measure(CPULedger::journal, [] { fakeCPU += 2; });
    EXPECT_EQ(ledger.totals(CPULedger::trim).cpuNanoseconds, 9u);
    EXPECT_EQ(ledger.totals(CPULedger::trim).calls, 1u);
    // The 20 ns between the scopes went nowhere: the thrown scope restored "no bucket".
    EXPECT_EQ(ledger.totals(CPULedger::journal).cpuNanoseconds, 2u);
}

TEST_F(CPULedgerTest, FirstScopeOnANewThreadChargesNothingBeforeIt) {
    std::thread worker([&] {
        fakeCPU = 5'000'000;  // the thread has run for a while before its first scope
        ledger.measure(CPULedger::liveRecognizer, [] { fakeCPU += 25; });
    });
    worker.join();
    EXPECT_EQ(ledger.totals(CPULedger::liveRecognizer).cpuNanoseconds, 25u);
}

TEST_F(CPULedgerTest, ConcurrentThreadsLoseNoCharge) {
    constexpr int threads = 8;
    constexpr int scopes = 2'000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            fakeCPU = 0;
            for (int i = 0; i < scopes; ++i) ledger.measure(CPULedger::journal, [] { fakeCPU += 3; });
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(ledger.totals(CPULedger::journal).cpuNanoseconds, 3u * threads * scopes);
    EXPECT_EQ(ledger.totals(CPULedger::journal).calls, static_cast<std::uint64_t>(threads * scopes));
}

TEST_F(CPULedgerTest, MainLoopPassesChargeUnscopedTimeToUI) {
    using Activity = CPULedger::RunLoopActivity;
    ledger.recordMainRunLoopActivity(Activity::entry);
    fakeCPU += 10;  // busy, unscoped: "ui"
    ledger.measure(CPULedger::controlServer, [] { fakeCPU += 4; });  // scoped wins over "ui"
    fakeCPU += 2;
    ledger.recordMainRunLoopActivity(Activity::beforeSources);  // same pass: no new pass
    fakeCPU += 1;
    ledger.recordMainRunLoopActivity(Activity::beforeWaiting);
    fakeCPU += 1'000;  // asleep: charged nowhere
    ledger.recordMainRunLoopActivity(Activity::afterWaiting);  // a new busy pass
    fakeCPU += 5;
    ledger.recordMainRunLoopActivity(Activity::exit);
    fakeCPU += 300;  // outside the loop: charged nowhere

    EXPECT_EQ(ledger.totals(CPULedger::ui).cpuNanoseconds, 18u);
    EXPECT_EQ(ledger.totals(CPULedger::controlServer).cpuNanoseconds, 4u);
    EXPECT_EQ(ledger.uiPasses().load(), 2u);
    EXPECT_EQ(ledger.uiObserverCalls().load(), 5u);
}

TEST_F(CPULedgerTest, NestedMainLoopKeepsUIArmedUntilTheOutermostExit) {
    using Activity = CPULedger::RunLoopActivity;
    ledger.recordMainRunLoopActivity(Activity::entry);
    ledger.recordMainRunLoopActivity(Activity::entry);  // a nested loop (a modal panel)
    ledger.recordMainRunLoopActivity(Activity::exit);   // inner exit: still busy, no new pass
    fakeCPU += 6;
    ledger.recordMainRunLoopActivity(Activity::exit);  // outermost exit: depth 0, "ui" off
    fakeCPU += 50;
    ledger.recordMainRunLoopActivity(Activity::exit);  // a stray exit stays at depth 0
    fakeCPU += 50;
    EXPECT_EQ(ledger.totals(CPULedger::ui).cpuNanoseconds, 6u);
    EXPECT_EQ(ledger.uiPasses().load(), 1u);
}

TEST_F(CPULedgerTest, ShadowBucketsAndPublishersAreOneCounterPerName) {
    const auto first = ledger.shadowBucket("library:ModelA");
    const auto again = ledger.shadowBucket("library:ModelA");
    const auto other = ledger.shadowBucket("builtin:standard");
    EXPECT_EQ(first.counter, again.counter);
    EXPECT_NE(first.counter, other.counter);
    ledger.measure(again, [] { fakeCPU += 8; });

    // SHA-256("abc") begins ba7816bf8f01cfea414140de.
    EXPECT_EQ(CPULedger::shadowBucketName("abc"), "shadow.ba7816bf8f01cfea414140de");
    const auto shadows = ledger.shadowTotals();
    ASSERT_EQ(shadows.size(), 2u);
    const auto& shadow = shadows.at(CPULedger::shadowBucketName("library:ModelA"));
    EXPECT_EQ(shadow.cpuNanoseconds, 8u);
    EXPECT_EQ(shadow.calls, 1u);
    for (const auto& [name, totals] : shadows) EXPECT_EQ(name.size(), 31u) << name;

    auto& status = ledger.publisher("BurlixController.status");
    EXPECT_EQ(&status, &ledger.publisher("BurlixController.status"));
    ledger.publisher("AppUpdater.isEnabled");
    status.add();
    status.add();
    const auto counts = ledger.publisherCounts();
    EXPECT_EQ(counts.at("BurlixController.status"), 2u);
    EXPECT_EQ(counts.at("AppUpdater.isEnabled"), 0u);
}

TEST(CPULedgerCalibration, StoresPerScopeCostAndDividesByOneForZeroIterations) {
    CPULedger ledger(0.0, &tickingClock);
    EXPECT_EQ(ledger.calibrate(0), 5u);  // two adjacent readings, divided by 1
    EXPECT_EQ(ledger.calibrationCPU(), 5u);
    EXPECT_EQ(ledger.publisherNanoseconds(), 5u);

    // Each empty scope reads the clock twice (enter, leave): 10 ns a scope plus the 5 ns of
    // the closing reading spread over the loop.
    EXPECT_EQ(ledger.calibrate(100), (100u * 10u + 5u) / 100u);
    EXPECT_EQ(ledger.calibrationCPU(), 1'005u);
    // Calibration scopes never count in the ledger's own buckets.
    EXPECT_EQ(ledger.totals(CPULedger::ledger).calls, 0u);
}

TEST(CPULedgerLaunch, LaunchUptimeLiesBeforeNowAndWithinThisTestProcess) {
    const double uptime = Clock::system().uptime();
    const double launched = CPULedger::processLaunchUptime();
    EXPECT_LE(launched, uptime);
    // A test process is seconds old, not hours: catches a tick/second mix-up.
    EXPECT_GT(launched, uptime - 600.0);
    EXPECT_NEAR(CPULedger::shared().beganAt(), launched, 0.05);
}

}  // namespace
}  // namespace cpu_ledger_tests
}  // namespace burlix

namespace burlix {
namespace cpu_ledger_tests {
namespace {

TEST(CPULedgerPublicationsTest, PublishedAssignmentsShowAsPublisherChangesOfTheirLabel) {
    CPULedger ledger(0.0, &fakeClock);
    CPULedgerPublications publications(ledger);
    Published<int> first(0, "Owner.first", publications);
    Published<int> again(0, "Owner.first", publications);  // a second owner shares the label
    first.set(1);
    first.set(1);
    again.set(2);
    EXPECT_EQ(ledger.publisherCounts(), (std::map<std::string, std::uint64_t>{{"Owner.first", 3}}));
}

}  // namespace
}  // namespace cpu_ledger_tests
}  // namespace burlix
