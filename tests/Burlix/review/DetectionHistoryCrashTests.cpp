// A process is killed while it changes a day file of the detection history in place: in the middle
// of appending a new detection's line, after cutting off the last line to replace it, and in the
// middle of writing the replacement. Until the next process replays the journal the readers still
// find every whole line; after it the day holds each detection once, the newest version, and the
// torn piece lies aside.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/RoviroPopHistory.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/DetectionHistory.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace detection_history_crash_tests {
namespace {

namespace fs = std::filesystem;
using DetectionHistory::Record;

constexpr const char* kFirst = "AAAAAAAA-0000-0000-0000-000000000000";
constexpr const char* kSecond = "BBBBBBBB-0000-0000-0000-000000000000";
constexpr const char* kThird = "CCCCCCCC-0000-0000-0000-000000000000";
constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

Record pop(const char* id, double at, const char* outcome) {
    Record record;
    record.detectionID = Uuid::parse(id);
    record.sound = "pop";
    record.detectedAt = *dateFromUnixSeconds(at);
    record.detectedAtSeconds = at;
    record.confidence = 0.9f;
    record.power = 40;
    record.model = "standard";
    record.outcome = outcome;
    return record;
}

fs::path dayFile(const fs::path& detections) {
    return detections / (DetectionHistory::dayName(*dateFromUnixSeconds(kNoon)) + ".ndjson");
}

void registerHandler(PersistenceJournal& journal, const fs::path& detections) {
    journal.registerHandler(DetectionHistory::journalKind, [&journal, detections](const Uuid& id, std::string_view data) {
        return DetectionHistory::applyJournalRecord(id, data, detections, &journal);
    });
}

// Where the doomed process stops, and what it was writing then.
enum class KillPoint { tornNewLine, lastLineCut, tornReplacement };

// The doomed process: two detections applied, then a third record whose change of the day file is
// cut short (`arguments`: journal folder, detections folder, kill point).
const bool registered = test::HelperProcess::add("detection-history-crash", [](const std::vector<std::string>& arguments) {
    const fs::path journalFolder = arguments[0];
    const fs::path detections = arguments[1];
    const auto point = static_cast<KillPoint>(std::stoi(arguments[2]));
    FakeClock clock(1000, 1000, *dateFromUnixSeconds(kNoon));
    DetectionHistory::setClock(&clock);
    PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
    registerHandler(journal, detections);
    DetectionHistory::recordPendingCapture(pop(kFirst, kNoon, "acted"), false, &journal);
    journal.drain();
    clock.advance(1);
    DetectionHistory::recordPendingCapture(pop(kSecond, kNoon + 1, "blocked"), false, &journal);
    journal.drain();
    clock.advance(1);

    // A day line's write stops half-way, or the cut of the last line is the last thing done.
    SystemCallOverride override([point](SystemCalls& calls) {
        calls.write = [point, real = calls.write](int fd, const void* buffer, size_t count) -> ssize_t {
            const std::string_view data(static_cast<const char*>(buffer), count);
            if (point != KillPoint::lastLineCut && data.find("\"journalIntentID\"") != std::string_view::npos) {
                (void)real(fd, buffer, count / 2);
                (void)::fdatasync(fd);
                test::HelperProcess::signalParentAndWait();
            }
            return real(fd, buffer, count);
        };
        calls.ftruncate = [point, real = calls.ftruncate](int fd, off_t length) {
            const int result = real(fd, length);
            if (point == KillPoint::lastLineCut) {
                (void)::fdatasync(fd);
                test::HelperProcess::signalParentAndWait();
            }
            return result;
        };
    });
    const Record last = point == KillPoint::tornNewLine ? pop(kThird, kNoon + 2, "paused") : pop(kSecond, kNoon + 1, "late");
    DetectionHistory::recordPendingCapture(last, false, &journal);
    journal.drain();
    return 1;  // never reached: the write is cut short
});

class DetectionHistoryCrashTest : public ::testing::TestWithParam<KillPoint> {};

TEST_P(DetectionHistoryCrashTest, ReplayLeavesEachDetectionOnceAndTheTornPieceAside) {
    const KillPoint point = GetParam();
    test::TempDir temp("detection-history-crash");
    const fs::path journalFolder = temp / "Journal";
    const fs::path detections = temp / "Detections";
    {
        test::HelperProcess helper("detection-history-crash",
                                   {journalFolder.string(), detections.string(), std::to_string(static_cast<int>(point))});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal());
        ASSERT_TRUE(helper.kill());
    }
    const fs::path day = dayFile(detections);
    const std::string torn = test::readFile(day);
    ASSERT_EQ(torn.ends_with('\n'), point == KillPoint::lastLineCut) << torn;

    // Meanwhile the readers take the whole lines and pass over the torn one.
    RoviroPopHistory history(detections);
    EXPECT_TRUE(history.pop(kNoon)) << "the first detection's line is whole";
    EXPECT_EQ(history.pop(kNoon + 1).has_value(), point == KillPoint::tornNewLine) << "the second one's was cut off";

    FakeClock clock(1000, 1000, *dateFromUnixSeconds(kNoon + 10));
    DetectionHistory::setClock(&clock);
    {
        PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
        registerHandler(journal, detections);
        journal.replay();
        journal.drain();
        EXPECT_EQ(journal.status().count, 0);
    }
    DetectionHistory::setClock(nullptr);

    // One line per detection, the newest version of each, every line whole.
    const std::string bytes = test::readFile(day);
    ASSERT_TRUE(bytes.ends_with('\n'));
    std::vector<std::string> seen;
    for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = json::parse(std::string_view(bytes).substr(start, end - start));
        ASSERT_TRUE(line) << bytes;
        seen.push_back((*line)["detectionID"].get<std::string>().substr(0, 1) + " " + (*line)["outcome"].get<std::string>());
    }
    const std::vector<std::string> expected = point == KillPoint::tornNewLine
                                                  ? std::vector<std::string>{"A acted", "B blocked", "C paused"}
                                                  : std::vector<std::string>{"A acted", "B late"};
    EXPECT_EQ(seen, expected);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(detections)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) aside.push_back(entry.path());
    }
    EXPECT_EQ(aside.size(), point == KillPoint::lastLineCut ? 0u : 1u) << "the torn piece is kept aside, not lost";
}

// What a reader meets in a day file while a torn last line waits for the next replay: the whole
// lines count, the torn one does not, wherever it was cut.
TEST(DetectionHistoryReaders, PassOverATornLastLine) {
    struct Case {
        const char* name;
        std::size_t cut;  // bytes of the last line written
    };
    const std::string whole =
        std::string(R"({"sound":"pop","detectedAtSeconds":1772366401,"confidence":0.9,"note":"caf)") + "\xC3\xA9\"}";
    const std::size_t insideCharacter = whole.find('\xC3') + 1;
    for (const Case& c : {Case{"after a few bytes", 9}, Case{"inside a character", insideCharacter},
                          Case{"before its line feed only", whole.size()}}) {
        test::TempDir temp("detection-history-torn");
        const fs::path detections = temp / "Detections";
        fs::create_directories(detections);
        const std::string first = R"({"sound":"pop","detectedAtSeconds":1772366400,"confidence":0.9})";
        test::writeFile(dayFile(detections), first + "\n" + whole.substr(0, c.cut));
        RoviroPopHistory history(detections);
        EXPECT_TRUE(history.pop(kNoon)) << c.name;
        EXPECT_EQ(history.pop(kNoon + 1).has_value(), c.cut == whole.size()) << c.name;
    }
}

std::string killPointName(const ::testing::TestParamInfo<KillPoint>& param) {
    switch (param.param) {
        case KillPoint::tornNewLine: return "TornNewLine";
        case KillPoint::lastLineCut: return "LastLineCut";
        case KillPoint::tornReplacement: return "TornReplacement";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, DetectionHistoryCrashTest,
                         ::testing::Values(KillPoint::tornNewLine, KillPoint::lastLineCut, KillPoint::tornReplacement),
                         killPointName);

}  // namespace
}  // namespace detection_history_crash_tests
}  // namespace burlix
