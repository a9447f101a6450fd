#include "Burlix/app/ApplicationShell.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "Platform/Dispatch.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace application_shell_tests {
namespace {

// SIGTERM and SIGINT reach the main actor through a thread that reads the signal pipe. The quit
// ends that thread and waits for it: nothing it holds outlives the quit, and a signal that comes
// during the exit is ignored instead of reaching what the exit destroys.
TEST(ApplicationShell, TheQuitEndsTheSignalReaderAndWaitsForIt) {
    auto pump = std::make_shared<test::ExecutorPump>();
    MainActor::install(pump);
    int signals = 0;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheReader = held;
    ApplicationShell::forwardTerminationSignals([&signals, held] { ++signals; });
    held.reset();
    ASSERT_EQ(::raise(SIGTERM), 0);
    pump->pumpUntil([&] { return signals == 1; });
    ASSERT_EQ(::raise(SIGINT), 0);
    pump->pumpUntil([&] { return signals == 2; });
    EXPECT_EQ(test::threadsNamed("Burlix signals"), 1);

    ApplicationShell::stopForwardingTerminationSignals();
    EXPECT_EQ(test::threadsNamed("Burlix signals"), 0);
    EXPECT_TRUE(heldByTheReader.expired());
    ASSERT_EQ(::raise(SIGTERM), 0);
    pump->manual().runUntilIdle();
    EXPECT_EQ(signals, 2) << "after the quit a signal reaches nothing and ends nothing";
}

}  // namespace
}  // namespace application_shell_tests
}  // namespace burlix
