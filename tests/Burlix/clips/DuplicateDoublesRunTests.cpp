// The duplicate-doubles run over generated clip stores: the dry run and its approved apply, the
// refusals, the day names it takes, changes between dry run and apply or during the apply, a
// stop, and an apply killed between its manifests and its sidecars, finished by the next one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/clips/DuplicateDoublesFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace duplicate_doubles_run_tests {
namespace {

namespace fs = std::filesystem;
using namespace duplicate_doubles_fixture;
using DuplicateDoubles::Report;

const auto never = [] { return false; };

std::size_t lineCount(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = readFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class DuplicateDoublesRun : public ::testing::Test {
protected:
    void SetUp() override { requireUserXattrs(temp.path()); }
    void TearDown() override {
        SidecarStore::testHook = nullptr;
        (void)UserDefaults::standard().remove(ClipMetadataSync::enabledKey);
    }

    Report dryRun() { return DuplicateDoubles::run(clips, state, true, std::nullopt, never); }
    Report apply(const Report& approved) { return DuplicateDoubles::run(clips, state, false, approved, never); }

    TempDir temp{"run"};
    fs::path clips = temp / "clips";
    fs::path state = temp / "state";
    DoubleDay d = writeDoubleDay(clips);
};

TEST_F(DuplicateDoublesRun, AnApprovedApplyMarksTheRetiredCopyAndNothingElse) {
    const std::string keptSidecar = readFile(DuplicateDoubles::sidecarURL(d.kept));
    const std::string keptAudio = readFile(d.kept);
    const std::string retiredAudio = readFile(d.retired);

    const Report dry = dryRun();
    EXPECT_FALSE(dry.error);
    EXPECT_EQ(dry.summary(), "1 groups \u00B7 1 duplicates \u00B7 0 conflicts \u00B7 0 ambiguous");
    ASSERT_EQ(dry.entries.size(), 1u);
    EXPECT_EQ(dry.entries[0].keeperID, firstCall);
    EXPECT_EQ(dry.entries[0].retiredIDs, std::vector<std::string>{secondCall});
    EXPECT_EQ(dry.entries[0].outcome, "candidate");
    EXPECT_EQ(dry.entries[0].fingerprint.size(), 64u);
    EXPECT_FALSE(sidecarOf(d.retired).contains("duplicateOf"));
    EXPECT_FALSE(fs::exists(d.day / DuplicateDoubles::manifestName));

    // The report file: private, pretty, and read back as the same report.
    const fs::path reportFile = state / (dry.id + ".json");
    struct stat status {};
    ASSERT_EQ(::stat(reportFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(runTool("jq -r .entries[0].outcome " + quoted(reportFile)).output, "candidate\n");
    EXPECT_EQ(Report::fromJSON(json::Value::parse(readFile(reportFile))).value(), dry);

    const Report applied = apply(dry);
    EXPECT_FALSE(applied.error);
    EXPECT_EQ(applied.applied, 1);
    ASSERT_EQ(applied.entries.size(), 1u);
    EXPECT_EQ(applied.entries[0].outcome, "marked");
    EXPECT_EQ(applied.entries[0].fingerprint, dry.entries[0].fingerprint);
    const json::Value marked = sidecarOf(d.retired);
    EXPECT_EQ(marked["duplicateOf"], firstCall);
    EXPECT_EQ(marked["duplicateRuleVersion"], "horse-double-v1");
    EXPECT_EQ(marked["duplicateRelation"], "alternateCrop");
    EXPECT_EQ(readFile(DuplicateDoubles::sidecarURL(d.kept)), keptSidecar);
    EXPECT_EQ(readFile(d.kept), keptAudio);
    EXPECT_EQ(readFile(d.retired), retiredAudio);
    EXPECT_EQ(lineCount(d.day / DuplicateDoubles::manifestName), 1u);
    EXPECT_EQ(lineCount(state / DuplicateDoubles::manifestName), 1u);

    // Done in full: the same approval again finds nothing left to count or report.
    const Report again = apply(dry);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.groups, 0);
    EXPECT_EQ(again.applied, 0);
    EXPECT_TRUE(again.entries.empty());
    EXPECT_EQ(lineCount(state / DuplicateDoubles::manifestName), 1u);
}

TEST_F(DuplicateDoublesRun, RunsThatMayNotStartSayWhy) {
    Report withError = dryRun();
    withError.error = "dedupe-unavailable";
    Report notDry = dryRun();
    notDry.dryRun = false;
    const struct {
        const char* name;
        std::function<Report()> run;
        std::optional<std::string> error;
    } cases[] = {
        {"no approval", [&] { return DuplicateDoubles::run(clips, state, false, std::nullopt, never); }, "dry-run-required"},
        {"an approval with an error", [&] { return apply(withError); }, "dry-run-required"},
        {"an approval that is no dry run", [&] { return apply(notDry); }, "dry-run-required"},
        {"another run holds the lock",
         [&] {
             const int fd = ::open((state / ".dedupe.lock").c_str(), O_RDWR | O_CREAT, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             Report report = dryRun();
             ::close(fd);
             return report;
         },
         "dedupe-unavailable"},
        {"an apply while metadata sync is on",
         [&] {
             EXPECT_TRUE(UserDefaults::standard().set(ClipMetadataSync::enabledKey, true).has_value());
             return apply(dryRun());
         },
         "flac-sync-enabled"},
        {"a dry run while metadata sync is on",
         [&] {
             EXPECT_TRUE(UserDefaults::standard().set(ClipMetadataSync::enabledKey, true).has_value());
             return dryRun();
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Report report = c.run();
        (void)UserDefaults::standard().remove(ClipMetadataSync::enabledKey);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.applied, 0);
        EXPECT_EQ(report.groups, c.error ? 0 : 1);
        EXPECT_TRUE(fs::exists(state / (report.id + ".json")));
        EXPECT_FALSE(sidecarOf(d.retired).contains("duplicateOf"));
    }
}

TEST_F(DuplicateDoublesRun, DayNamesArePatternsNotDates) {
    for (const char* name : {"2024-13-05", "2024-1-05", "Archive"}) {
        fs::create_directories(clips / name);
        writeFile(clips / name / "stray.wav", "RIFF");
    }
    const Report report = dryRun();
    EXPECT_EQ(report.skipped, 1) << "month 13 is scanned (and fails), the others are ignored";
    EXPECT_EQ(report.groups, 1);

    fs::create_directories(clips / "2024-12-31" / DuplicateDoubles::manifestName);
    const Report stopped = dryRun();
    EXPECT_EQ(stopped.error, "private-name-in-manifest");
    EXPECT_EQ(stopped.skipped, 1) << "the day that stopped the run counts; month 13 comes after it";
}

TEST_F(DuplicateDoublesRun, AChangeAfterTheDryRunOrDuringTheApplyIsRefused) {
    const Report dry = dryRun();
    setTags(d.retired, {{"Green", 2}});
    const Report retagged = apply(dry);
    EXPECT_EQ(retagged.skipped, 1);
    EXPECT_EQ(retagged.applied, 0);
    EXPECT_FALSE(sidecarOf(d.retired).contains("duplicateOf"));

    // A fresh dry run sees the conflict; its apply is counted but marks nothing.
    const Report conflict = dryRun();
    EXPECT_EQ(conflict.conflicts, 1);
    EXPECT_EQ(conflict.clipsToRetire, 0);
    ASSERT_EQ(conflict.entries.size(), 1u);
    EXPECT_EQ(conflict.entries[0].outcome, "tag-conflict");
    setTags(d.retired, {});
    const Report clean = dryRun();

    // Someone touches the kept clip while the sidecar store holds its locks.
    SidecarStore::testHook = [this](SidecarStore::Step step, const fs::path&) {
        if (step == SidecarStore::Step::folderLocked) {
            ASSERT_EQ(runTool("touch -d '2031-01-01 00:00:00' " + quoted(d.kept)).exitCode, 0);
        }
    };
    const Report during = apply(clean);
    SidecarStore::testHook = nullptr;
    EXPECT_EQ(during.skipped, 1);
    EXPECT_EQ(during.applied, 0);
    EXPECT_FALSE(sidecarOf(d.retired).contains("duplicateOf"));
    EXPECT_FALSE(fs::exists(d.day / DuplicateDoubles::manifestName));
}

TEST_F(DuplicateDoublesRun, AStopEndsTheRunWithoutAnError) {
    const Report report = DuplicateDoubles::run(clips, state, true, std::nullopt, [] { return true; });
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.groups, 0);
    EXPECT_TRUE(fs::exists(state / (report.id + ".json")));
}

TEST_F(DuplicateDoublesRun, AReportThatCannotBeWrittenSaysSo) {
    const std::string stateText = state.string();
    const SystemCallOverride failingRename([&stateText](SystemCalls& calls) {
        const auto intoState = [stateText](const char* to) {
            const std::string_view target(to);
            return target.starts_with(stateText) && target.ends_with(".json");
        };
        calls.rename = [intoState, real = calls.rename](const char* from, const char* to) {
            if (intoState(to)) return errno = EIO, -1;
            return real(from, to);
        };
        calls.renameat2 = [intoState, real = calls.renameat2](int fromFd, const char* from, int toFd, const char* to,
                                                               unsigned flags) {
            if (intoState(to)) return errno = EIO, -1;
            return real(fromFd, from, toFd, to, flags);
        };
    });
    const Report report = dryRun();
    EXPECT_EQ(report.error, "report-write-failed");
    EXPECT_EQ(report.groups, 1) << "the counts stay";
    EXPECT_FALSE(fs::exists(state / (report.id + ".json")));
}

// The helper: arguments are the clip root, the state folder and the approved report's file.
const bool crashRegistered = HelperProcess::add("dedupe-apply-kill", [](const std::vector<std::string>& arguments) {
    const auto approved = Report::fromJSON(json::Value::parse(readFile(arguments.at(2))));
    if (!approved) return 3;
    DuplicateDoubles::afterManifestsMerged = [] { HelperProcess::signalParentAndWait(); };
    (void)DuplicateDoubles::run(arguments.at(0), arguments.at(1), false, *approved, [] { return false; });
    return 4;  // never reached the point between manifests and sidecars
});

TEST_F(DuplicateDoublesRun, AnApplyKilledBetweenManifestsAndSidecarsIsFinishedByTheNext) {
    ASSERT_TRUE(crashRegistered);
    const Report dry = dryRun();
    {
        HelperProcess helper("dedupe-apply-kill", {clips.string(), state.string(), (state / (dry.id + ".json")).string()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }
    EXPECT_EQ(lineCount(d.day / DuplicateDoubles::manifestName), 1u);
    EXPECT_EQ(lineCount(state / DuplicateDoubles::manifestName), 1u);
    EXPECT_FALSE(sidecarOf(d.retired).contains("duplicateOf"));

    const Report finished = apply(dry);
    EXPECT_FALSE(finished.error);
    EXPECT_EQ(finished.applied, 1);
    EXPECT_EQ(sidecarOf(d.retired)["duplicateOf"], firstCall);
    EXPECT_EQ(lineCount(d.day / DuplicateDoubles::manifestName), 1u) << "the row is replaced in place";
    EXPECT_EQ(lineCount(state / DuplicateDoubles::manifestName), 1u);
}

}  // namespace
}  // namespace duplicate_doubles_run_tests
}  // namespace burlix::test
