#include "Burlix/models/ShadowDayLog.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/Burlix/models/ShadowDayFixture.h"
#include "tests/Burlix/models/ShadowDayJournalSupport.h"

namespace burlix {
namespace shadow_day_log_tests {
namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;

ShadowPairing::Result result(Outcome outcome, double uptime, std::string sound = "pop") {
    return ShadowPairing::Result{.outcome = outcome, .event = {.sound = std::move(sound), .at = uptime, .confidence = 0.5f}};
}

class ShadowDayLogTest : public test::ShadowDayFixture {
protected:
    void SetUp() override {
        test::ShadowDayFixture::SetUp();
        running = std::make_unique<test::RegisteredJournal>(temp / "Journal", journalState, shadows);
        log = std::make_unique<ShadowDayLog>(shadows, running->journal.get());
    }
    void TearDown() override {
        log.reset();
        running.reset();
        test::ShadowDayFixture::TearDown();
    }
    ShadowDay::Date when() const { return running->clock->now(); }
    std::string today() const { return text::dayString(when()); }
    json::Value dayFile(const std::string& model) {
        return nlohmann::json::parse(test::readFile(ShadowDay::dayFileURL(shadows, today(), model)));
    }
    std::size_t pending(std::string_view kind) { return running->journal->pendingPayloads(kind).size(); }

    std::unique_ptr<test::RegisteredJournal> running;
    std::unique_ptr<ShadowDayLog> log;
};

TEST_F(ShadowDayLogTest, RecordAndAttachReachTheDayFileThroughTheJournal) {
    const fs::path url = clip(today() + "/pop-1.flac", {"Green"});
    log->record("expanded", true, "standard", result(Outcome::both, 1), when());
    log->record("expanded", true, "standard", result(Outcome::liveOnly, 2), when());
    log->record("expanded", true, "standard", result(Outcome::shadowSound, 3, "tsk"), when());
    log->attach("expanded", "pop", 2, Outcome::liveOnly, today(), url);
    EXPECT_EQ(log->loaded(today(), "expanded")->disagreements.at(0).clip, reference(url));

    running->settle();
    const json::Value file = dayFile("expanded");
    EXPECT_EQ(file["vs"]["standard"]["pop"]["both"], 1);
    EXPECT_EQ(file["vs"]["standard"]["pop"]["liveRight"], 1);
    EXPECT_EQ(file["vs"]["standard"]["tsk"]["shadowSound"], 1);
    EXPECT_EQ(file["disagreements"][0]["verdict"], "Green");

    // The save 5 s after the first change asks the journal to project the changed log again.
    tag(url, {"Red"});
    running->executor->advance(ShadowDayLog::saveDelaySeconds - 1.1);
    EXPECT_EQ(dayFile("expanded")["disagreements"][0]["verdict"], "Green");
    running->executor->advance(0.2);
    running->settle();
    EXPECT_EQ(dayFile("expanded")["disagreements"][0]["verdict"], "Red");
    EXPECT_EQ(running->journal->status().count, 0);
}

TEST_F(ShadowDayLogTest, RefusedResultsChangeNothingAndJournalNothing) {
    auto bad = result(Outcome::liveOnly, 1);
    bad.event.confidence = NAN;
    log->record("expanded", true, "standard", bad, when());
    log->record("expanded", true, "standard", result(Outcome::liveOnly, 1, "Not A Sound"), when());
    log->record("../x", true, "standard", result(Outcome::liveOnly, 1), when());
    log->record("expanded", true, "standard", result(Outcome::liveOnly, INFINITY), when());
    EXPECT_EQ(pending("shadow-day-event"), 0u);
    EXPECT_FALSE(log->loaded(today(), "expanded"));
}

TEST_F(ShadowDayLogTest, SilentShadowsTakeNearbyClipsOfThePrimary) {
    log->record("expanded", true, "standard", result(Outcome::shadowOnly, 1), when());
    const fs::path first = clip(today() + "/pop-1.flac");
    const fs::path second = clip(today() + "/pop-2.flac");
    log->attach("expanded", "pop", 1, Outcome::shadowOnly, today(), first);
    log->attach("expanded", "pop", 1.05, Outcome::shadowOnly, today(), second);
    struct Case {
        double uptime;
        std::optional<JournalClipReference> clip;
    };
    for (const Case& testCase : {Case{1.15, reference(first)}, Case{1.21, std::nullopt}}) {
        SCOPED_TRACE(testCase.uptime);
        log->record("guttural", false, "standard", result(Outcome::shadowOnly, testCase.uptime), when());
        EXPECT_EQ(log->loaded(today(), "guttural")->disagreements.back().clip, testCase.clip)
            << "the oldest clip within 0.15 s";
    }
}

TEST_F(ShadowDayLogTest, AttachChangesOnlyTheLatestExactMatch) {
    log->record("expanded", true, "standard", result(Outcome::liveOnly, 4), when());
    log->record("expanded", true, "standard", result(Outcome::liveOnly, 4), when());
    const fs::path url = clip(today() + "/pop-1.flac");
    log->attach("expanded", "pop", 4.0000001, Outcome::liveOnly, today(), url);
    EXPECT_FALSE(log->loaded(today(), "expanded")->disagreements[1].clip);
    log->attach("expanded", "pop", 4, Outcome::liveOnly, today(), url);
    const auto held = log->loaded(today(), "expanded");
    EXPECT_FALSE(held->disagreements[0].clip);
    EXPECT_EQ(held->disagreements[1].clip, reference(url));
}

TEST_F(ShadowDayLogTest, ReloadKeepsTheGreaterRevision) {
    const std::string key = today() + "/expanded";
    ShadowDay::JournalEventState cached{ShadowDay::Day::fresh(today(), "expanded", true), 5, {}};
    ShadowDay::storeCachedState(key, cached);
    ShadowDay::JournalEventState onDisk = cached;
    onDisk.revision = 3;
    ASSERT_TRUE(DurableIO::write(*json::compact(onDisk.toJSON()), ShadowDay::stateFileURL(journalState, today(), "expanded")));
    ShadowDay::reloadJournalDays(journalState);
    EXPECT_EQ(ShadowDay::cachedState(key)->revision, 5);
    onDisk.revision = 5;
    onDisk.day.primary = false;
    ASSERT_TRUE(DurableIO::write(*json::compact(onDisk.toJSON()), ShadowDay::stateFileURL(journalState, today(), "expanded")));
    ShadowDay::reloadJournalDays(journalState);
    EXPECT_EQ(ShadowDay::cachedState(key), onDisk) << "equal revisions: the file's state";
}

TEST_F(ShadowDayLogTest, ALogWithoutAJournalWritesItsDayFilesItself) {
    ShadowDayLog direct(temp / "Other Shadows");
    ASSERT_EQ(direct.journal(), nullptr);
    direct.record("expanded", true, "standard", result(Outcome::liveOnly, 1), when());
    direct.record("guttural", true, "standard", result(Outcome::liveOnly, 1), when());
    fs::create_directories(temp / "Other Shadows");
    test::writeFile(temp / "Other Shadows" / today(), "a file where the day folder goes");
    Log::Capture lines;
    direct.save();
    direct.waitForWrites();
    EXPECT_EQ(pending("shadow-day-event"), 0u) << "nothing journaled";
    ASSERT_EQ(lines.lines().size(), 2u);
    EXPECT_TRUE(lines.lines()[0].starts_with("[Burlix] shadow day log save failed domain=2 code=")) << lines.lines()[0];
    EXPECT_TRUE(lines.lines()[0].ends_with(" detection=none"));

    fs::remove(temp / "Other Shadows" / today());
    direct.record("expanded", true, "standard", result(Outcome::both, 2), when());
    direct.save();
    direct.waitForWrites();
    const auto written = ShadowDay::decodeDayFile(test::readFile(ShadowDay::dayFileURL(temp / "Other Shadows", today(), "expanded")));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->vs.at("standard").at("pop").both, 1);
    EXPECT_EQ(written->vs.at("standard").at("pop").liveOnly, 1);
}

}  // namespace
}  // namespace shadow_day_log_tests
}  // namespace burlix
