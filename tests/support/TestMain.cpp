// The test host's main: marks the process as a test run before anything resolves a folder,
// so every store lives in this process's own temporary home, and removes that home at the end.
// Started as a helper process by a test, it runs that helper instead of the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Paths.h"
#include "HelperProcess.h"

namespace {

// ctest runs the cases of one suite in one process (a process costs some 0.2 CPU-seconds before
// its first test under the sanitizers): each case still meets no folder an earlier case left in
// the process's home, as it would in a process of its own.
class FreshHomeForEachTest final : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        if (testsStarted_++ == 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(burlix::TestRun::homeFolder(true), ignored);
    }

private:
    int testsStarted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    burlix::TestRun::markTestFrameworkLoaded();
    // A death test's child is a fresh process of this binary that dies on purpose: like a helper,
    // it keeps its home inside its parent's, which the parent removes at its end.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) {
            const std::filesystem::path parentHome =
                burlix::Paths::temporaryDirectory() / ("bx-" + std::to_string(getppid()));
            std::error_code ignored;
            std::filesystem::create_directories(parentHome, ignored);
            setenv("TMPDIR", parentHome.c_str(), 1);
            break;
        }
    }
    // A helper is killed part-way or leaves its home inside its parent's: nothing to remove here.
    if (auto status = burlix::test::HelperProcess::runIfRequested(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeForEachTest);
    const pid_t owner = getpid();
    int status = RUN_ALL_TESTS();
    // Forked children that return here must not remove their parent's folder.
    if (getpid() == owner) {
        std::error_code ignored;
        std::filesystem::remove_all(burlix::TestRun::homeFolder(true), ignored);
    }
    return status;
}
