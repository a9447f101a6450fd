#include "Burlix/models/ShadowDayJournal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/Burlix/models/ShadowDayFixture.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/Burlix/models/ShadowDayJournalSupport.h"

namespace burlix {
namespace shadow_day_journal_tests {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;

JournalEvent event(Outcome outcome, double uptime, std::string sound = "pop") {
    return JournalEvent{.day = "2026-01-05", .model = "expanded", .primary = true, .live = "standard",
                        .sound = std::move(sound), .outcome = outcome,
                        .when = *dateFromReferenceSeconds(789'300'000 + uptime), .uptime = uptime, .confidence = 0.75f};
}

std::string payload(const JournalEvent& made) { return *json::compact(made.toJSON()); }

// Submits one live-only result and stops (tells the parent, waits to be killed) right after the
// state file is in place, before the day file is written. Arguments: journal, state and Shadows
// folders.
const bool crashRegistered = test::HelperProcess::add("shadow-day-crash", [](const std::vector<std::string>& arguments) {
    SystemCallOverride stopping([](SystemCalls& calls) {
        const auto stopAfterState = [](const char* to) {
            const std::string_view target(to);
            if (target.find("/ShadowEvents/") != std::string_view::npos && target.ends_with(".json")) {
                test::HelperProcess::signalParentAndWait();
            }
        };
        calls.rename = [real = calls.rename, stopAfterState](const char* from, const char* to) {
            const int result = real(from, to);
            stopAfterState(to);
            return result;
        };
        calls.renameat2 = [real = calls.renameat2, stopAfterState](int fromFd, const char* from, int toFd, const char* to,
                                                                  unsigned flags) {
            const int result = real(fromFd, from, toFd, to, flags);
            stopAfterState(to);
            return result;
        };
    });
    test::RegisteredJournal registered(arguments.at(0), arguments.at(1), arguments.at(2));
    registered.journal->submit("shadow-day-event", payload(event(Outcome::liveOnly, 4)));
    registered.settle();
    return 4;  // the stop point was never reached
});

// A real journal on a manual executor, with the shadow day kinds registered the way the launch
// registers them.
class ShadowDayJournalTest : public test::ShadowDayFixture {
protected:
    void SetUp() override {
        test::ShadowDayFixture::SetUp();
        running = std::make_unique<test::RegisteredJournal>(journalFolder, journalState, shadows);
        journal = running->journal.get();
        clock = running->clock;
    }
    void TearDown() override {
        running.reset();
        test::ShadowDayFixture::TearDown();
    }
    void settle() { running->settle(); }
    json::Value dayFile(const std::string& model = "expanded") {
        return nlohmann::json::parse(test::readFile(dayFileURL(shadows, "2026-01-05", model)));
    }
    void attach(const std::string& model, Outcome outcome, double uptime, const fs::path& url,
                const std::string& sound = "pop") {
        JournalAttachment request{"2026-01-05", Attachment{.eventID = Uuid::random(), .model = model, .sound = sound,
                                                           .uptime = uptime, .outcome = outcome, .clip = reference(url)}};
        journal->submit("shadow-day-attachment", *json::compact(request.toJSON()));
    }

    fs::path journalFolder = temp / "Journal";
    std::unique_ptr<test::RegisteredJournal> running;
    PersistenceJournal* journal = nullptr;
    std::shared_ptr<FakeClock> clock;
};

TEST_F(ShadowDayJournalTest, EventsAndAttachmentsReachTheDayFileThroughTheJournal) {
    const fs::path red = clip("2026-01-05/pop-red.flac", {"Red"});
    attach("expanded", Outcome::liveOnly, 20.5, red);  // before its event: kept until the event comes
    settle();
    journal->submit("shadow-day-event", payload(event(Outcome::both, 10)));
    journal->submit("shadow-day-event", payload(event(Outcome::liveOnly, 20.5)));
    journal->submit("shadow-day-event", payload(event(Outcome::shadowOnly, 15)));
    JournalEvent sound = event(Outcome::shadowSound, 30, "tsk");
    sound.component = true;
    journal->submit("shadow-day-event", payload(sound));
    settle();
    attach("expanded", Outcome::shadowSound, 30, clip("2026-01-05/tsk-1.flac"), "tsk");
    settle();
    EXPECT_EQ(journal->status().count, 0) << journal->status().toJSON().dump();

    const json::Value file = dayFile();
    const json::Value& pop = file["vs"]["standard"]["pop"];
    EXPECT_EQ(pop["both"], 1);
    EXPECT_EQ(pop["liveOnly"], 1);
    EXPECT_EQ(pop["shadowOnly"], 1);
    EXPECT_EQ(pop["liveFires"], 2);
    EXPECT_EQ(pop["shadowRight"], 1) << "the Red live-only clip proves the shadow right";
    EXPECT_EQ(pop["untagged"], 1);
    EXPECT_EQ(file["vs"]["standard"]["tsk"]["shadowSound"], 1);
    ASSERT_EQ(file["disagreements"].size(), 2u);
    EXPECT_EQ(file["disagreements"][0]["outcome"], "shadowOnly") << "sorted by time";
    EXPECT_EQ(file["disagreements"][1]["verdict"], "Red");
    EXPECT_EQ(file["disagreements"][1]["clip"], reference(red).toJSON());
    EXPECT_EQ(file["shadowSounds"][0]["shadowComponent"], true);
    EXPECT_TRUE(file["shadowSounds"][0].contains("clip"));
    EXPECT_TRUE(text::parseISO8601(file["updated"].get<std::string>())) << "whole seconds, from the clock";

    // A colour set later reaches the file at the next refresh.
    tag(red, {"Green"});
    ASSERT_TRUE(requestRefresh("2026-01-05", "expanded", *journal));
    settle();
    EXPECT_EQ(dayFile()["disagreements"][1]["verdict"], "Green");
    EXPECT_FALSE(requestRefresh("2026-1-5", "expanded", *journal));
    EXPECT_FALSE(requestRefresh("2026-01-05", "../x", *journal));
}

TEST_F(ShadowDayJournalTest, AnEventAppliedTwiceCountsOnce) {
    const Uuid id = Uuid::random();
    const std::string bytes = payload(event(Outcome::liveOnly, 5));
    ASSERT_TRUE(applyJournalEvent(id, bytes, shadows, journalState, journal));
    ASSERT_TRUE(applyJournalEvent(id, bytes, shadows, journalState, journal));
    auto state = JournalEventState::fromJSON(
        nlohmann::json::parse(test::readFile(stateFileURL(journalState, "2026-01-05", "expanded"))));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->revision, 1);
    EXPECT_EQ(state->day.disagreements.size(), 1u);
    EXPECT_EQ(dayFile()["vs"]["standard"]["pop"]["liveOnly"], 1);
}

TEST_F(ShadowDayJournalTest, PayloadsThatCanNeverApplyAreSetAside) {
    JournalEvent badDay = event(Outcome::liveOnly, 1);
    badDay.day = "2026-1-5";
    JournalEvent unsafeModel = event(Outcome::liveOnly, 1);
    unsafeModel.model = "../x";
    JournalEvent endless = event(Outcome::liveOnly, INFINITY);
    JournalEvent badSound = event(Outcome::liveOnly, 1, "Pop Sound");
    const std::vector<std::pair<std::string, std::string>> intents = {
        {"shadow-day-event", "{"},
        {"shadow-day-event", *json::compact(badDay.toJSON())},
        {"shadow-day-event", *json::compact(unsafeModel.toJSON())},
        {"shadow-day-event", R"({"day":"2026-01-05"})"},
        {"shadow-day-event", payload(badSound)},
        {"shadow-day-refresh", "[]"},
        {"shadow-day-attachment", R"({"day":"2026-01-05","attachment":{}})"},
    };
    ASSERT_FALSE(std::isfinite(endless.uptime));
    for (const auto& [kind, bytes] : intents) journal->submit(kind, bytes);
    settle();
    EXPECT_EQ(journal->status().rejected, static_cast<std::int64_t>(intents.size()));
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_FALSE(fs::exists(shadows / "2026-1-5"));
    EXPECT_FALSE(fs::exists(temp / "x.json"));
}

TEST_F(ShadowDayJournalTest, DamagedFilesAreSetAsideAndProjectionGoesOn) {
    ASSERT_TRUE(applyJournalEvent(Uuid::random(), payload(event(Outcome::liveOnly, 1)), shadows, journalState, nullptr));
    const fs::path stateFile = stateFileURL(journalState, "2026-01-05", "expanded");
    const fs::path dayFileURLPath = dayFileURL(shadows, "2026-01-05", "expanded");
    struct Case {
        const char* name;
        fs::path file;
        std::string damage;
        std::int64_t liveOnlyAfter;
    };
    const Case cases[] = {
        // A damaged state restarts from the day file, which holds the first event.
        {"damaged state", stateFile, "{\"day\":", 2},
        {"day file of another model", dayFileURLPath,
         R"({"day":"2026-01-05","model":"standard","primary":true,"vs":{},"disagreements":[]})", 3},
        {"damaged day file", dayFileURLPath, "garbage", 4},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::writeFile(testCase.file, testCase.damage);
        Log::Capture lines;
        EXPECT_TRUE(applyJournalEvent(Uuid::random(), payload(event(Outcome::liveOnly, 2)), shadows, journalState, nullptr));
        EXPECT_EQ(dayFile()["vs"]["standard"]["pop"]["liveOnly"], testCase.liveOnlyAfter);
        EXPECT_EQ(lines.lines().size(), 1u);
        int aside = 0;
        for (const auto& entry : fs::directory_iterator(testCase.file.parent_path())) {
            aside += entry.path().filename().string().find(".damaged-") != std::string::npos;
        }
        EXPECT_GE(aside, 1);
    }
}

TEST_F(ShadowDayJournalTest, RefreshWithoutAStateWritesNothing) {
    EXPECT_TRUE(refreshJournalDay("2026-01-05", "expanded", shadows, journalState));
    EXPECT_FALSE(fs::exists(shadows));
    EXPECT_FALSE(refreshJournalDay("2026-01-05", "a/b", shadows, journalState));
}

TEST_F(ShadowDayJournalTest, AppliedIdsArePrunedToThePendingOnesPast512InTheStandardFolder) {
    const fs::path standard = HistoryPersistence::Folders::standard().journalState;
    // An intent that stays pending: its own apply keeps failing.
    const Uuid pending = journal->submit("shadow-day-event", payload(event(Outcome::both, 1)),
                                         [](const Uuid&, std::string_view) { return false; });
    settle();
    ASSERT_EQ(journal->pendingPayloads("shadow-day-event").size(), 1u);
    struct Case {
        std::size_t before;
        std::size_t after;
        bool keepsPending;
    };
    for (const Case& testCase : {Case{511, 512, true}, Case{512, 2, true}}) {
        SCOPED_TRACE(testCase.before);
        JournalEventState state{Day::fresh("2026-01-05", "expanded", true), 7, {pending}};
        while (state.applied.size() < testCase.before) state.applied.insert(Uuid::random());
        ASSERT_TRUE(DurableIO::write(*json::compact(state.toJSON()), stateFileURL(standard, "2026-01-05", "expanded")));
        const Uuid id = Uuid::random();
        ASSERT_TRUE(applyJournalEvent(id, payload(event(Outcome::liveOnly, 3)), shadows, standard, journal));
        auto stored = JournalEventState::fromJSON(
            nlohmann::json::parse(test::readFile(stateFileURL(standard, "2026-01-05", "expanded"))));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->applied.size(), testCase.after);
        EXPECT_TRUE(stored->applied.contains(id));
        EXPECT_EQ(stored->applied.contains(pending), testCase.keepsPending);
        EXPECT_EQ(stored->revision, 8);
        EXPECT_EQ(cachedState("2026-01-05/expanded"), stored) << "the standard folder's states are cached";
    }
}

// Each cached state holds its day's disagreements: a process listening for weeks keeps the
// newest two days only, whichever way a state reaches the cache.
TEST(ShadowDayStateCache, HoldsTheNewestTwoDaysOfStates) {
    forgetCachedStates();
    const auto state = [](const std::string& day, const std::string& model) {
        JournalEventState made{Day::fresh(day, model, true), 1, {}};
        made.apply(JournalEvent{.day = day, .model = model, .live = "standard", .sound = "pop",
                                .outcome = Outcome::liveOnly, .when = *dateFromReferenceSeconds(789'300'000),
                                .uptime = 1, .confidence = 0.75f},
                   Uuid::random());
        return made;
    };
    const std::vector<std::string> days{"2031-03-01", "2031-03-02", "2031-03-03", "2031-03-04", "2031-03-05"};
    for (const std::string& day : days) {
        for (const std::string model : {"expanded", "guttural"}) storeCachedState(day + "/" + model, state(day, model));
    }
    for (const std::string& day : days) {
        SCOPED_TRACE(day);
        const bool kept = day >= "2031-03-04";
        EXPECT_EQ(cachedState(day + "/expanded").has_value(), kept);
        EXPECT_EQ(cachedState(day + "/guttural").has_value(), kept);
    }

    storeCachedState("2031-02-27/expanded", state("2031-02-27", "expanded"));
    EXPECT_FALSE(cachedState("2031-02-27/expanded")) << "a late state of an old day is not kept";
    EXPECT_TRUE(cachedState("2031-03-04/expanded"));

    mergeCachedStates({{"2031-03-06/expanded", state("2031-03-06", "expanded")},
                       {"2031-03-07/expanded", state("2031-03-07", "expanded")}});
    EXPECT_FALSE(cachedState("2031-03-05/guttural")) << "reloaded days push the older ones out";
    EXPECT_TRUE(cachedState("2031-03-06/expanded"));
    EXPECT_TRUE(cachedState("2031-03-07/expanded"));
    forgetCachedStates();
}

TEST_F(ShadowDayJournalTest, AnAttachmentReprojectsOnlyTheStatesItConcerns) {
    JournalEvent silent = event(Outcome::shadowOnly, 10);
    silent.model = "guttural";
    silent.primary = false;
    JournalEvent primaryOther = event(Outcome::shadowOnly, 10);
    primaryOther.model = "experimental";
    for (const JournalEvent& made : {silent, primaryOther}) journal->submit("shadow-day-event", payload(made));
    settle();
    const fs::path url = clip("2026-01-05/pop-1.flac");
    attach("expanded", Outcome::shadowOnly, 10.1, url);
    settle();
    EXPECT_EQ(dayFile("guttural")["disagreements"][0]["clip"], reference(url).toJSON())
        << "a silent shadow's clipless shadow-only disagreement 0.1 s away takes the clip";
    EXPECT_FALSE(dayFile("experimental")["disagreements"][0].contains("clip"));
    EXPECT_EQ(journal->status().count, 0);
}

TEST_F(ShadowDayJournalTest, AHelperKilledBetweenStateAndDayFileCountsTheEventOnceAfterRestart) {
    const fs::path crashJournal = temp / "Crash Journal";
    test::HelperProcess helper("shadow-day-crash", {crashJournal.string(), journalState.string(), shadows.string()});
    ASSERT_TRUE(helper.waitForSignal());
    ASSERT_TRUE(helper.kill());
    ASSERT_TRUE(fs::exists(stateFileURL(journalState, "2026-01-05", "expanded")));
    ASSERT_FALSE(fs::exists(dayFileURL(shadows, "2026-01-05", "expanded"))) << "the state is ahead of the day file";

    running.reset();  // the fixture's journal makes way for the restarted one
    test::RegisteredJournal restarted(crashJournal, journalState, shadows);
    restarted.journal->replay();
    restarted.settle();
    EXPECT_EQ(restarted.journal->status().count, 0);
    EXPECT_EQ(dayFile()["vs"]["standard"]["pop"]["liveOnly"], 1);
    EXPECT_EQ(dayFile()["disagreements"].size(), 1u);
}

TEST_F(ShadowDayJournalTest, DayFilesPassJqWithSortedKeysAndUTCDatesInAnyZone) {
    const char* zone = std::getenv("TZ");
    const std::optional<std::string> savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    journal->submit("shadow-day-event", payload(event(Outcome::liveOnly, 1)));
    journal->submit("shadow-day-event", payload(event(Outcome::both, 2)));
    settle();
    const fs::path file = dayFileURL(shadows, "2026-01-05", "expanded");
    const std::string checks =
        R"(.vs.standard.pop.liveFires == 2 and .vs.standard.pop.untagged == 1 and (.updated | endswith("Z")) )"
        R"(and (.disagreements[0].at == "2026-01-05T10:00:01Z"))";
    EXPECT_EQ(test::runTool("jq -e " + test::quoted(fs::path(checks)) + " " + test::quoted(file) + " >/dev/null").exitCode, 0)
        << test::readFile(file);
    const auto asWritten = test::runTool("jq -c . " + test::quoted(file));
    const auto sorted = test::runTool("jq -S -c . " + test::quoted(file));
    ASSERT_EQ(asWritten.exitCode, 0) << "jq must be installed (scripts/deps)";
    EXPECT_EQ(asWritten.output, sorted.output) << "keys are sorted at every level";
    if (savedZone) ::setenv("TZ", savedZone->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(ShadowDayJournalState, FoldingKeepsEventsSortedAndCountsByOutcome) {
    JournalEventState state{Day::fresh("2026-01-05", "expanded", true), 0, {}};
    JournalEvent late = event(Outcome::liveOnly, 9);
    JournalEvent early = event(Outcome::shadowOnly, 3);
    JournalEvent sameTime = early;
    sameTime.outcome = Outcome::liveOnly;
    state.apply(late, Uuid::random());
    state.apply(early, Uuid::random());
    state.apply(sameTime, Uuid::random());
    JournalEvent silent = event(Outcome::both, 1);
    silent.primary = false;
    state.apply(silent, Uuid::random());
    EXPECT_EQ(state.revision, 4);
    EXPECT_FALSE(state.day.primary);
    ASSERT_EQ(state.day.disagreements.size(), 3u);
    EXPECT_EQ(state.day.disagreements[0].outcome, Outcome::shadowOnly) << "equal keys keep their order";
    EXPECT_EQ(state.day.disagreements[1].outcome, Outcome::liveOnly);
    EXPECT_EQ(state.day.disagreements[2].uptime, 9);
    EXPECT_FALSE(state.day.shadowSounds);
    EXPECT_EQ(JournalEventState::fromJSON(state.toJSON()).value(), state);
}

}  // namespace
}  // namespace shadow_day_journal_tests
}  // namespace burlix
