// The test host's main: marks the process as a test run before anything resolves a folder,
// so every store lives in this process's own temporary home, and removes that home at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "BurlixCore/TestRun.h"

int main(int argc, char** argv) {
    burlix::TestRun::markTestFrameworkLoaded();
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
