// The trigger-log feed: detection events from history records, verdict lines from clip sidecars
// and the once-per-installation history backfill.
#include "Burlix/app/TriggerLogFeed.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/NodeIdentity.h"
#include "Platform/Json.h"
#include "Platform/UserDefaults.h"
#include "support/ExecutorPump.h"
#include "support/TestSupport.h"

namespace burlix {
namespace trigger_log_feed_tests {
namespace {

using Json = nlohmann::json;
using Record = DetectionHistory::Record;

constexpr const char* detectionText = "6F1C2E9A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

Record record(std::string outcome = "acted", float power = 0) {
    Record made;
    made.detectionID = Uuid::parse(detectionText);
    made.sound = "pop";
    made.detectedAt = *dateFromUnixSeconds(1'772'356'502.25);  // 2026-03-01T09:15:02.250Z
    made.confidence = 0.93f;
    made.power = power;
    made.model = "model-abcdefghijklmnopabcdefgh";
    made.outcome = std::move(outcome);
    return made;
}

std::vector<Json> linesOf(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// Uploads and the history flag are the program's own preferences: a test that sets them leaves
// them unset, however it ends.
struct ProgramPreferencesLeftUnset {
    ~ProgramPreferencesLeftUnset() {
        (void)UserDefaults::standard().remove(TriggerLog::enabledKey);
        (void)UserDefaults::standard().remove(TriggerLogFeed::historyQueuedKey);
    }
};

TEST(TriggerLogFeed, HistoryRecordsBecomeDetectionEvents) {
    struct Case {
        const char* name;
        Record record;
        std::optional<TriggerLogEvent::Outcome> outcome;
        double power;
        double powerDBFS;
    };
    Record noIdentifier = record();
    noIdentifier.detectionID.reset();
    Record notFinite = record();
    notFinite.confidence = std::nanf("");
    Record refusedSound = record();
    refusedSound.sound = "Pop";
    const Case cases[] = {
        {"acted, silent", record("acted", 0), TriggerLogEvent::Outcome::fired, 0, -240},
        {"late double", record("late double", 16384), TriggerLogEvent::Outcome::suppressed, 16384, 20 * std::log10(0.5)},
        {"negative power", record("blocked", -5), TriggerLogEvent::Outcome::blocked, 0, -240},
        {"unmapped outcome", record("vanished"), std::nullopt, 0, 0},
        {"no identifier", noIdentifier, std::nullopt, 0, 0},
        {"confidence not finite", notFinite, std::nullopt, 0, 0},
        {"refused sound", refusedSound, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        const auto event = TriggerLogFeed::detectionEvent(c.record, nullptr);
        ASSERT_EQ(event.has_value(), c.outcome.has_value()) << c.name;
        if (!event) continue;
        EXPECT_EQ(event->outcome, *c.outcome) << c.name;
        EXPECT_EQ(event->power, c.power) << c.name;
        EXPECT_NEAR(event->powerDBFS, c.powerDBFS, 1e-9) << c.name;
        EXPECT_EQ(event->id, "6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
        EXPECT_EQ(event->onset, "2026-03-01T09:15:02.250Z");
        EXPECT_EQ(event->start, "2026-03-01T09:15:02.235Z");
        EXPECT_EQ(event->end, event->onset);
        EXPECT_EQ(event->mic.transport, "unknown");
        EXPECT_EQ(event->node, std::nullopt);
        EXPECT_EQ(event->confidence, static_cast<double>(0.93f));
    }
    Record emptyModelName = record();
    emptyModelName.modelName = "";
    EXPECT_EQ(TriggerLogFeed::detectionEvent(emptyModelName, nullptr)->model, std::nullopt);
    EXPECT_EQ(TriggerLogFeed::detectionEvent(record(), nullptr)->model, "model-abcdefghijklmnopabcdefgh");

    const Json sidecar = {{"node", "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee"},
                          {"audioStart", "2026-03-01T09:15:01.750Z"},
                          {"audioEnd", "2026-03-01T09:15:02.750Z"},
                          {"inputDevice", {{"transport", "usb"}}}};
    const auto withClip = TriggerLogFeed::detectionEvent(record(), &sidecar);
    EXPECT_EQ(withClip->start, "2026-03-01T09:15:01.750Z");
    EXPECT_EQ(withClip->end, "2026-03-01T09:15:02.750Z");
    EXPECT_EQ(withClip->mic.transport, "usb");
    EXPECT_EQ(withClip->node, "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee");
}

struct LogFixture {
    LogFixture() {
        log = std::make_unique<TriggerLog>(TriggerLog::Options{
            .file = folder / "outbox.ndjson", .target = executor, .testEndpoint = "http://127.0.0.1:1/", .testToken = "t"});
    }
    std::vector<Json> lines() {
        executor->runUntilIdle();
        return linesOf(folder / "outbox.ndjson");
    }
    // A clip with a sidecar made of `members` over the basic ones.
    std::filesystem::path clip(const std::string& name, const Json& members) {
        const auto path = folder / "clips" / (name + ".flac");
        std::filesystem::create_directories(CaptureLayout::metadataURL(path).parent_path());
        Json sidecar = {{"node", TriggerLog::placeholderNode},
                        {"detectionID", detectionText},
                        {"audioOnset", "2026-03-01T09:15:02.250Z"},
                        {"audioStart", "2026-03-01T09:15:01.750Z"},
                        {"audioEnd", "2026-03-01T09:15:02.750Z"}};
        if (members.is_object()) sidecar.update(members);
        std::ofstream(CaptureLayout::metadataURL(path)) << sidecar.dump();
        std::ofstream(path) << "fLaC";
        return path;
    }

    test::TempDir folder{"feed"};
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::unique_ptr<TriggerLog> log;
};

TEST(TriggerLogFeed, VerdictsCarryApprovedTagsOfOwnClipsOnly) {
    LogFixture fixture;
    struct Case {
        const char* name;
        Json sidecar;
        std::vector<std::string> tags;
        bool queued;
    };
    const Case cases[] = {
        {"copy from a second microphone", {{"siblingOf", "x.flac"}}, {"Red"}, false},
        {"shadow only", {{"shadowOnly", true}}, {"Red"}, false},
        {"no approved tag", {}, {"Holiday", "anna"}, false},
        {"this machine's clip", {}, {"Red", "Green", "Red"}, true},
        {"another machine's clip", {{"node", "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee"}}, {"Green"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerLogFeed::verdict(*fixture.log, fixture.clip(c.name, c.sidecar), c.tags), c.queued) << c.name;
    }
    EXPECT_FALSE(TriggerLogFeed::verdict(*fixture.log, fixture.folder / "missing.flac", {"Red"}));
    const auto lines = fixture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "verdict");
    EXPECT_EQ(lines[0]["tags"], (Json{"Green", "Red"}));
    EXPECT_EQ(lines[0]["clock"], (Json{{"offsetMs", nullptr}, {"source", "system"}}));  // the median of no readings
    EXPECT_EQ(lines[1]["node"], "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee");
    EXPECT_EQ(lines[1]["clock"], (Json{{"offsetMs", nullptr}, {"source", "system"}}));
}

TEST(TriggerLogFeed, TheHistoryIsQueuedOnceOldestDayFirst) {
    const ProgramPreferencesLeftUnset leftUnset;
    const auto daysFolder = [](const test::TempDir& folder) {
        const auto days = folder / "Detections";
        std::filesystem::create_directories(days);
        const auto write = [&](const char* name, std::vector<Record> records, const char* extra = "") {
            std::ofstream out(days / name);
            for (const auto& stored : records) out << json::compact(stored.toJSON(Record::DateForm::iso8601)).value() << "\n";
            out << extra;
        };
        Record second = record("fired");
        second.detectionID = Uuid::parse("00000000-0000-4000-8000-000000000002");
        Record precise = record("kept");
        precise.detectionID = Uuid::parse("00000000-0000-4000-8000-000000000001");
        precise.detectedAtSeconds = 1'772'356'502.789;
        write("2026-03-02.ndjson", {second}, "not json\n\n");
        write("2026-03-01.ndjson", {precise});
        write("notes.txt", {record()});
        return days;
    };

    LogFixture testing;
    const auto testDays = daysFolder(testing.folder);
    testing.log->queue().async([&] { TriggerLogFeed::queueHistoryOnce(*testing.log, testDays); });
    auto lines = testing.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["id"], "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(lines[0]["onset"], "2026-03-01T09:15:02.789Z");
    EXPECT_EQ(lines[0]["outcome"], "kept");
    EXPECT_EQ(lines[1]["id"], "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(lines[1]["clock"]["source"], "system");

    // Without a test token the preferences decide, and the flag makes it once.
    test::TempDir folder("feed-installed");
    auto executor = std::make_shared<ManualExecutor>();
    TriggerLog installed(TriggerLog::Options{.file = folder / "outbox.ndjson", .target = executor});
    ASSERT_TRUE(UserDefaults::standard().set(TriggerLog::enabledKey, true));
    const auto days = daysFolder(folder);
    const auto backfill = [&](TriggerLog& log) {
        log.queue().async([&] { TriggerLogFeed::queueHistoryOnce(log, days); });
        executor->runUntilIdle();
    };
    {
        // A full outbox makes room for the history: its oldest lines give way, and the history
        // is not queued again by a later upload.
        std::ofstream(folder / "full.ndjson") << "{}\n{}\n{}\n{}\n";
        TriggerLog fullLog(TriggerLog::Options{.file = folder / "full.ndjson", .target = executor, .lineLimit = 4});
        backfill(fullLog);
        EXPECT_EQ(fullLog.droppedLineCount(), 2u);
        EXPECT_EQ(linesOf(folder / "full.ndjson").size(), 4u);
        EXPECT_EQ(UserDefaults::standard().boolean(TriggerLogFeed::historyQueuedKey), true);
        ASSERT_TRUE(UserDefaults::standard().remove(TriggerLogFeed::historyQueuedKey));
    }
    backfill(installed);
    backfill(installed);
    EXPECT_EQ(linesOf(folder / "outbox.ndjson").size(), 2u);
    EXPECT_EQ(UserDefaults::standard().boolean(TriggerLogFeed::historyQueuedKey), true);
}

TEST(TriggerLogFeed, TheResendPassQueuesEveryTaggedClipThenUploads) {
    const ProgramPreferencesLeftUnset leftUnset;
    test::TempDir folder("resend");
    test::requireUserXattrs(folder.path());
    auto pump = std::make_shared<test::ExecutorPump>();
    TriggerLog log(TriggerLog::Options{.file = folder / "outbox.ndjson", .target = pump,
                                       .testEndpoint = "http://127.0.0.1:1/"});
    LogFixture clips;
    const auto red = clips.clip("red", {{"node", NodeIdentity::id()}});
    const auto holiday = clips.clip("holiday", {});
    ASSERT_TRUE(FinderTags::write({{"Red", 6}}, red).has_value());
    ASSERT_TRUE(FinderTags::write({{"Holiday", 0}}, holiday).has_value());
    EXPECT_EQ(TriggerLogFeed::taggedClips(clips.folder / "clips"), (std::vector<std::filesystem::path>{red}));

    const auto pass = [&] {
        std::optional<std::string> message;
        TriggerLogFeed::resendVerdicts(log, clips.folder / "clips", [&](std::string text) { message = std::move(text); });
        // The clips are listed on a thread of the feed's own, then the pass posts here.
        pump->pumpUntil([&] { return message.has_value(); });
        return *message;
    };
    EXPECT_EQ(pass(), "Uploads are off");
    ASSERT_TRUE(UserDefaults::standard().set(TriggerLog::enabledKey, true));
    EXPECT_EQ(pass(), "Verdicts: queued 1 \u00B7 Token required");
    const auto lines = linesOf(folder / "outbox.ndjson");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tags"], (Json{"Red"}));
    EXPECT_EQ(lines[0]["kind"], "verdict");
}

}  // namespace
}  // namespace trigger_log_feed_tests
}  // namespace burlix
