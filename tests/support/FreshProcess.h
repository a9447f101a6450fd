#pragma once
// Runs `body` in a fresh process of this test binary and expects it to end without a failure.
// For state the program keeps for the life of its process on purpose (computed once, only
// growing, a switch that cannot be undone): a test that needs that state as a new process has it,
// or that changes it for good, runs here, whatever the tests before it in this process did.
// The child's failures show in the parent's report of it (a child of a death test prints none of
// its own); a skip inside (no display, say) skips the test.
//
// Everything the child starts (a private display, a window) must be made inside `body`: the
// child ends right after `body` returns, and locals outside it are never destroyed there, so a
// helper process they started would hold the parent's pipe open and the parent would wait for ever.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace burlix::test {

template <typename Body>
void inAFreshProcess(Body body) {
    constexpr int passed = 0, failed = 1, skipped = 2;
    int code = -1;
    // A fresh start of the binary rather than a fork: other threads of this process may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int index = 0; index < result.total_part_count(); ++index) {
                const testing::TestPartResult& part = result.GetTestPartResult(index);
                if (part.failed()) std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "", part.line_number(), part.message());
            }
            std::fflush(stderr);
            std::exit(testing::Test::HasFailure() ? failed : testing::Test::IsSkipped() ? skipped : passed);
        },
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == passed || code == skipped;
        },
        "");
    if (code == skipped) GTEST_SKIP() << "skipped in its own process";
}

}  // namespace burlix::test
