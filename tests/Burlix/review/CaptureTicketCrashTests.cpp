// A capture ticket's process is killed at four points of a detection's life; the next process
// replays the journal and must end with the newest facts in the day file, the state files and the
// clip's sidecar, each once.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Text.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_ticket_crash_tests {
namespace {

namespace fs = std::filesystem;
using DetectionHistory::CaptureTicket;

// The folders both processes share, passed to the helper as arguments.
struct Folders {
    fs::path journal, clips, detections, state, tagLog;
    std::vector<std::string> arguments() const {
        return {journal.string(), clips.string(), detections.string(), state.string(), tagLog.string()};
    }
    static Folders from(const std::vector<std::string>& arguments) {
        return Folders{arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]};
    }
};

std::mutex folderMutex;

// What both processes install: the clip root, a folder lock, and a tag store that appends each
// add to a log (the real store recognises a repeated intent; here the log shows every attempt).
void install(const Folders& folders) {
    JournalClipReference::setFolderOverride(folders.clips);
    ClipFileLock::folderLock = [](const fs::path&, const std::function<void()>& body) -> std::expected<void, PosixError> {
        std::lock_guard guard(folderMutex);
        body();
        return {};
    };
    CaptureTicket::replayAdd = [log = folders.tagLog](const Uuid& id, const std::string& name, std::int64_t,
                                                      const fs::path& clip) -> std::expected<bool, CaptureTicket::TagAddError> {
        std::ofstream(log, std::ios::app) << id.uuidString() << ' ' << name << ' ' << clip.filename().string() << '\n';
        return true;
    };
}

void registerHandlers(PersistenceJournal& journal, const Folders& folders) {
    journal.registerHandler(DetectionHistory::journalKind, [&journal, folders](const Uuid& id, std::string_view data) {
        return DetectionHistory::applyJournalRecord(id, data, folders.detections, &journal);
    });
    journal.registerHandler(CaptureTicket::actionKind, [&journal, folders](const Uuid& id, std::string_view data) {
        return CaptureTicket::applyJournalAction(id, data, folders.state, &journal);
    });
    journal.registerHandler(CaptureTicket::cardKind, [&journal, folders](const Uuid& id, std::string_view data) {
        return CaptureTicket::applyJournalCard(id, data, folders.state, &journal);
    });
}

fs::path clipPath(const Folders& folders) { return folders.clips / "2026-03-01" / "2026-03-01 12-00-00 horse call 90%.flac"; }

// The doomed process: one detection with an action and a clip, killed after step `point`
// (1 recorded, 2 action begun, 3 clip complete, 4 action result known).
const bool registered = test::HelperProcess::add("ticket-crash", [](const std::vector<std::string>& arguments) {
    const Folders folders = Folders::from(arguments);
    const int point = std::stoi(arguments[5]);
    install(folders);
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);
    registerHandlers(journal, folders);
    auto queue = std::make_shared<SerialQueue>("test.capture-ticket");
    auto ticket = std::make_shared<CaptureTicket>(std::string("Standard"), std::string("standard"), queue, &journal);
    auto stop = [&](int reached) {
        if (reached < point) return;
        (void)journal.checkpointSynchronously();
        test::HelperProcess::signalParentAndWait();
    };

    ticket->disposition(false, std::string("detection processing"));
    DetectionHistory::Record record;
    record.sound = "horse_call";
    record.detectedAt = *text::parseISO8601("2026-03-01T12:00:00Z");
    record.confidence = 0.9f;
    record.power = 35;
    record.model = "standard";
    record.outcome = "acted";
    ticket->record(record);
    stop(1);

    std::promise<bool> begun;
    ticket->beginAction(nullptr, [&begun](bool durable) { begun.set_value(durable); });
    if (!begun.get_future().get()) return 3;
    stop(2);

    const fs::path clip = clipPath(folders);
    fs::create_directories(clip.parent_path() / ".metadata");
    if (!FLACWriter::writeMono(test::clickSamples(4410), 44'100, clip)) return 4;
    const json::Value sidecar = {{"detectionID", ticket->id().uuidString()}, {"sound", "horse_call"},
                                 {"detectedAt", "2026-03-01T12:00:00Z"}, {"detectedAtSeconds", 1772366400.0}};
    test::writeFile(CaptureLayout::metadataURL(clip), sidecar.dump(2));
    JournalClipReference::changed(clip);
    ticket->disposition(true, std::nullopt);
    ticket->complete(CaptureTicket::Clip{clip, CaptureLayout::metadataURL(clip), std::nullopt});
    stop(3);

    ticket->setAction("speech_canceled", CaptureTicket::Tag{"Canceled speech", 1}, std::nullopt);
    stop(4);
    return 5;
});

class CaptureTicketCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CaptureTicketCrashTest, ReplayLeavesTheNewestFactsOnce) {
    const int point = GetParam();
    test::TempDir temp("ticket-crash");
    const Folders folders{temp / "Journal", temp / "Clips", temp / "Detections", temp / "Journal State",
                          temp / "tags.log"};
    fs::create_directories(folders.clips);
    {
        auto arguments = folders.arguments();
        arguments.push_back(std::to_string(point));
        test::HelperProcess helper("ticket-crash", arguments);
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal());
        ASSERT_TRUE(helper.kill());
    }

    install(folders);
    PersistenceJournal journal(folders.journal, PersistenceJournal::sharedMaximumBytes, false);
    registerHandlers(journal, folders);
    journal.replay();
    journal.drain();

    // One day line, whatever was applied before the crash, and its newest version.
    const fs::path day = folders.detections / (DetectionHistory::dayName(*text::parseISO8601("2026-03-01T12:00:00Z")) + ".ndjson");
    const auto lines = test::runTool("jq -c '[.sound, .outcome, has(\"clipReference\")]' " + test::quoted(day));
    ASSERT_EQ(lines.exitCode, 0);
    const bool completed = point >= 3;
    EXPECT_EQ(lines.output, std::string("[\"horse_call\",\"acted\",") + (completed ? "true" : "false") + "]\n");
    // One card state file (a write cut short by the kill may leave its hidden temporary file).
    std::vector<fs::path> cards;
    for (const auto& entry : fs::directory_iterator(folders.state / "Cards")) {
        if (!entry.path().filename().string().starts_with(".")) cards.push_back(entry.path());
    }
    ASSERT_EQ(cards.size(), 1u);

    if (!completed) {
        EXPECT_FALSE(fs::exists(clipPath(folders)));
        EXPECT_GT(journal.status().count, 0) << "the states wait for their clip";
        return;
    }
    const fs::path sidecar = CaptureLayout::metadataURL(clipPath(folders));
    const auto fields = test::runTool("jq -c '[.card.offered, (.card | has(\"reason\")), .detection.outcome, .action.result]' " +
                                      test::quoted(sidecar));
    EXPECT_EQ(fields.output, point == 4 ? "[true,false,\"acted\",\"speech_canceled\"]\n" : "[true,false,\"acted\",\"unknown\"]\n");

    // Every tag add the journal made for the action carries the one intent derived from it.
    std::set<std::string> tagIntents;
    if (fs::exists(folders.tagLog)) {
        std::ifstream log(folders.tagLog);
        for (std::string line; std::getline(log, line);) tagIntents.insert(line.substr(0, 36));
    }
    EXPECT_EQ(tagIntents.size(), point == 4 ? 1u : 0u);
    JournalClipReference::setFolderOverride(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CaptureTicketCrashTest, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace capture_ticket_crash_tests
}  // namespace burlix
