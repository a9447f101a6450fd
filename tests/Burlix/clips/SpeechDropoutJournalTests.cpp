// The speech dropout journal over a real journal, real clips with sidecars under a temporary
// clips root and the day files of the speech dropouts folder: what the marks submit, how the
// three handlers apply it (once, also when run again), how an event waits for its clip, and
// which payloads are set aside for good.
#include "Burlix/clips/SpeechDropoutJournal.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace speech_dropout_journal_tests {
namespace {

namespace fs = std::filesystem;
namespace Journal = SpeechDropoutJournal;
using Kind = DropoutMarks::Kind;
using LogLine = SpeechDropoutMarks::LogLine;
using Mark = SpeechDropoutMarks::Mark;

class SpeechDropoutJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(clipsRoot);
        test::requireUserXattrs(clipsRoot);
        JournalClipReference::setFolderOverride(clipsRoot);
        journal = std::make_unique<PersistenceJournal>(temp / "Journal", PersistenceJournal::sharedMaximumBytes, false,
                                                     journalClock);
        Journal::registerJournalHandlers(*journal, directory, state);
        journal->markHandlersRegistered();
    }
    void TearDown() override {
        journal.reset();
        JournalClipReference::setFolderOverride(std::nullopt);
    }

    // A clip file of the clock's day whose sidecar lists `detectionID` (`extra` merged in).
    fs::path clip(const std::string& relative, const Uuid& detectionID, json::Value extra = json::Value::object()) {
        const fs::path url = clipsRoot / day() / relative;
        fs::create_directories(url.parent_path());
        test::writeFile(url, "fLaC");
        json::Value sidecar{{"detectionID", detectionID.uuidString()}};
        sidecar.update(extra);
        fs::create_directories(CaptureLayout::metadataURL(url).parent_path());
        test::writeFile(CaptureLayout::metadataURL(url), *json::compact(sidecar));
        JournalClipReference::changed(url);
        return url;
    }
    nlohmann::json sidecarOf(const fs::path& clip) {
        return nlohmann::json::parse(test::readFile(CaptureLayout::metadataURL(clip)));
    }
    std::string day() const { return ModelUsageDay::dayString(clock.now()); }
    fs::path dayFile() const { return directory / (day() + ".ndjson"); }
    std::vector<nlohmann::json> dayLines() {
        std::vector<nlohmann::json> lines;
        const auto text = test::runTool("jq -c . " + test::quoted(dayFile().string()));
        EXPECT_EQ(text.exitCode, 0) << "every line of the day file is JSON";
        std::size_t start = 0;
        for (std::size_t end; (end = text.output.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(nlohmann::json::parse(text.output.substr(start, end - start)));
        }
        return lines;
    }
    // Runs the journal until nothing is in flight, then once more after every retry fell due.
    void settle() {
        journal->drain();
        journalClock.advance(600);
        journal->replay();
        journal->drain();
    }
    // A log line of the clock's time with one event per given (eventID, detectionID).
    LogLine line(std::vector<LogLine::Event> events) {
        LogLine made;
        made.at = clock.now();
        made.info.gapSeconds = 0.09;
        made.info.speechProbability = 0.25f;
        made.events = std::move(events);
        return made;
    }
    static LogLine::Event event(std::optional<Uuid> detectionID, std::optional<bool> captureComplete,
                                std::optional<bool> hasClip = std::nullopt, std::string sound = "pop") {
        LogLine::Event made;
        made.sound = std::move(sound);
        made.detectionID = detectionID;
        made.offsetSeconds = 0.03;
        made.eventID = Uuid::random();
        made.detectedAt = *dateFromReferenceSeconds(800'000'000);
        made.captureComplete = captureComplete;
        made.hasClip = hasClip;
        made.gapSeconds = 0.09;
        return made;
    }
    static std::string payload(const LogLine& made) { return *json::compact(made.toJSON()); }
    bool applyHistory(const Uuid& id, const LogLine& made) {
        return Journal::applyHistory(id, payload(made), *journal, directory, state);
    }

    test::TempDir temp{"speech-dropouts"};
    fs::path clipsRoot = temp / "Roviro Clips";
    fs::path directory = temp / "Speech Dropouts";
    fs::path state = temp / "Journal State";
    FakeClock clock{1000, 1000, *dateFromReferenceSeconds(800'000'000)};
    FakeClock journalClock;  // the journal's backoffs
    test::InstalledClipLocks locks;
    std::unique_ptr<PersistenceJournal> journal;
};

// Saved before the dropout: the line goes to the day file once, keys sorted and dates in ISO
// 8601, and the clip's sidecar gets the four keys of the mark.
TEST_F(SpeechDropoutJournalTest, ADropoutAfterTheClipLogsOnceAndMarksTheSidecar) {
    auto marks = SpeechDropoutMarks::journalled(*journal, clock);
    const Uuid detection = Uuid::random();
    const fs::path url = clip("pop-1.flac", detection);
    const Uuid event = *marks->note("pop", Kind::fired, clock.uptime(), detection);
    marks->saved(event, CaptureLayout::metadataURL(url));
    RoviroSpeechDropout dropout;
    dropout.speechProbability = 0.5f;
    marks->dropout(dropout, clock.uptime() - 0.02, clock.uptime() + 0.07, clock.now(), false);
    settle();

    const auto lines = dayLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["at"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(lines[0]["events"][0]["detectedAt"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(lines[0]["events"][0]["captureComplete"], true);
    EXPECT_EQ(lines[0]["events"][0]["hasClip"], true);
    EXPECT_TRUE(lines[0]["events"][0].contains("clip"));
    const std::string intent = lines[0]["journalIntentID"];
    EXPECT_EQ(intent, Uuid::parse(intent)->uuidString()) << "upper case";

    const auto sidecar = sidecarOf(url);
    EXPECT_EQ(sidecar["speechDropout"]["speechProbability"], 0.5);
    EXPECT_NEAR(sidecar["speechDropout"]["offsetSeconds"].get<double>(), 0.02, 1e-9);
    EXPECT_NEAR(sidecar["journalSpeechDropoutOffset"].get<double>(), 0.02, 1e-9);
    EXPECT_EQ(sidecar["journalSpeechDropoutAt"], unixSeconds(clock.now()));
    EXPECT_TRUE(Uuid::parse(sidecar["journalSpeechDropoutID"].get<std::string>()));
    EXPECT_EQ(journal->status().count, 0);
}

// Dropout before the clip: the history intent waits, and the resolution that `saved` journals
// completes it; settling without a clip completes it without a mark. Once a process has listed
// its capture spool, a detection of before the run with no capture there is lost for good and its
// line no longer waits: the test runs in a process that has not listed one yet.
TEST_F(SpeechDropoutJournalTest, AnEventLoggedBeforeItsClipWaitsForItsResolution) {
    test::inAFreshProcess([&] {
        for (const bool withClip : {true, false}) {
            SCOPED_TRACE(withClip ? "with a clip" : "without a clip");
            auto marks = SpeechDropoutMarks::journalled(*journal, clock);
            const Uuid detection = Uuid::random();
            const Uuid event = *marks->note("pop", Kind::fired, clock.uptime(), detection);
            RoviroSpeechDropout dropout;
            marks->dropout(dropout, clock.uptime() - 0.02, clock.uptime() + 0.07, clock.now(), false);
            settle();
            EXPECT_EQ(journal->status().count, 1) << "the line waits for the event's clip";

            std::optional<fs::path> sidecar;
            // A second clip listing the detection makes the day-folder search give no answer, so
            // only the resolution can complete the line.
            const fs::path url = clip("pop-" + detection.uuidString() + ".flac", detection);
            clip("Other/pop-" + detection.uuidString() + ".flac", detection);
            if (withClip) sidecar = CaptureLayout::metadataURL(url);
            marks->saved(event, sidecar);
            settle();
            EXPECT_EQ(journal->status().count, 0);
            EXPECT_EQ(sidecarOf(url).contains("speechDropout"), withClip);
        }
    });
}

// Each outcome of an event without a clip, decided by what the line knows.
TEST_F(SpeechDropoutJournalTest, EventsWithoutAClipCompleteOnlyWhenNoClipCanComeAnyMore) {
    struct Case {
        const char* name;
        LogLine::Event event;
        bool applied;
    };
    const Case cases[] = {
        {"settled without a clip", event(Uuid::random(), true, false), true},
        {"settled with a clip not found", event(Uuid::random(), true, true), false},
        {"not settled, with a detection", event(Uuid::random(), false), false},
        {"not settled, without a detection", event(std::nullopt, std::nullopt), true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(applyHistory(Uuid::random(), line({each.event})), each.applied);
    }
    EXPECT_TRUE(applyHistory(Uuid::random(), line({}))) << "a line without events";
    EXPECT_EQ(dayLines().size(), 5u);
}

// Applied again (a crash before the completion record): still one line, marks rewritten alike.
TEST_F(SpeechDropoutJournalTest, ALineIsAppendedOnceAndOldContentsKeepTheirLines) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::size_t goodLines;  // after two applies of one intent
        bool setAside;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 1, false},
        {"empty", "", 1, false},
        {"last line without its line feed", R"({"a":1})", 2, false},
        {"a line that is not an object", "{\"a\":1}\n[1]\nnot json\n", 2, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        if (each.before) test::writeFile(dayFile(), *each.before);
        const Uuid id = Uuid::random();
        const LogLine made = line({});
        EXPECT_TRUE(applyHistory(id, made));
        EXPECT_TRUE(applyHistory(id, made));
        const auto lines = dayLines();
        ASSERT_EQ(lines.size(), each.goodLines);
        EXPECT_EQ(lines.back()["journalIntentID"], id.uuidString());
        const std::string text = test::readFile(dayFile());
        EXPECT_EQ(text.back(), '\n');
        int damaged = 0;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().filename().string().starts_with(day() + ".ndjson.damaged-")) {
                ++damaged;
                EXPECT_EQ(test::readFile(entry.path()), "[1]\nnot json\n");
            }
        }
        EXPECT_EQ(damaged, each.setAside ? 1 : 0);
    }
}

// An older observation never replaces a newer one; at the same time the larger offset stays.
TEST_F(SpeechDropoutJournalTest, AMarkReplacesAStoredOneOnlyWhenNotOlder) {
    struct Case {
        const char* name;
        std::optional<double> storedAt, storedOffset;
        std::optional<double> observedAt;  // seconds since 1970
        double offset;
        bool written;
    };
    const Case cases[] = {
        {"no stored mark", std::nullopt, std::nullopt, 1000, 0.01, true},
        {"stored mark newer", 2000, 0.01, 1000, 0.5, false},
        {"same time, larger stored offset", 1000, 0.5, 1000, 0.01, false},
        {"same time, same offset", 1000, 0.01, 1000, 0.01, true},
        {"stored mark older", 500, 0.9, 1000, 0.01, true},
        {"no observation against a stored one", 1, 0.01, std::nullopt, 0.5, false},
        {"no observation against none", std::nullopt, std::nullopt, std::nullopt, 0.5, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        json::Value stored = json::Value::object();
        if (each.storedAt) stored["journalSpeechDropoutAt"] = *each.storedAt;
        if (each.storedOffset) stored["journalSpeechDropoutOffset"] = *each.storedOffset;
        const Uuid detection = Uuid::random();
        const fs::path url = clip("mark-" + detection.uuidString() + ".flac", detection, stored);
        Mark mark{0.09, each.offset, 0.25f, std::nullopt};
        if (each.observedAt) mark.observedAt = dateFromUnixSeconds(*each.observedAt);
        const Journal::MarkPayload payload{*JournalClipReference::make(url), mark};
        const Uuid id = Uuid::random();
        EXPECT_TRUE(Journal::applyMark(id, *json::compact(payload.toJSON()), *journal));
        const auto sidecar = sidecarOf(url);
        EXPECT_EQ(sidecar.value("journalSpeechDropoutID", "") == id.uuidString(), each.written);
        if (each.written) {
            EXPECT_EQ(sidecar["journalSpeechDropoutAt"], each.observedAt.value_or(0.0));
            EXPECT_EQ(sidecar["speechDropout"]["offsetSeconds"], each.offset);
        }
    }
}

// The day-folder search names a clip only when exactly one ordinary sidecar lists the detection.
TEST_F(SpeechDropoutJournalTest, TheDayFolderSearchFindsOnlyAnUnambiguousClip) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, json::Value>> clips;  // relative path, extra sidecar keys
        std::optional<std::size_t> found;                        // index into `clips`
    };
    const json::Value none = json::Value::object();
    const Case cases[] = {
        {"one clip", {{"a/pop.flac", none}}, 0},
        {"two clips", {{"a/pop.flac", none}, {"b/pop.flac", none}}, std::nullopt},
        {"one shadow-only", {{"a/pop.flac", none}, {"b/pop.flac", {{"shadowOnly", true}}}}, 0},
        {"one among siblings", {{"a/Siblings/pop.flac", none}, {"b/pop.flac", none}}, 1},
        {"one among shadow sounds", {{"a/pop.flac", none}, {"Shadow Sounds/pop.flac", none}}, 0},
        {"none", {}, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(clipsRoot);
        const Uuid detection = Uuid::random();
        std::vector<fs::path> urls;
        for (const auto& [relative, extra] : each.clips) urls.push_back(clip(relative, detection, extra));
        LogLine::Event logged = event(detection, false);
        logged.detectedAt = clock.now();
        const auto found = Journal::findClip(logged);
        if (each.found) {
            EXPECT_EQ(found, urls[*each.found]);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

// Of two resolutions of one event the higher version wins, in the file and in the lookup; an
// equal version goes to the one journalled later. A damaged file goes aside and the lookup goes on.
TEST_F(SpeechDropoutJournalTest, TheNewestResolutionOfAnEventWins) {
    const Uuid eventID = Uuid::random();
    const auto resolution = [&](double version, std::string day) {
        return *json::compact(Journal::Resolution{eventID, version, JournalClipReference{std::move(day), "x"}}.toJSON());
    };
    EXPECT_TRUE(Journal::applyResolution(Uuid::random(), resolution(20, "2026-05-02"), *journal, state));
    EXPECT_TRUE(Journal::applyResolution(Uuid::random(), resolution(10, "2026-05-01"), *journal, state));
    auto looked = Journal::resolution(eventID, *journal, state);
    ASSERT_TRUE(looked && *looked);
    EXPECT_EQ((*looked)->clip->day, "2026-05-02");

    // Journalled but not yet applied: equal versions resolve to the later one.
    journal->registerHandler(Journal::captureKind, [](const Uuid&, std::string_view) { return false; });
    journal->submit(Journal::captureKind, resolution(20, "2026-05-03"));
    journal->submit(Journal::captureKind, resolution(20, "2026-05-04"));
    journal->drain();
    looked = Journal::resolution(eventID, *journal, state);
    ASSERT_TRUE(looked && *looked);
    EXPECT_EQ((*looked)->clip->day, "2026-05-04");

    const fs::path file = state / "SpeechDropoutCaptures" / (eventID.uuidString() + ".json");
    fs::create_directories(file.parent_path());
    test::writeFile(file, "{not json");
    looked = Journal::resolution(eventID, *journal, state);
    ASSERT_TRUE(looked && *looked);
    EXPECT_EQ((*looked)->clip->day, "2026-05-04");
    EXPECT_FALSE(fs::exists(file)) << "set aside";
}

// Submission drops refused names; payloads that still hold one, or do not decode, are set aside
// instead of being retried for ever.
TEST_F(SpeechDropoutJournalTest, PayloadsThatCanNeverApplyAreSetAside) {
    LogLine filtered = line({event(std::nullopt, true, false, "pop"), event(std::nullopt, true, false, "../secret")});
    filtered.info.topSound = "/home/someone";
    Journal::record(filtered, *journal);
    settle();
    auto lines = dayLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["events"].size(), 1u);
    EXPECT_FALSE(lines[0]["info"].contains("topSound"));

    LogLine refused = line({event(std::nullopt, true, false, "../secret")});
    nlohmann::json otherKind = nlohmann::json::parse(payload(line({event(std::nullopt, true, false)})));
    otherKind["events"][0]["kind"] = "heard";
    const std::pair<std::string_view, std::string> payloads[] = {
        {Journal::historyKind, payload(refused)},
        {Journal::historyKind, otherKind.dump()},
        {Journal::historyKind, "[]"},
        {Journal::markKind, R"({"clip":{"day":"2026-05-09"}})"},
        {Journal::captureKind, R"({"eventID":"nope","version":1})"},
    };
    for (const auto& [kind, bytes] : payloads) journal->submit(kind, bytes);
    settle();
    const auto status = journal->status();
    EXPECT_EQ(status.count, 0);
    EXPECT_EQ(status.rejected, 5);
    EXPECT_EQ(dayLines().size(), 1u);
}

// As the launch registers the history kinds: the installed slot registers the three kinds with
// the standard folders of the test run's Application Support folder.
TEST_F(SpeechDropoutJournalTest, TheLaunchRegistrationAppliesTheKindsInTheStandardFolders) {
    auto mainClock = std::make_shared<FakeClock>();
    MainActor::install(std::make_shared<ManualExecutor>(mainClock));
    PersistenceJournal launched(temp / "Launch Journal", PersistenceJournal::sharedMaximumBytes, false, journalClock);
    {
        HistoryPersistence::ScoreboardStore scoreboards(launched, temp / "Launch State", [] {});
        Journal::installJournalServices();
        HistoryPersistence::registerJournalHandlers(scoreboards, HistoryPersistence::services());
        launched.markHandlersRegistered();
        Journal::record(line({}), launched);
        launched.drain();
        EXPECT_EQ(launched.status().count, 0);
        EXPECT_EQ(launched.status().rejected, 0);
        const fs::path standard = HistoryPersistence::Folders::standard().speechDropouts / (day() + ".ndjson");
        EXPECT_EQ(test::runTool("jq -r .journalIntentID " + test::quoted(standard.string())).exitCode, 0);
    }
    HistoryPersistence::services() = {};
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace speech_dropout_journal_tests
}  // namespace burlix
