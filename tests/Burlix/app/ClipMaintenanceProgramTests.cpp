// The real program's maintenance jobs over its control socket, asked with socat and read with jq
// as a user would: the fifteen jobs, an unknown one, a job that finds sync off, and the Orange
// retirement of a tag the test wrote, a lone horse call filed into "Horse Singles", and the two
// jobs that ask the sound classifier.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/XAttr.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ShippedModelClips.h"
#include "tests/support/TestSupport.h"
#include "tests/Burlix/app/SocatRequests.h"

namespace burlix {
namespace clip_maintenance_program_tests {
namespace {

namespace fs = std::filesystem;

class ClipMaintenanceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/socat", "/usr/bin/jq"}) {
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
        }
        test::requireUserXattrs(home.path());
    }

    std::string ask(test::RunningProgram& program, const std::string& request, const std::string& filter) {
        return test::socatAsk(program.socketPath(), request, filter);
    }
    std::string askUntil(test::RunningProgram& program, const std::string& request, const std::string& filter,
                         const std::string& expected) {
        return test::socatAskUntil(program.socketPath(), request, filter, expected);
    }

    test::TempDir home{"maintenance-program"};
};

TEST_F(ClipMaintenanceProgram, BackfillListsStartsAndReportsItsJobs) {
    const fs::path clips = home / "Documents" / "Roviro Clips";
    const fs::path clip = clips / "2026-12-12" / "Siblings" / "pop 1 \u00B7 USB.flac";
    fs::create_directories(clip.parent_path() / ".metadata");
    test::writeFile(clip, "audio");
    test::writeFile(clip.parent_path() / ".metadata" / "pop 1 \u00B7 USB.json", "{}");
    ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, *FinderTags::encode({{"Orange", 7}, {"Red", 6}})));

    // A lone horse call still lying in its day folder.
    const fs::path lone = clips / "2026-12-12" / "12.00.00pm horse call.flac";
    fs::create_directories(clips / "2026-12-12" / ".metadata");
    test::writeFile(lone, "audio");
    test::writeFile(clips / "2026-12-12" / ".metadata" / "12.00.00pm horse call.json",
                    R"({"sound":"horse_call","sequence":{"outcome":"lone"}})");

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();

    const std::string list = R"({"cmd":"backfill"})";
    ASSERT_EQ(askUntil(program, list, ".jobs | length", "15\n"), "15\n") << program.err();
    EXPECT_EQ(ask(program, list, ".running"), "null\n");
    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"polish"})", ".error | startswith(\"unknown job; jobs: trimExtendedHorse, \")"),
              "true\n");

    // Sync is off by default: the job says so and the runner is idle again at once.
    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"syncFLACMetadata"})", ".ok"), "true\n");
    EXPECT_EQ(askUntil(program, list, ".status.syncFLACMetadata", "\"FLAC metadata sync is off\"\n"),
              "\"FLAC metadata sync is off\"\n");

    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"retireOrange"})", ".ok"), "true\n");
    EXPECT_EQ(askUntil(program, list, ".status.retireOrange", "\"Removed Orange from 1 file\"\n"),
              "\"Removed Orange from 1 file\"\n")
        << program.err();
    const std::string tags = test::runTool("getfattr --absolute-names --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' " +
                                           test::quoted(clip) + " | plistutil -i - -f xml")
                                 .output;
    EXPECT_EQ(tags.find("Orange"), std::string::npos) << tags;
    EXPECT_NE(tags.find("<string>Red\n6</string>"), std::string::npos) << tags;
    EXPECT_TRUE(program.waitForLine("Orange removed from " + clip.string())) << program.err();

    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"horseSingles"})", ".ok"), "true\n");
    EXPECT_EQ(askUntil(program, list, ".status.horseSingles", "\"Moved 1 to Horse Singles\"\n"),
              "\"Moved 1 to Horse Singles\"\n")
        << program.err();
    EXPECT_TRUE(fs::exists(clips / "2026-12-12" / "Horse Singles" / lone.filename()));
    EXPECT_TRUE(fs::exists(clips / "2026-12-12" / "Horse Singles" / ".metadata" / "12.00.00pm horse call.json"));

    EXPECT_EQ(ask(program, R"({"cmd":"quit"})", ".ok"), "true\n");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

// The two jobs that ask the sound classifier, with the program's own (the standard noise model):
// colourless tags named after its labels go, and held-out speech among the speech samples is
// deleted while near silence is named.
TEST_F(ClipMaintenanceProgram, SoundJobsAskTheStandardModel) {
    const fs::path clip = home / "Documents" / "Roviro Clips" / "2026-12-12" / "pop 1.flac";
    fs::create_directories(clip.parent_path() / ".metadata");
    test::writeFile(clip, "audio");
    test::writeFile(clip.parent_path() / ".metadata" / "pop 1.json", "{}");
    ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName,
                           *FinderTags::encode({{"Pop", 0}, {"Speech", 0}, {"Cluck", 2}, {"Keep", 0}})));
    const fs::path samples = home / "Documents" / "Roviro Warehouse" / "2026-12-12" / "Speech Samples";
    fs::create_directories(samples / ".metadata");
    for (const char* name : {"speech", "silence"}) {
        test::writeShippedModelClip(name, samples / (std::string(name) + ".flac"));
        test::writeFile(samples / ".metadata" / (std::string(name) + ".json"), "{}");
    }

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    const std::string list = R"({"cmd":"backfill"})";
    ASSERT_EQ(askUntil(program, list, ".jobs | length", "15\n"), "15\n") << program.err();

    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"removeSoundTags"})", ".ok"), "true\n");
    EXPECT_EQ(askUntil(program, list, ".status.removeSoundTags", "\"Removed sound tags from 1 clip (Pop 1)\"\n"),
              "\"Removed sound tags from 1 clip (Pop 1)\"\n")
        << program.err();
    std::vector<std::string> kept;
    for (const auto& tag : FinderTags::read(clip)) kept.push_back(tag.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"Speech", "Cluck", "Keep"}));

    EXPECT_EQ(ask(program, R"({"cmd":"backfill","start":"checkSpeechSamples"})", ".ok"), "true\n");
    EXPECT_EQ(askUntil(program, list, ".status.checkSpeechSamples", "\"Checked 2 \u00B7 deleted 1 as speech\"\n"),
              "\"Checked 2 \u00B7 deleted 1 as speech\"\n")
        << program.err();
    EXPECT_FALSE(fs::exists(samples / "speech.flac"));
    EXPECT_NE(test::readFile(samples / ".metadata" / "silence.json").find("\"sounds\""), std::string::npos);

    EXPECT_EQ(ask(program, R"({"cmd":"quit"})", ".ok"), "true\n");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

// The horse clip trim as a user drives it: bad flags refused, a dry run read with jq, then the
// run confirmed with the dry run's id cuts the extended clip back.
TEST_F(ClipMaintenanceProgram, TrimExtendedHorseIsPreviewedThenConfirmed) {
    const fs::path folder = home / "Documents" / "Roviro Clips" / "2026-12-12" / "Horse Singles";
    const fs::path clip = folder / "12.00.00pm horse call.flac";
    fs::create_directories(folder / ".metadata");
    std::vector<float> samples(72'765);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 20 < 10 ? 0.2f : -0.2f;
    ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, clip));
    test::writeFile(folder / ".metadata" / "12.00.00pm horse call.json",
                    R"({"sound":"horse_call","sequence":{"outcome":"lone"},"preTriggerSeconds":0.35,)"
                    R"("postTriggerSeconds":1.3,"extended":{"originalPostTriggerSeconds":0.6}})");

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    const std::string preview = R"({"cmd":"trim-extended-horse"})";
    ASSERT_EQ(askUntil(program, preview, "[.ok, .report.dryRun, .report.clips]", "[true,true,1]\n"), "[true,true,1]\n")
        << program.err();
    EXPECT_EQ(ask(program, R"({"cmd":"trim-extended-horse","dryRun":0})", ".error"), "\"invalid dryRun\"\n");
    EXPECT_EQ(ask(program, R"({"cmd":"trim-extended-horse","dryRun":false})", ".error"), "\"confirm required\"\n");

    const std::string id = ask(program, preview, ".report.id");
    ASSERT_GT(id.size(), 3u);
    const std::string confirm =
        R"({"cmd":"trim-extended-horse","dryRun":false,"confirm":true,"reportID":)" + id.substr(0, id.size() - 1) + "}";
    EXPECT_EQ(ask(program, confirm, "[.ok, .report.applied]"), "[true,1]\n") << program.err();
    EXPECT_EQ(test::runTool("metaflac --show-total-samples " + test::quoted(clip)).output, "41895\n");

    EXPECT_EQ(ask(program, R"({"cmd":"quit"})", ".ok"), "true\n");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

}  // namespace
}  // namespace clip_maintenance_program_tests
}  // namespace burlix
