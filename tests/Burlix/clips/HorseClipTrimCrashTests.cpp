// A trim killed after the backup, after the rename and after the sidecar write: the clip stays a
// whole FLAC file, the next run finishes the trim exactly once from the one untrimmed copy, and the
// copy is byte-identical to the clip as it was. Checked with flac, metaflac, cmp and jq.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/HorseClipTrim.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace horse_clip_trim_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Step = HorseClipTrim::Step;

fs::path clipUnder(const fs::path& root) { return root / "Clips" / "2026-03-01" / "Horse Singles" / "12.00.00pm horse call.flac"; }

const std::vector<std::pair<std::string, Step>>& steps() {
    static const std::vector<std::pair<std::string, Step>> named = {
        {"backedUp", Step::backedUp}, {"renamed", Step::renamed}, {"sidecarWritten", Step::sidecarWritten}};
    return named;
}

// The helper: arguments are the root and the step after which it waits to be killed.
const bool registered = HelperProcess::add("horse-trim-crash", [](const std::vector<std::string>& arguments) {
    Step stopAt{};
    for (const auto& [name, step] : steps()) {
        if (name == arguments.at(1)) stopAt = step;
    }
    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(false));
    HorseClipTrim::testHook = [stopAt](Step step) {
        if (step == stopAt) HelperProcess::signalParentAndWait();
    };
    (void)HorseClipTrim::run(fs::path(arguments.at(0)) / "Clips", false, false, [] { return false; }, {});
    return 4;  // the step was never reached
});

class HorseTrimCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(HorseTrimCrash, TheNextRunFinishesTheTrimOnceFromTheOneCopy) {
    ASSERT_TRUE(registered);
    test::TempDir temp("horse-trim-crash");
    const fs::path clip = clipUnder(temp.path());
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    fs::create_directories(sidecar.parent_path());
    std::vector<float> samples(72'765);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 20 < 10 ? 0.2f : -0.2f;
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, clip));
    test::writeFile(sidecar, R"({"sound":"horse_call","sequence":{"outcome":"lone"},"preTriggerSeconds":0.35,)"
                             R"("postTriggerSeconds":1.3,"extended":{"originalPostTriggerSeconds":0.6}})");
    const fs::path original = temp.path() / "original.flac";
    test::writeFile(original, test::readFile(clip));
    {
        HelperProcess helper("horse-trim-crash", {temp.path().string(), GetParam()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }
    EXPECT_TRUE(test::flacAccepts(clip));

    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(false));
    const HorseClipTrim::Report report = HorseClipTrim::run(temp.path() / "Clips", false, false, [] { return false; }, {});
    EXPECT_EQ(report.applied + report.alreadyTrimmed, 1) << report.summary();
    EXPECT_EQ(report.held, 0) << report.summary();

    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(test::runTool("metaflac --show-total-samples " + test::quoted(clip)).output, "41895\n");
    EXPECT_EQ(test::runTool("jq -c '[.postTriggerSeconds, .trimmed.fromPostTriggerSeconds]' " + test::quoted(sidecar)).output,
              "[0.6,1.3]\n");
    std::vector<fs::path> copies;
    for (const auto& item : fs::recursive_directory_iterator(clip.parent_path().parent_path() / ".untrimmed")) {
        if (item.path().extension() == ".flac") copies.push_back(item.path());
    }
    ASSERT_EQ(copies.size(), 1u) << "one untrimmed copy, reused by the second run";
    EXPECT_EQ(test::runTool("cmp " + test::quoted(copies[0]) + " " + test::quoted(original)).exitCode, 0);
    const std::string runID = test::runTool("jq -r .trimmed.backup.runID " + test::quoted(sidecar)).output;
    EXPECT_EQ(runID, copies[0].parent_path().parent_path().filename().string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, HorseTrimCrash, ::testing::Values("backedUp", "renamed", "sidecarWritten"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace horse_clip_trim_crash_tests
}  // namespace burlix
