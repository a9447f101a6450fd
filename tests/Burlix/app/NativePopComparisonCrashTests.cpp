// A process comparing a template pop is killed inside the evidence window, after its result was
// journalled, and between the clip's tag and its sidecar change; the next process replays the
// journal and must leave one receipt, one explanation and one "Disagree" tag.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/NativePopComparisonJournal.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "tests/Burlix/controller/RoviroMissFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace native_pop_comparison_crash_tests {
namespace {

namespace fs = std::filesystem;
namespace Journal = NativePopComparisonJournal;

enum Point { insideWindow = 1, resultJournalled = 2, tagAdded = 3 };

constexpr double popUptime = 200;

// The folders both processes share, passed to the helper as arguments.
struct Folders {
    fs::path journal, clips, recovery, state;
    std::vector<std::string> arguments() const {
        return {journal.string(), clips.string(), recovery.string(), state.string()};
    }
    static Folders from(const std::vector<std::string>& arguments) {
        return Folders{arguments[0], arguments[1], arguments[2], arguments[3]};
    }
};

Clock::Date popDate() { return *dateFromReferenceSeconds(810'000'000); }

void install(const Folders& folders) {
    JournalClipReference::setFolderOverride(folders.clips);
    ClipMetadataRecovery::folderOverride = folders.recovery;
}

RoviroMiss::State listening() { return test::listeningState("standard", 0.9f, 0.125); }

// The clip of the detection as the capture saved it.
fs::path saveClip(const Folders& folders, const Uuid& detectionID) {
    const fs::path url = folders.clips / FalsePositiveLog::dayName(popDate()) / "pop-native.flac";
    fs::create_directories(CaptureLayout::metadataURL(url).parent_path());
    test::writeFile(url, "fLaC");
    const json::Value sidecar{{"detectionID", detectionID.uuidString()}, {"detectedAt", text::iso8601(popDate())},
                              {"detectedAtSeconds", unixSeconds(popDate())}, {"sound", "pop"}, {"source", "native"}};
    test::writeFile(CaptureLayout::metadataURL(url), *json::compact(sidecar));
    JournalClipReference::changed(url);
    return url;
}

// The doomed process: records one comparison of a saved clip, held below the confidence cutoff
// by the noise model, and is killed at `point`. It registers no handlers of its own except at
// the last point, where it adds the tag the way the handler does and stops before the sidecar.
const bool registered = test::HelperProcess::add("pop-comparison-crash", [](const std::vector<std::string>& arguments) {
    const Folders folders = Folders::from(arguments);
    const int point = std::stoi(arguments[4]);
    install(folders);
    test::InstalledClipLocks locks;
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);
    auto executor = std::make_shared<ManualExecutor>();
    Journal::Recorder recorder(journal, executor, Uuid::random());
    auto log = std::make_shared<PopEvidenceLog>();
    log->record(PopEvidence{3, 0.8f, 300, PopHoldReasons::confidence}, popUptime + 0.05);
    const Uuid detectionID = Uuid::random();
    saveClip(folders, detectionID);

    recorder.beginAdmission();
    recorder.record(detectionID, popDate(), popUptime, listening(), log,
                    std::make_shared<RecognizerTimingTracker>(0.125, 0.05));
    recorder.endAdmission();
    if (point >= resultJournalled) executor->advance(Journal::resultDelaySeconds);
    if (journal.checkpointSynchronously() != 0) return 3;
    if (point == tagAdded) {
        const auto requests = journal.durablePayloads(Journal::requestKind);
        if (requests.size() != 1) return 4;
        const auto request = Journal::Request::fromJSON(*json::parse(requests[0].second));
        auto added = FinderTags::replayAdd(FinderTags::addIntentID(request->id, Journal::disagreeTag),
                                           std::string(Journal::disagreeTag), Journal::disagreeColor,
                                           *Journal::clip(*request), journal);
        if (!added || !*added) return 5;
    }
    test::HelperProcess::signalParentAndWait();
});

class NativePopComparisonCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(NativePopComparisonCrashTest, TheNextProcessAppliesTheComparisonOnce) {
    const int point = GetParam();
    test::TempDir temp("pop-comparison-crash");
    test::requireUserXattrs(temp.path());
    const Folders folders{temp / "Journal", temp / "Clips", temp / "Recovery", temp / "Journal State"};
    {
        auto arguments = folders.arguments();
        arguments.push_back(std::to_string(point));
        test::HelperProcess helper("pop-comparison-crash", arguments);
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal());
        ASSERT_TRUE(helper.kill());
    }

    install(folders);
    test::InstalledClipLocks locks;
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);
    // As the launch registers them: the comparisons add their tag through "finder-tags", whose
    // intent a pass of the replay may find pending while the tag is being added.
    FinderTags::registerJournalHandlers(journal);
    Journal::registerJournalHandlers(journal, folders.state, Uuid::random());
    journal.markHandlersRegistered();
    journal.replay();
    journal.drain();
    journal.replay();  // the request applied first waits for the receipt its result leaves
    journal.drain();

    EXPECT_EQ(journal.status().count, 0) << "both intents are retired";
    EXPECT_EQ(journal.status().rejected, 0);
    const fs::path clip = folders.clips / FalsePositiveLog::dayName(popDate()) / "pop-native.flac";
    const auto fields = test::runTool("jq -c '[(.journalPopComparisons | length), .roviroMiss.reason]' " +
                                      test::quoted(CaptureLayout::metadataURL(clip).string()));
    EXPECT_EQ(fields.output, point >= resultJournalled ? "[1,\"belowConfidence\"]\n" : "[1,\"unknown\"]\n")
        << "the evidence survives only in a journalled result";
    const auto tags = FinderTags::readChecked(clip);
    ASSERT_TRUE(tags);
    EXPECT_EQ(std::ranges::count(*tags, FinderTags::Tag{"Disagree", 3}), 1);
    JournalClipReference::setFolderOverride(std::nullopt);
    ClipMetadataRecovery::folderOverride.reset();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, NativePopComparisonCrashTest,
                         ::testing::Values(insideWindow, resultJournalled, tagAdded));

}  // namespace
}  // namespace native_pop_comparison_crash_tests
}  // namespace burlix
