// The test host's main: marks the process as a test run before anything resolves a folder,
// so every store lives in this process's own temporary home, and removes that home at the end.
// Started as a helper process by a test, it runs that helper instead of the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "BurlixCore/support/TestRun.h"
#include "HelperProcess.h"

int main(int argc, char** argv) {
    burlix::TestRun::markTestFrameworkLoaded();
    // A helper is killed part-way or leaves its home inside its parent's: nothing to remove here.
    if (auto status = burlix::test::HelperProcess::runIfRequested(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    const pid_t owner = getpid();
    int status = RUN_ALL_TESTS();
    // Forked children that return here must not remove their parent's folder.
    if (getpid() == owner) {
        std::error_code ignored;
        std::filesystem::remove_all(burlix::TestRun::homeFolder(true), ignored);
    }
    return status;
}
