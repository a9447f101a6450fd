// Runs the built program in a child process, the way a user would: no display, no sound server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/clips/FLACWriter.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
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

// A copied clip folder with one extended lone call: the preview changes nothing, the apply cuts
// the clip back and keeps a byte-identical untrimmed copy and a private sidecar copy.
TEST(ProgramEntry, TrimsAHorseClipCopyAfterAPreview) {
    test::TempDir scratch("program-trim");
    const std::filesystem::path copy = scratch.path() / "copy";
    const std::filesystem::path clip = copy / "2026-03-01" / "Horse Singles" / "12.00.00pm horse call.flac";
    std::filesystem::create_directories(clip.parent_path() / ".metadata");
    std::vector<float> samples(72'765);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 20 < 10 ? 0.2f : -0.2f;
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, clip));
    const std::filesystem::path sidecar = clip.parent_path() / ".metadata" / "12.00.00pm horse call.json";
    test::writeFile(sidecar, R"({"sound":"horse_call","sequence":{"outcome":"lone"},"preTriggerSeconds":0.35,)"
                             R"("postTriggerSeconds":1.3,"extended":{"originalPostTriggerSeconds":0.6}})");
    std::filesystem::permissions(sidecar, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    test::writeFile(scratch.path() / "original.flac", test::readFile(clip));

    const auto preview = runProgram({"--trim-horse-copy", copy.string()}, scratch.path());
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_TRUE(preview.out.starts_with("clips=1 alreadyTrimmed=0 held=0  seconds=")) << preview.out;
    EXPECT_EQ(test::readFile(clip), test::readFile(scratch.path() / "original.flac"));

    const auto applied = runProgram({"--trim-horse-copy", copy.string(), "--apply"}, scratch.path());
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(applied.out.starts_with("applied=1 clips=1 alreadyTrimmed=0 held=0  seconds=")) << applied.out;
    EXPECT_EQ(test::runTool("flac -t -s " + test::quoted(clip)).exitCode, 0);
    EXPECT_EQ(test::runTool("metaflac --show-total-samples " + test::quoted(clip)).output, "41895\n");
    EXPECT_EQ(test::runTool("jq -c '[.postTriggerSeconds, .trimmed.fromPostTriggerSeconds]' " + test::quoted(sidecar)).output,
              "[0.6,1.3]\n");
    const std::string runID =
        test::runTool("jq -r .trimmed.backup.runID " + test::quoted(sidecar)).output;
    ASSERT_FALSE(runID.empty());
    const std::filesystem::path untrimmed = copy / "2026-03-01" / ".untrimmed" / runID.substr(0, runID.size() - 1) /
                                            "Horse Singles";
    EXPECT_EQ(test::runTool("cmp " + test::quoted(untrimmed / clip.filename()) + " " +
                            test::quoted(scratch.path() / "original.flac"))
                  .exitCode,
              0);
    EXPECT_EQ(test::runTool("stat -c %a " + test::quoted(untrimmed / ".metadata" / sidecar.filename())).output, "600\n");

    const auto again = runProgram({"--trim-horse-copy", copy.string(), "--apply"}, scratch.path());
    EXPECT_TRUE(again.out.starts_with("applied=0 clips=0 alreadyTrimmed=1 held=0  seconds=")) << again.out;
}

}  // namespace
}  // namespace program_entry_tests
}  // namespace burlix
