// Runs the built program in a child process, the way a user would: no display, no sound server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/Burlix/app/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace program_entry_tests {
namespace {

using test::runProgram;

TEST(ProgramEntry, BuiltProgramRunsItsModesWithoutDisplayOrSoundServer) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string_view errContains;
    };
    const std::vector<Case> cases{
        {{"--replay-privacy-version"}, 0, "burlix-replay-privacy-v1\n", ""},
        {{"--dump-frames", "--replay-privacy-version", "--help"}, 0, "burlix-replay-privacy-v1\n", ""},
        {{"--trim-horse-copy"}, 2, "usage: --trim-horse-copy FOLDER [--apply]\n", ""},
        {{"--trim-horse-copy", "copy.flac", "--dry-run"}, 2, "usage: --trim-horse-copy FOLDER [--apply]\n", ""},
    };
    test::TempDir scratch("program-entry");
    for (const auto& testCase : cases) {
        const auto outcome = runProgram(testCase.arguments, scratch.path());
        EXPECT_EQ(outcome.status, testCase.status) << outcome.err;
        EXPECT_EQ(outcome.out, testCase.out);
        if (testCase.errContains.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_NE(outcome.err.find(testCase.errContains), std::string::npos) << outcome.err;
        }
        // No line names a path or a file given on the command line.
        EXPECT_EQ((outcome.out + outcome.err).find(".flac"), std::string::npos);
        EXPECT_EQ((outcome.out + outcome.err).find(scratch.path().string()), std::string::npos);
    }
}

}  // namespace
}  // namespace program_entry_tests
}  // namespace burlix
