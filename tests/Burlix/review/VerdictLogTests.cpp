// The verdict log: one line per verdict or skip, written once per journal intent, read back as
// the latest verdict per detection; damaged lines set aside instead of blocking the log.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace verdict_log_tests {
namespace {

namespace fs = std::filesystem;

class VerdictLogTest : public test::ReviewStackTest {
protected:
    VerdictRecord record(const std::string& detectedAt, std::optional<DetectionVerdict> given,
                         const std::string& verdictAt = "2026-03-01T12:00:00Z") {
        VerdictRecord made;
        made.sound = "cluck";
        made.detectedAt = at(detectedAt);
        made.model = "standard";
        made.given = given;
        made.at = at(verdictAt);
        return made;
    }
    static std::string line(const VerdictRecord& record) {
        return *json::compact(record.toJSON(VerdictRecord::Times::iso)) + "\n";
    }
    // Journals the record durably and waits for the journal's answer and the handler.
    bool appendDurably(const VerdictRecord& record) {
        std::promise<bool> answered;
        VerdictLog::appendDurably(record, [&answered](bool durable) { answered.set_value(durable); }, journal.get());
        const bool durable = answered.get_future().get();
        settle();
        return durable;
    }
    fs::path file = VerdictLog::url();
};

TEST_F(VerdictLogTest, FirstWriteCreatesTheFileWithOneISOLineAndNoClipPath) {
    EXPECT_TRUE(VerdictLog::recent(10).empty());
    EXPECT_TRUE(VerdictLog::recentChecked(10).value().empty());
    VerdictRecord verdict = record("2026-03-01T10:15:30Z", DetectionVerdict::falsePositive);
    verdict.clipReference = JournalClipReference{"2026-03-01", std::string(64, 'a')};
    verdict.journalID = Uuid::random();
    ASSERT_TRUE(VerdictLog::appendSynchronously(verdict));
    EXPECT_EQ(jq(file, "[.detectedAt, .at, .given, has(\"clipPath\"), .clipReference.day]"),
              R"(["2026-03-01T10:15:30Z","2026-03-01T12:00:00Z","false_positive",false,"2026-03-01"])");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VerdictLogTest, TornLastLineIsCutByTheNextWriteAndReadAsThePartSays) {
    struct Case {
        std::string tail;
        bool tailDecodes;
    };
    const std::string complete = line(record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive));
    const std::string whole = line(record("2026-03-01T10:00:01Z", DetectionVerdict::unsure));
    for (const Case& c : {Case{whole.substr(0, whole.size() - 1), true}, Case{whole.substr(0, 20), false}}) {
        SCOPED_TRACE(c.tail);
        put(file, complete + c.tail);
        EXPECT_EQ(VerdictLog::recent(10).size(), c.tailDecodes ? 2u : 1u);
        EXPECT_EQ(VerdictLog::recentChecked(10).has_value(), c.tailDecodes);
        ASSERT_TRUE(VerdictLog::appendSynchronously(record("2026-03-01T10:00:02Z", DetectionVerdict::falsePositive)));
        // The torn line went, even when it was complete JSON.
        EXPECT_EQ(jq(file, "[.detectedAt]"), R"(["2026-03-01T10:00:00Z"])" "\n" R"(["2026-03-01T10:00:02Z"])");
    }
}

TEST_F(VerdictLogTest, DamagedCompleteLineIsCopiedAsideAndDroppedOnceInsteadOfBlockingEveryWrite) {
    const std::string first = line(record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive));
    const std::string last = line(record("2026-03-01T10:00:02Z", DetectionVerdict::unsure));
    const std::string damaged = first + "{\"sound\":\"cluck\",\"given\":\"maybe\"}\n" + last;
    put(file, damaged);
    EXPECT_EQ(VerdictLog::recent(10).size(), 2u);

    Log::Capture capture;
    ASSERT_TRUE(VerdictLog::appendSynchronously(record("2026-03-01T10:00:03Z", DetectionVerdict::falsePositive)));
    EXPECT_EQ(test::readFile(file), first + last + line(record("2026-03-01T10:00:03Z", DetectionVerdict::falsePositive)));
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with("verdicts.jsonl.damaged-")) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::readFile(copies[0]), damaged);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(VerdictLog::recentChecked(10).value().size(), 3u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(VerdictLogTest, TheSameIntentAppliedTwiceWritesOneLineAndAnnouncesOnce) {
    int announced = 0;
    const std::uint64_t token = VerdictLog::observeChanged([&announced] { ++announced; });
    const Uuid intent = Uuid::random();
    const std::string payload = *VerdictLog::payload(record("2026-03-01T10:00:00Z", std::nullopt));
    EXPECT_TRUE(VerdictLog::applyJournalRecord(intent, payload, journal.get()));
    EXPECT_TRUE(VerdictLog::applyJournalRecord(intent, payload, journal.get()));
    executor->runUntilIdle();
    VerdictLog::removeObserver(token);
    EXPECT_EQ(jq(file, "[.journalID, has(\"given\")]"), "[\"" + intent.uuidString() + "\",false]");
    EXPECT_EQ(announced, 1);
}

TEST_F(VerdictLogTest, ReadersKeepTheLatestVerdictPerDetectionNewestDetectionFirst) {
    VerdictRecord identified = record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive, "2026-03-01T10:00:00Z");
    identified.detectionID = Uuid::random();
    VerdictRecord changed = identified;
    changed.given = DetectionVerdict::falsePositive;
    changed.at = at("2026-03-01T10:00:05Z");
    VerdictRecord sameSecond = changed;
    sameSecond.given = DetectionVerdict::unsure;  // equal `at`: the later line wins
    // Without identifier or clip: sound and detection time make the identity.
    VerdictRecord legacyA = record("2026-03-01T09:00:00Z", DetectionVerdict::truePositive);
    VerdictRecord legacyB = record("2026-03-01T09:00:00Z", DetectionVerdict::falseDouble);
    put(file, line(legacyA) + line(changed) + line(identified) + line(sameSecond) + line(legacyB));

    struct Case {
        std::size_t limit;
        std::vector<std::optional<DetectionVerdict>> given;
    };
    for (const Case& c : {Case{0, {}}, Case{1, {DetectionVerdict::unsure}},
                          Case{500, {DetectionVerdict::unsure, DetectionVerdict::falseDouble}}}) {
        SCOPED_TRACE(c.limit);
        for (const auto& records : {VerdictLog::recent(c.limit), VerdictLog::recentChecked(c.limit).value()}) {
            std::vector<std::optional<DetectionVerdict>> given;
            for (const VerdictRecord& each : records) given.push_back(each.given);
            EXPECT_EQ(given, c.given);
        }
    }
    EXPECT_EQ(legacyA.id(), "cluck@1772355600.0#");
    EXPECT_EQ(identified.intentKey(), identified.detectionID->uuidString() + "##true_positive");
    EXPECT_TRUE(record("2026-03-01T09:00:00Z", std::nullopt).intentKey().ends_with("##skip"));
}

TEST_F(VerdictLogTest, PrivateModelNamesArePublicInTheLogAndRefusedByTheJournal) {
    VerdictRecord verdict = record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive);
    verdict.model = "Ada's Kitchen Model";
    ASSERT_FALSE(CaptureNameAdmission::model(*verdict.model));
    ASSERT_TRUE(VerdictLog::appendSynchronously(verdict));
    EXPECT_EQ(jq(file, ".model"), "\"" + CaptureNameAdmission::modelOutput(*verdict.model) + "\"");
    EXPECT_FALSE(VerdictLog::payload(verdict));
    EXPECT_FALSE(appendDurably(verdict));
    EXPECT_TRUE(journal->pendingPayloads(VerdictLog::journalKind).empty());
}

TEST_F(VerdictLogTest, ClipPathOutsideTheClipFolderIsRefusedOnBothRoads) {
    VerdictRecord verdict = record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive);
    verdict.clipPath = (temp.path() / "elsewhere.flac").string();
    auto written = VerdictLog::appendSynchronously(verdict);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().posix, PosixError{EINVAL});
    EXPECT_FALSE(appendDurably(verdict));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(VerdictLogTest, DurableSkipIsWrittenByTheHandlerWithItsIntent) {
    EXPECT_TRUE(appendDurably(record("2026-03-01T10:00:00Z", std::nullopt)));
    EXPECT_EQ(jq(file, "[has(\"given\"), has(\"journalID\"), .sound]"), R"([false,true,"cluck"])");
    EXPECT_TRUE(journal->pendingPayloads(VerdictLog::journalKind).empty());
}

TEST_F(VerdictLogTest, ALogChangedOtherThanByAppendingIsReadAfresh) {
    const std::string first = line(record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive));
    const std::string second = line(record("2026-03-01T10:00:01Z", DetectionVerdict::unsure));
    put(file, first);
    EXPECT_EQ(VerdictLog::recent(10).size(), 1u);
    put(file, first + second);  // appended: only the new line is new
    EXPECT_EQ(VerdictLog::recent(10).size(), 2u);
    const std::string replaced = line(record("2026-03-01T10:00:00Z", DetectionVerdict::falsePositive));
    put(file, replaced + second);  // another first line
    const auto records = VerdictLog::recentChecked(10).value();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].given, DetectionVerdict::falsePositive);
}

TEST_F(VerdictLogTest, InvalidUTF8DamagesOnlyItsOwnLineForTheLenientReader) {
    const std::string first = line(record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive));
    const std::string last = line(record("2026-03-01T10:00:02Z", DetectionVerdict::unsure));
    // A bad byte inside a string of an otherwise sound line, one outside any string, a bare
    // continuation byte, and a torn tail with a cut sequence.
    std::string inString = line(record("2026-03-01T10:00:01Z", DetectionVerdict::falsePositive));
    inString.replace(inString.find("cluck"), 5, "cl\xffuck");
    const struct {
        const char* name;
        std::string contents;
        std::size_t kept;
    } cases[] = {
        {"in a string", first + inString + last, 2},
        {"outside strings", first + "\xff\xfe\n" + last, 2},
        {"a lone continuation byte", "\x80" + first + last, 1},
        {"a torn tail", first + last + "{\"sound\":\"cl\xc3", 2},
        {"only bad lines", "\xff\n\xc0\xaf\n", 0},
    };
    for (const auto& tried : cases) {
        put(file, tried.contents);
        const std::vector<VerdictRecord> records = VerdictLog::recent(10);
        EXPECT_EQ(records.size(), tried.kept) << tried.name;
        for (const VerdictRecord& kept : records) EXPECT_EQ(kept.sound, "cluck") << tried.name;
    }

    // The next write sets such a line aside like any damaged line, with its one log line.
    put(file, first + inString + last);
    Log::Capture capture;
    const VerdictRecord next = record("2026-03-01T10:00:03Z", DetectionVerdict::falsePositive);
    ASSERT_TRUE(VerdictLog::appendSynchronously(next));
    EXPECT_EQ(test::readFile(file), first + last + line(next));
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(VerdictLogTest, LinkedLogFileIsReadLenientlyButNeverWritten) {
    const fs::path target = temp.path() / "real.jsonl";
    put(target, line(record("2026-03-01T10:00:00Z", DetectionVerdict::truePositive)));
    fs::create_directories(file.parent_path());
    fs::create_symlink(target, file);
    EXPECT_EQ(VerdictLog::recent(10).size(), 1u);
    EXPECT_FALSE(VerdictLog::recentChecked(10));
    EXPECT_FALSE(VerdictLog::appendSynchronously(record("2026-03-01T10:00:01Z", DetectionVerdict::unsure)));
}

}  // namespace
}  // namespace verdict_log_tests
}  // namespace burlix
