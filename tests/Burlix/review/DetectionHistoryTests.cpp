#include "Burlix/review/DetectionHistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace detection_history_tests {
namespace {

namespace fs = std::filesystem;
using DetectionHistory::JournalRecord;
using DetectionHistory::Record;

Record popRecord(const std::string& at = "2026-03-01T12:00:00Z") {
    Record record;
    record.detectionID = *Uuid::parse("11111111-2222-3333-4444-555555555555");
    record.sound = "pop";
    record.detectedAt = *text::parseISO8601(at);
    record.confidence = 0.93f;
    record.power = 41.5f;
    record.model = "standard";
    record.outcome = "acted";
    return record;
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string bytes = test::readFile(file);
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(start, bytes.size()) << "the file ends with a line feed";
    return lines;
}

// The file's inode: a rewrite puts a new file in place, an append or an in-place change keeps it.
ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

// The journal record's reduction: only what the allow-list admits is journalled.
TEST(DetectionHistoryRecordTest, JournalRecordsKeepOnlyAdmittedFields) {
    struct Case {
        const char* name;
        std::function<void(Record&)> change;
        bool journalled;
    };
    const std::vector<Case> cases{
        {"admitted", [](Record&) {}, true},
        {"unknown outcome", [](Record& r) { r.outcome = "clicked"; }, false},
        {"private sound", [](Record& r) { r.sound = "/home/me/pop"; }, false},
        {"private model", [](Record& r) { r.model = "my secret model.json"; }, false},
    };
    for (const Case& c : cases) {
        Record record = popRecord();
        c.change(record);
        EXPECT_EQ(DetectionHistory::journalRecord(record, false).has_value(), c.journalled) << c.name;
    }

    Record record = popRecord();
    record.reason = "typing";
    record.modelName = "/Users/me/model";
    record.blockerAges = std::map<std::string, double>{{"hiss", 1.5}, {"Bad Key", 2}};
    record.clipPath = "/not/a/clip.flac";
    auto journal = DetectionHistory::journalRecord(record, true);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->reasonCode, 1);
    EXPECT_FALSE(journal->record.reason);
    EXPECT_FALSE(journal->record.modelName);
    EXPECT_EQ(journal->record.blockerAges, (std::map<std::string, double>{{"hiss", 1.5}}));
    EXPECT_FALSE(journal->record.clipPath);
    EXPECT_FALSE(journal->clip);
    EXPECT_TRUE(journal->awaitingCapture);

    record.reason = "Typing";  // not in the table: no code, and so no reason in the day file
    EXPECT_FALSE(DetectionHistory::journalRecord(record, false)->reasonCode);

    // The payload round-trips, dates as seconds since 2001.
    auto decoded = JournalRecord::fromJSON(journal->toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->record.detectedAt, record.detectedAt);
    EXPECT_EQ(decoded->toJSON(), journal->toJSON());
    EXPECT_EQ(journal->toJSON()["record"]["detectedAt"], referenceDateSeconds(record.detectedAt));
}

class DetectionHistoryTest : public test::ReviewTest {
protected:
    // Journals `record` and lets the journal apply it.
    void journalAndSettle(const Record& record, bool awaitingCapture = false) {
        DetectionHistory::recordPendingCapture(record, awaitingCapture, journal.get());
        settle();
    }
    fs::path dayFile(const Record& record) const {
        return detections / (DetectionHistory::dayName(record.detectedAt) + ".ndjson");
    }
    // Applies a payload directly, as the journal's handler would.
    bool apply(const Uuid& intent, const JournalRecord& payload) {
        return DetectionHistory::applyJournalRecord(intent, payload.toJSON().dump(), detections, journal.get());
    }
};

TEST_F(DetectionHistoryTest, FirstRecordCreatesTheDayFileWithOneSortedLine) {
    registerHandlers();
    Record record = popRecord();
    record.reason = "speech";
    record.clipPath = "/tmp/anything.flac";
    record.latencySeconds = 0.012;
    journalAndSettle(record);

    const fs::path file = dayFile(record);
    const auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(jq(file, "keys"),
              R"(["confidence","detectedAt","detectedAtSeconds","detectionID","journalIntentID","journalVersion","latencySeconds","model","outcome","power","reason","sound"])");
    EXPECT_EQ(jq(file, ".detectedAt"), R"("2026-03-01T12:00:00Z")");
    EXPECT_EQ(jq(file, ".detectionID"), R"("11111111-2222-3333-4444-555555555555")");
    EXPECT_EQ(jq(file, ".reason"), R"("speech")");
    EXPECT_EQ(jq(file, ".journalVersion == .detectedAtSeconds"), "true");  // both the fake clock's noon
    EXPECT_EQ(journal->status().count, 0);  // applied: no clip was expected
}

// Versions decide; equal or identical data only makes the file durable.
TEST_F(DetectionHistoryTest, NewerVersionsReplaceTheLineAndOlderOnesLeaveTheFile) {
    const Record record = popRecord();
    auto first = DetectionHistory::journalRecord(record, false);
    ASSERT_TRUE(first);
    const Uuid intent = Uuid::random();
    ASSERT_TRUE(apply(intent, *first));
    const std::string once = test::readFile(dayFile(record));
    ASSERT_TRUE(apply(intent, *first));
    EXPECT_EQ(test::readFile(dayFile(record)), once) << "replaying an applied intent changes no byte";

    struct Case {
        const char* name;
        double version;
        bool replaces;
    };
    JournalRecord newer = *first;
    for (const Case& c : {Case{"older", first->version - 10, false}, Case{"equal", first->version, true},
                          Case{"newer", first->version + 10, true}}) {
        JournalRecord payload = *first;
        payload.version = c.version;
        payload.record.outcome = c.name == std::string("newer") ? "late" : "blocked";
        const std::string before = test::readFile(dayFile(record));
        EXPECT_TRUE(apply(Uuid::random(), payload)) << c.name;
        const auto lines = linesOf(dayFile(record));
        ASSERT_EQ(lines.size(), 1u) << c.name;
        if (c.replaces) {
            EXPECT_NE(lines[0].find(payload.record.outcome), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(test::readFile(dayFile(record)), before) << c.name;
        }
    }
}

// Existing lines: others keep their bytes and order, duplicates of the detection collapse into the
// first, blank lines go, and a line that is not an object is set aside instead of blocking the day.
TEST_F(DetectionHistoryTest, MergingRewritesOnlyWhatItMust) {
    const Record record = popRecord();
    fs::create_directories(detections);
    const std::string other = R"({"detectionID":"AAAAAAAA-0000-0000-0000-000000000000","sound":"hiss", "odd" : 1})";
    const std::string mine = R"({"detectionID":"11111111-2222-3333-4444-555555555555","journalVersion":1})";
    const std::string damaged = R"([1,2,3])";
    test::writeFile(dayFile(record), other + "\n\n" + mine + "\n" + damaged + "\n" + mine + "\n{broken\n");

    Log::Capture log;
    auto payload = DetectionHistory::journalRecord(record, false);
    ASSERT_TRUE(apply(Uuid::random(), *payload));
    const auto lines = linesOf(dayFile(record));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], other);
    EXPECT_NE(lines[1].find("\"outcome\":\"acted\""), std::string::npos);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(detections)) {
        if (entry.path().filename().string().starts_with(dayFile(record).filename().string() + ".damaged-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), damaged + "\n{broken\n");
    const auto logged = log.lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("detection-history-damaged-lines") != std::string::npos; }),
              1);
}

// A day file this process wrote is not parsed whole again for the next record; what it skips must
// never matter: a line that names the detection only through escapes is still found, and a file
// another program changed since is checked whole again, its damaged lines set aside.
TEST_F(DetectionHistoryTest, ADayFileWrittenHereIsTrustedOnlyWhileNoOneElseChangedIt) {
    const Record first = popRecord();
    fs::create_directories(detections);
    // Another program's line for a second detection, its identifier spelled with an escape.
    const std::string escaped = R"({"detectionID":"\u0041AAAAAAA-0000-0000-0000-000000000000","journalVersion":1})";
    test::writeFile(dayFile(first), escaped + "\n");
    ASSERT_TRUE(apply(Uuid::random(), *DetectionHistory::journalRecord(first, false)));
    ASSERT_EQ(linesOf(dayFile(first)).size(), 2u);

    Record second = popRecord();
    second.detectionID = *Uuid::parse("AAAAAAAA-0000-0000-0000-000000000000");
    second.outcome = "late";
    ASSERT_TRUE(apply(Uuid::random(), *DetectionHistory::journalRecord(second, false)));
    auto lines = linesOf(dayFile(first));
    ASSERT_EQ(lines.size(), 2u) << "the escaped line is the detection's and is replaced, not duplicated";
    EXPECT_NE(lines[0].find("\"outcome\":\"late\""), std::string::npos);

    // Another program appends a damaged line: the next record looks at the whole file again.
    std::ofstream(dayFile(first), std::ios::app) << "{broken\n";
    Record third = popRecord();
    third.detectionID = *Uuid::parse("BBBBBBBB-0000-0000-0000-000000000000");
    ASSERT_TRUE(apply(Uuid::random(), *DetectionHistory::journalRecord(third, false)));
    lines = linesOf(dayFile(first));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(std::ranges::count(lines, std::string("{broken")), 0) << "the damaged line is set aside";
}

// A busy day costs each record a line, not the whole file: a new detection's line is appended and
// the second journalling of the day's last detection replaces it in place, while the file keeps
// one line per detection, the newest by version. Only a line further up makes a rewrite.
TEST_F(DetectionHistoryTest, RecordsAreAppendedAndTheLastLineReplacedInPlace) {
    enum class Write { created, appended, replacedInPlace, rewritten, unchanged };
    struct Step {
        const char* id;
        double version;  // seconds after the first record
        const char* outcome;
        Write write;
        std::vector<std::string> outcomes;  // the day's lines afterwards, in order
    };
    const char* a = "AAAAAAAA-0000-0000-0000-000000000000";
    const char* b = "BBBBBBBB-0000-0000-0000-000000000000";
    const char* c = "CCCCCCCC-0000-0000-0000-000000000000";
    const std::vector<Step> steps{
        {a, 0, "acted", Write::created, {"acted"}},
        {b, 1, "blocked", Write::appended, {"acted", "blocked"}},
        {b, 2, "late", Write::replacedInPlace, {"acted", "late"}},
        {b, 1.5, "failed", Write::unchanged, {"acted", "late"}},  // older never overwrites newer
        {b, 2, "late", Write::unchanged, {"acted", "late"}},      // the same intent again
        {a, 3, "reported", Write::rewritten, {"reported", "late"}},
        {c, 4, "paused", Write::appended, {"reported", "late", "paused"}},
        {c, 5, "ignored", Write::replacedInPlace, {"reported", "late", "ignored"}},
    };
    const JournalRecord base = *DetectionHistory::journalRecord(popRecord(), false);
    const fs::path file = dayFile(popRecord());
    std::map<std::string, Uuid> intents;  // one intent per detection and version
    for (const Step& step : steps) {
        JournalRecord payload = base;
        payload.record.detectionID = Uuid::parse(step.id);
        payload.record.outcome = step.outcome;
        payload.version = base.version + step.version;
        const std::string key = std::string(step.id) + std::to_string(step.version);
        const Uuid intent = intents.try_emplace(key, Uuid::random()).first->second;
        const std::string before = fs::exists(file) ? test::readFile(file) : "";
        const auto inodeBefore = fs::exists(file) ? inodeOf(file) : 0;
        const std::string label = std::string(step.id).substr(0, 1) + " " + step.outcome;

        ASSERT_TRUE(apply(intent, payload)) << label;
        const std::string after = test::readFile(file);
        const auto lines = linesOf(file);
        ASSERT_EQ(lines.size(), step.outcomes.size()) << label;
        for (std::size_t index = 0; index < lines.size(); ++index) {
            EXPECT_NE(lines[index].find("\"outcome\":\"" + step.outcomes[index] + "\""), std::string::npos) << label;
        }
        switch (step.write) {
            case Write::created: break;
            case Write::appended:
                EXPECT_EQ(inodeOf(file), inodeBefore) << label;
                EXPECT_TRUE(after.starts_with(before)) << label;
                break;
            case Write::replacedInPlace:
                EXPECT_EQ(inodeOf(file), inodeBefore) << label;
                EXPECT_TRUE(before.starts_with(after.substr(0, after.rfind('\n', after.size() - 2) + 1))) << label;
                break;
            case Write::rewritten: break;
            case Write::unchanged: EXPECT_EQ(after, before) << label; break;
        }
    }
}

// What the process keeps of a busy day file stays at its newest detections, however long the day:
// new detections are still appended without reading the file, and a record of a detection the
// index forgot, or of one detected before those, still finds the day's lines and never doubles one.
// Detections are timed within their second, as real ones are, while their lines keep whole
// seconds: the newest forgotten one, once the index was read back from the file, used to be
// appended a second time.
TEST_F(DetectionHistoryTest, ADayFilesIndexKeepsItsNewestDetectionsOnly) {
    const JournalRecord base = *DetectionHistory::journalRecord(popRecord(), false);
    const fs::path file = dayFile(base.record);
    const std::size_t kept = DetectionHistory::indexedLinesPerDayFile;
    const std::size_t detections = kept + 100;
    const auto payloadOf = [&](std::size_t detection, const Uuid& id, double version, const char* outcome) {
        JournalRecord payload = base;
        payload.record.detectionID = id;
        payload.record.detectedAt = base.record.detectedAt + std::chrono::milliseconds(4000 * detection + 250);
        payload.record.outcome = outcome;
        payload.version = base.version + version;
        return payload;
    };
    std::vector<Uuid> ids;
    ino_t inodeBefore = 0;
    for (std::size_t detection = 0; detection < detections; ++detection) {
        if (detection == detections - 50) inodeBefore = inodeOf(file);
        ids.push_back(Uuid::random());
        ASSERT_TRUE(apply(Uuid::random(), payloadOf(detection, ids.back(), double(detection), "acted"))) << detection;
        ASSERT_LE(DetectionHistory::indexedLines(file), kept) << detection;
    }
    EXPECT_EQ(DetectionHistory::indexedLines(file), kept);
    EXPECT_EQ(inodeOf(file), inodeBefore) << "new detections past the bound are appended, the file never rewritten";
    ASSERT_EQ(linesOf(file).size(), detections);

    struct Case {
        const char* name;
        std::size_t detection;  // its time: 4 s a detection after the first
        bool known;             // a detection of the day's, else a new one
        std::size_t lines;      // the day's lines afterwards
        std::size_t at;         // where its line is then
    };
    const std::vector<Case> cases{
        {"the first detection, forgotten (the file is read back)", 0, true, detections, 0},
        {"the newest forgotten", detections - kept - 1, true, detections, detections - kept - 1},
        {"a forgotten one in the middle", 50, true, detections, 50},
        {"the newest, still indexed", detections - 1, true, detections, detections - 1},
        {"a new one detected among the forgotten", 20, false, detections + 1, detections},
    };
    double version = double(detections);
    for (const Case& c : cases) {
        const Uuid id = c.known ? ids[c.detection] : Uuid::random();
        ASSERT_TRUE(apply(Uuid::random(), payloadOf(c.detection, id, ++version, "reported"))) << c.name;
        const auto lines = linesOf(file);
        ASSERT_EQ(lines.size(), c.lines) << c.name;
        EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& line) { return line.find(id.uuidString()) != std::string::npos; }), 1)
            << c.name;
        EXPECT_NE(lines[c.at].find(id.uuidString()), std::string::npos) << c.name;
        EXPECT_NE(lines[c.at].find("\"outcome\":\"reported\""), std::string::npos) << c.name;
        EXPECT_LE(DetectionHistory::indexedLines(file), kept) << c.name;
    }
}

// A late-evening detection belongs to the local day, whatever the day is in UTC.
TEST_F(DetectionHistoryTest, DayFilesAreNamedByTheLocalDay) {
    struct Case {
        const char* zone;
        const char* at;
        const char* day;
    };
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    for (const Case& c : {Case{"America/Los_Angeles", "2026-03-01T07:30:00Z", "2026-02-28"},
                          Case{"Asia/Tokyo", "2026-02-28T16:30:00Z", "2026-03-01"},
                          Case{"UTC", "2026-02-28T23:59:59Z", "2026-02-28"}}) {
        ::setenv("TZ", c.zone, 1);
        const Record record = popRecord(c.at);
        ASSERT_TRUE(apply(Uuid::random(), *DetectionHistory::journalRecord(record, false))) << c.zone;
        EXPECT_TRUE(fs::exists(detections / (std::string(c.day) + ".ndjson"))) << c.zone;
        fs::remove_all(detections);
    }
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

TEST_F(DetectionHistoryTest, PayloadsThatCanNeverApplyAreSetAside) {
    registerHandlers();
    JournalRecord payload = *DetectionHistory::journalRecord(popRecord(), false);
    json::Value badCode = payload.toJSON();
    badCode["reasonCode"] = 42;  // out of the table: applied, without a reason
    json::Value noVersion = payload.toJSON();
    noVersion.erase("version");
    json::Value wrongType = payload.toJSON();
    wrongType["record"]["confidence"] = "high";
    for (const std::string& bad : {std::string("not json"), noVersion.dump(), wrongType.dump()}) {
        journal->submit(DetectionHistory::journalKind, bad);
    }
    journal->submit(DetectionHistory::journalKind, badCode.dump());
    settle();
    EXPECT_EQ(journal->status().rejected, 3);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(jq(detections / "2026-03-01.ndjson", "has(\"reason\")"), "false");
}

// The capture road: the line is written while the clip is awaited (and the intent waits), then the
// completed record with the clip reference replaces it and writes the clip's "detection"; the
// earlier intent, retried, finds the newer line and succeeds without rewriting.
TEST_F(DetectionHistoryTest, AwaitedClipsLandInTheSidecarOnceKnown) {
    const Record record = popRecord();
    json::Value sidecar = {{"detectionID", record.detectionID->uuidString()},
                           {"detectedAt", "2026-03-01T12:00:00Z"},
                           {"detectedAtSeconds", unixSeconds(record.detectedAt)},
                           {"sound", "pop"}};
    auto awaiting = DetectionHistory::journalRecord(record, true);
    const Uuid early = Uuid::random();
    EXPECT_FALSE(apply(early, *awaiting)) << "no clip yet";
    EXPECT_EQ(linesOf(dayFile(record)).size(), 1u);

    const fs::path clip = writeClip("2026-03-01", "2026-03-01 12-00-00 pop 93%", sidecar);
    clock->advance(1);
    Record completed = record;
    completed.clipPath = clip.string();
    completed.reason = "no action";
    completed.mouseIdleSeconds = 3.5;
    auto final = DetectionHistory::journalRecord(completed, false);
    ASSERT_TRUE(final && final->clip);
    const Uuid late = Uuid::random();
    EXPECT_TRUE(apply(late, *final));
    const std::string afterFinal = test::readFile(dayFile(record));
    EXPECT_EQ(jq(dayFile(record), ".clipReference.day"), R"("2026-03-01")");
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), ".detection | [.id, .outcome, .reason, .mouseIdleSeconds, .journalIntentID]"),
              "[\"" + record.detectionID->uuidString() + "\",\"acted\",\"no action\",3.5,\"" + late.uuidString() + "\"]");

    EXPECT_TRUE(apply(early, *awaiting));
    EXPECT_EQ(test::readFile(dayFile(record)), afterFinal);
    EXPECT_EQ(jq(CaptureLayout::metadataURL(clip), ".detection.journalIntentID"), "\"" + late.uuidString() + "\"");

    // A completed record whose clip reference does not resolve, and whose detection no clip names,
    // waits for its clip.
    JournalRecord lost = *final;
    lost.record.detectionID = Uuid::random();
    lost.clip->pathID = std::string(64, 'a');
    EXPECT_FALSE(apply(Uuid::random(), lost));
}

}  // namespace
}  // namespace detection_history_tests
}  // namespace burlix
