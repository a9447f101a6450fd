// The running program retires a horse-call double saved twice, asked through its control socket
// with socat and checked with jq and cmp as a user would: the dry run, its confirmation, the marks
// and manifest rows it leaves, and the refusals of a spent id and of an unconfirmed real run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/Burlix/app/RunningProgram.h"
#include "tests/Burlix/clips/DuplicateDoublesFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"
#include "tests/Burlix/app/SocatRequests.h"

namespace burlix {
namespace dedupe_doubles_program_tests {
namespace {

namespace fs = std::filesystem;
using namespace test::duplicate_doubles_fixture;

class DedupeDoublesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/socat", "/usr/bin/jq", "/usr/bin/cmp"}) {
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
        }
    }

    std::string ask(test::RunningProgram& program, const std::string& request, const std::string& filter) {
        return test::socatAsk(program.socketPath(), request, filter);
    }
    std::string askUntil(test::RunningProgram& program, const std::string& request, const std::string& filter,
                         const std::string& expected) {
        return test::socatAskUntil(program.socketPath(), request, filter, expected);
    }

    test::TempDir home{"dedupe-program"};
};

TEST_F(DedupeDoublesProgram, ADryRunConfirmedByItsIdMarksTheCopyAndAnswersRefusals) {
    const fs::path clips = home / "Documents" / "Roviro Clips";
    const DoubleDay d = writeDoubleDay(clips);
    const fs::path untouched = home / "retired-before.flac";
    fs::copy_file(d.retired, untouched);

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();

    const std::string dryRun = R"({"cmd":"dedupe-doubles"})";
    ASSERT_EQ(askUntil(program, dryRun, "[.ok, .report.dryRun, .report.groups, .report.clipsToRetire]", "[true,true,1,1]\n"),
              "[true,true,1,1]\n")
        << program.err();
    const std::string id = ask(program, dryRun, ".report.id");
    ASSERT_EQ(id.size(), 36u + 3u) << id;  // quoted, with a line feed
    const std::string reportID = id.substr(1, 36);

    const std::string confirm =
        R"({"cmd":"dedupe-doubles","dryRun":false,"confirm":true,"reportID":")" + reportID + "\"}";
    EXPECT_EQ(ask(program, confirm, "[.ok, .report.dryRun, .report.applied, .report.entries[0].outcome]"),
              "[true,false,1,\"marked\"]\n");

    const std::string sidecar = test::quoted(DuplicateDoubles::sidecarURL(d.retired));
    EXPECT_EQ(test::runTool("jq -c '[.duplicateOf, .duplicateRuleVersion, .duplicateRelation]' " + sidecar).output,
              "[\"" + std::string(firstCall) + "\",\"horse-double-v1\",\"alternateCrop\"]\n");
    EXPECT_EQ(test::runTool("jq -c 'has(\"duplicateOf\")' " + test::quoted(DuplicateDoubles::sidecarURL(d.kept))).output,
              "false\n");
    const fs::path state = home / ".local/state/burlix/dedupe";
    for (const fs::path& manifest : {d.day / "duplicate-doubles.ndjson", state / "duplicate-doubles.ndjson"}) {
        EXPECT_EQ(test::runTool("jq -s -c '[length, .[0].retiredRelativePath]' " + test::quoted(manifest)).output,
                  "[1,\"2024-01-05/" + retiredName + "\"]\n")
            << manifest;
    }
    EXPECT_EQ(test::runTool("cmp " + test::quoted(untouched) + " " + test::quoted(d.retired) + " && echo same").output,
              "same\n");
    EXPECT_TRUE(fs::exists(d.kept));
    EXPECT_TRUE(fs::exists(state / (reportID + ".json")));

    EXPECT_EQ(ask(program, confirm, ".error"), "\"backfill busy or matching dry run required\"\n");
    EXPECT_EQ(ask(program, R"({"cmd":"dedupe-doubles","dryRun":false})", ".error"), "\"confirm required\"\n");
}

}  // namespace
}  // namespace dedupe_doubles_program_tests
}  // namespace burlix
