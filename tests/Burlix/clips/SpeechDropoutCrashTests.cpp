// A process logging a speech dropout is killed once its history intent is durable, and once the
// day file and the mark are written but the intent is not yet retired; the next process replays
// the journal and must leave one day-file line and one mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/SpeechDropoutJournal.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace speech_dropout_crash_tests {
namespace {

namespace fs = std::filesystem;
namespace Journal = SpeechDropoutJournal;

enum Point { historyDurable = 1, dayFileWritten = 2 };

struct Folders {
    fs::path journal, clips, directory, state;
    std::vector<std::string> arguments() const {
        return {journal.string(), clips.string(), directory.string(), state.string()};
    }
    static Folders from(const std::vector<std::string>& arguments) {
        return Folders{arguments[0], arguments[1], arguments[2], arguments[3]};
    }
};

FakeClock dropoutClock() { return FakeClock{1000, 1000, *dateFromReferenceSeconds(800'000'000)}; }

fs::path clipOf(const Folders& folders) {
    return folders.clips / ModelUsageDay::dayString(dropoutClock().now()) / "pop-1.flac";
}

// The doomed process: a fired pop's clip is saved, then a dropout around it is logged; no
// handler runs here except, at the later point, the history handler called once by hand.
const bool registered = test::HelperProcess::add("speech-dropout-crash", [](const std::vector<std::string>& arguments) {
    const Folders folders = Folders::from(arguments);
    const int point = std::stoi(arguments[4]);
    JournalClipReference::setFolderOverride(folders.clips);
    test::InstalledClipLocks locks;
    const FakeClock clock = dropoutClock();
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);

    const Uuid detection = Uuid::random();
    const fs::path url = clipOf(folders);
    fs::create_directories(CaptureLayout::metadataURL(url).parent_path());
    test::writeFile(url, "fLaC");
    test::writeFile(CaptureLayout::metadataURL(url), *json::compact(json::Value{{"detectionID", detection.uuidString()}}));
    JournalClipReference::changed(url);

    auto marks = SpeechDropoutMarks::journalled(journal, clock);
    const Uuid event = *marks->note("pop", DropoutMarks::Kind::fired, clock.uptime(), detection);
    marks->saved(event, CaptureLayout::metadataURL(url));
    marks->dropout(RoviroSpeechDropout{}, clock.uptime() - 0.02, clock.uptime() + 0.07, clock.now(), false);
    if (journal.checkpointSynchronously() != 0) return 3;
    if (point == dayFileWritten) {
        const auto history = journal.durablePayloads(Journal::historyKind);
        if (history.size() != 1) return 4;
        if (!Journal::applyHistory(history[0].first, history[0].second, journal, folders.directory, folders.state)) {
            return 5;
        }
    }
    test::HelperProcess::signalParentAndWait();
});

class SpeechDropoutCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(SpeechDropoutCrashTest, TheNextProcessLogsTheDropoutOnceAndMarksItsClip) {
    test::TempDir temp("speech-dropout-crash");
    test::requireUserXattrs(temp.path());
    const Folders folders{temp / "Journal", temp / "Clips", temp / "Speech Dropouts", temp / "Journal State"};
    {
        auto arguments = folders.arguments();
        arguments.push_back(std::to_string(GetParam()));
        test::HelperProcess helper("speech-dropout-crash", arguments);
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal());
        ASSERT_TRUE(helper.kill());
    }

    JournalClipReference::setFolderOverride(folders.clips);
    test::InstalledClipLocks locks;
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);
    Journal::registerJournalHandlers(journal, folders.directory, folders.state);
    journal.markHandlersRegistered();
    journal.replay();
    journal.drain();
    journal.replay();  // the line may have run before the resolution it reads
    journal.drain();

    EXPECT_EQ(journal.status().count, 0);
    const fs::path day = folders.directory / (ModelUsageDay::dayString(dropoutClock().now()) + ".ndjson");
    const auto lines = test::runTool("jq -c '[.events[0].sound, .events[0].hasClip]' " + test::quoted(day.string()));
    EXPECT_EQ(lines.output, "[\"pop\",true]\n") << "one line";
    const auto mark = test::runTool("jq -c '[.speechDropout.gapSeconds != null, (.journalSpeechDropoutID | length)]' " +
                                    test::quoted(CaptureLayout::metadataURL(clipOf(folders)).string()));
    EXPECT_EQ(mark.output, "[true,36]\n");
    JournalClipReference::setFolderOverride(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, SpeechDropoutCrashTest, ::testing::Values(historyDurable, dayFileWritten));

}  // namespace
}  // namespace speech_dropout_crash_tests
}  // namespace burlix
