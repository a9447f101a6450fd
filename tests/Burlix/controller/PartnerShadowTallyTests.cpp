// The daily tally of the two horse-call double rules: counts follow what the journal holds, each
// intent is counted and logged once across repeats and crashes, hostile payloads are set aside,
// and one damaged probe line does not block later events.
#include "Burlix/controller/PartnerShadowTally.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Base64.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/LocalZone.h"

namespace burlix {
namespace partner_shadow_tally_tests {
namespace {

namespace fs = std::filesystem;
using Outcome = PartnerShadowTally::Outcome;
using Counts = PartnerShadowTally::Counts;

Clock::Date dateAt(std::string_view iso) { return *text::parseISO8601(iso); }

PartnerLookback::Report reportWithPartner() {
    PartnerLookback::Report report;
    report.gate = 80;
    report.after = PartnerLookback::Partner{0.3, 0.75f, 50, true};
    report.bestAfter = report.after;
    return report;
}

// `jq -c FILTER FILE`, without the final newline.
std::string jq(const fs::path& file, const std::string& filter) {
    std::string output = test::runTool("jq -c " + test::quoted(fs::path(filter)) + " " + test::quoted(file)).output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string eventPayload(std::string day, std::string outcome, std::string rule, std::string probe) {
    return PartnerShadowTally::JournalEvent{std::move(day), std::move(outcome), std::move(rule), std::move(probe)}.encoded();
}

class PartnerShadowTallyTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The program's own folder, in the home every test of the process shares.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::unique_ptr<PersistenceJournal> makeJournal() {
        return std::make_unique<PersistenceJournal>(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
    }
    fs::path file(std::string_view name) const { return folder / name; }

    test::TempDir temp{"partner"};
    fs::path journalFolder = temp.path() / "Journal";
    fs::path folder = PartnerShadowTally::defaultFolder();
};

TEST_F(PartnerShadowTallyTest, JournalledRecordCountsOnAdmissionAndLogsOnceWithTheLocalDay) {
    // Near local midnight the day key (local) and "at" (UTC) name different dates.
    test::LocalZone zone("Pacific/Kiritimati");  // UTC+14
    const Clock::Date at = dateAt("2026-01-05T12:00:00Z");
    auto journal = makeJournal();
    PartnerShadowTally::registerJournalHandlers(*journal);
    journal->markHandlersRegistered();
    {
        PartnerShadowTally tally(std::nullopt, journal.get());
        PartnerLookback::Report lonely;
        lonely.gate = 80;
        tally.record(Outcome::candidateOnly, lonely, at, "lookback", PartnerLookbackSettings{});
        journal->drain();
        EXPECT_EQ(tally.counts(at), (Counts{{"candidateOnly", 1}}));
        EXPECT_EQ(tally.countsByLiveRule(at), (std::map<std::string, Counts>{{"lookback", {{"candidateOnly", 1}}}}));
    }
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days, .rules, (.unprojected | length)]"),
              R"([{"2026-01-06":{"candidateOnly":1}},{"2026-01-06":{"lookback":{"candidateOnly":1}}},1])");
    EXPECT_EQ(jq(file(PartnerShadowTally::daysFile), "."), R"({"2026-01-06":{"candidateOnly":1}})");
    EXPECT_EQ(jq(file(PartnerShadowTally::rulesFile), "."), R"({"2026-01-06":{"lookback":{"candidateOnly":1}}})");
    // A report without partners leaves out all four partner keys.
    EXPECT_EQ(jq(file(PartnerShadowTally::probesFile),
                 R"([.at, .outcome, .comparison, .liveRule, .shadowRule, (.intentID | test("^[0-9A-F-]{36}$")),)"
                 R"( .settings.partnerPower, has("before"), has("after"), has("bestBefore"), has("bestAfter")])"),
              R"(["2026-01-05T12:00:00Z","candidateOnly","independent","lookback","baseline",true,40,false,false,false,false])");

    // A fresh tally reads the same counts back: applied events are not counted twice.
    PartnerShadowTally reloaded(std::nullopt, journal.get());
    EXPECT_EQ(reloaded.counts(at), (Counts{{"candidateOnly", 1}}));
}

TEST_F(PartnerShadowTallyTest, LoadingAddsEventsTheJournalHoldsButHasNotApplied) {
    const Clock::Date at = dateAt("2026-03-01T10:00:00Z");
    auto journal = makeJournal();  // no handler yet: admitted events wait
    {
        PartnerShadowTally tally(std::nullopt, journal.get());
        tally.record(Outcome::both, reportWithPartner(), at, "baseline", PartnerLookbackSettings{});
        tally.record(Outcome::neither, reportWithPartner(), at, "lookback", PartnerLookbackSettings{});
        tally.record(Outcome::both, reportWithPartner(), at, "shadow", PartnerLookbackSettings{});  // no such rule
        journal->drain();
    }
    EXPECT_EQ(journal->status().count, 2);
    const Counts expected{{"both", 1}, {"neither", 1}};
    EXPECT_EQ(PartnerShadowTally(std::nullopt, journal.get()).counts(at), expected);

    PartnerShadowTally::registerJournalHandlers(*journal);
    journal->replay();
    journal->drain();
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(PartnerShadowTally(std::nullopt, journal.get()).counts(at), expected);
    EXPECT_EQ(jq(file(PartnerShadowTally::probesFile), "[.outcome, .after.offsetMs, .bestAfter.score]"),
              "[\"both\",300,0.75]\n[\"neither\",300,0.75]");
}

TEST_F(PartnerShadowTallyTest, RepeatedAndInterruptedAppliesCountOnceAndLogOnce) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    const std::string probe = R"({"outcome":"both"})";
    const std::string payload = eventPayload("2026-03-01", "both", "baseline", probe);
    const auto apply = [&](const Uuid& id) { return PartnerShadowTally::applyJournalEvent(id, payload, folder); };
    const auto logLines = [&] { return jq(file(PartnerShadowTally::probesFile), "[.intentID]"); };

    // Older files without a state are taken over.
    fs::create_directories(folder);
    test::writeFile(file(PartnerShadowTally::daysFile), R"({"2026-02-28":{"neither":4}})");
    ASSERT_TRUE(apply(first));
    ASSERT_TRUE(apply(first));
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), ".days"), R"({"2026-02-28":{"neither":4},"2026-03-01":{"both":1}})");
    EXPECT_EQ(logLines(), "[\"" + first.uuidString() + "\"]");

    // As after a crash between the state and the log: the state already counts the second event.
    ASSERT_TRUE(PartnerShadowTally::applyJournalEvent(second, payload, folder));
    const std::string withBoth = test::readFile(file(PartnerShadowTally::probesFile));
    test::writeFile(file(PartnerShadowTally::probesFile), withBoth.substr(0, withBoth.find('\n') + 1));
    ASSERT_TRUE(apply(second));
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days[\"2026-03-01\"].both, (.unprojected | length)]"), "[2,1]");
    EXPECT_EQ(logLines(), "[\"" + first.uuidString() + "\"]\n[\"" + second.uuidString() + "\"]");
    // The next apply finds both lines, and both ids leave "unprojected".
    ASSERT_TRUE(apply(first));
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days[\"2026-03-01\"].both, .unprojected]"), "[2,[]]");
}

TEST_F(PartnerShadowTallyTest, EmptyProbeIsCountedWithoutALine) {
    const Uuid id = Uuid::random();
    ASSERT_TRUE(PartnerShadowTally::applyJournalEvent(id, eventPayload("2026-03-01", "unsettled", "lookback", ""), folder));
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days, .unprojected]"),
              R"([{"2026-03-01":{"unsettled":1}},[")" + id.uuidString() + "\"]]");
    EXPECT_FALSE(fs::exists(file(PartnerShadowTally::probesFile)));
}

TEST_F(PartnerShadowTallyTest, PayloadsThatCanNeverApplyAreSetAsideWithoutTouchingTheFiles) {
    const std::string probe = R"({"outcome":"both"})";
    const std::vector<std::pair<const char*, std::string>> cases{
        {"not JSON", "{day"},
        {"a key missing", R"({"day":"2026-03-01","outcome":"both","rule":"baseline"})"},
        {"probe not Base64", R"({"day":"2026-03-01","outcome":"both","rule":"baseline","probe":"***"})"},
        {"probe bytes not JSON", eventPayload("2026-03-01", "both", "baseline", "{")},
        {"day without leading zeros", eventPayload("2026-1-5", "both", "baseline", probe)},
        {"day that looks private", eventPayload("/Users/someone", "both", "baseline", probe)},
        {"unknown outcome", eventPayload("2026-03-01", "maybe", "baseline", probe)},
        {"unknown rule", eventPayload("2026-03-01", "both", "shadow", probe)},
    };
    auto journal = makeJournal();
    PartnerShadowTally::registerJournalHandlers(*journal);
    for (const auto& [name, payload] : cases) {
        EXPECT_FALSE(PartnerShadowTally::applyJournalEvent(Uuid::random(), payload, folder)) << name;
        journal->submit(PartnerShadowTally::journalKind, payload);
    }
    journal->drain();
    EXPECT_EQ(journal->status().rejected, static_cast<std::int64_t>(cases.size()));
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_FALSE(fs::exists(file(PartnerShadowTally::stateFile)));
    EXPECT_FALSE(fs::exists(file(PartnerShadowTally::probesFile)));
}

TEST_F(PartnerShadowTallyTest, DamagedProbeLineIsMovedAsideAndTheGoodLinesKept) {
    const Uuid logged = Uuid::random();
    const std::string good = R"({"intentID":")" + logged.uuidString() + R"(","outcome":"both"})";
    const std::vector<std::pair<const char*, std::string>> damage{
        {"lone carriage return", "\r"},
        {"blanks only", " \t "},
        {"not an object", "[1]"},
        {"duplicate key", R"({"a":1,"a":2})"},
        {"invalid intent id", R"({"intentID":"nope"})"},
        {"text after the object", R"({"a":1} x)"},
    };
    for (const auto& [name, line] : damage) {
        SCOPED_TRACE(name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        test::writeFile(file(PartnerShadowTally::probesFile), good + "\n" + line + "\n");
        const Uuid id = Uuid::random();
        const std::string payload = eventPayload("2026-03-01", "neither", "lookback", R"({"outcome":"neither"})");
        ASSERT_TRUE(PartnerShadowTally::applyJournalEvent(id, payload, folder));
        EXPECT_EQ(jq(file(PartnerShadowTally::probesFile), ".intentID"),
                  "\"" + logged.uuidString() + "\"\n\"" + id.uuidString() + "\"");
        int asides = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            asides += entry.path().filename().string().starts_with("partner-probes.ndjson.damaged-");
        }
        EXPECT_EQ(asides, 1);
        // The kept line still tells that its event was counted.
        ASSERT_TRUE(PartnerShadowTally::applyJournalEvent(logged, payload, folder));
        EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), R"(.days["2026-03-01"].neither)"), "1");
    }
}

TEST_F(PartnerShadowTallyTest, ALastLineWithoutItsNewlineStaysALineOfItsOwn) {
    const Uuid logged = Uuid::random();
    fs::create_directories(folder);
    test::writeFile(file(PartnerShadowTally::probesFile), R"({"intentID":")" + logged.uuidString() + R"("})");
    const Uuid id = Uuid::random();
    ASSERT_TRUE(PartnerShadowTally::applyJournalEvent(
        id, eventPayload("2026-03-01", "both", "lookback", R"({"outcome":"both"})"), folder));
    EXPECT_NE(test::readFile(file(PartnerShadowTally::probesFile)).find(logged.uuidString() + "\"}\n{"), std::string::npos)
        << "the new line starts on a line of its own";
    EXPECT_EQ(jq(file(PartnerShadowTally::probesFile), ".intentID"),
              "\"" + logged.uuidString() + "\"\n\"" + id.uuidString() + "\"");
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("partner-probes.ndjson.damaged-"));
    }
}

TEST_F(PartnerShadowTallyTest, AnotherFolderCountsAtOnceAndWritesItsFilesDirectly) {
    const fs::path other = temp.path() / "Elsewhere";
    const Clock::Date at = dateAt("2026-03-01T10:00:00Z");
    {
        PartnerShadowTally tally(other);
        tally.record(Outcome::baselineOnly, reportWithPartner(), at, "baseline", PartnerLookbackSettings{});
        tally.record(Outcome::baselineOnly, reportWithPartner(), at, "baseline", PartnerLookbackSettings{});
        EXPECT_EQ(tally.counts(at), (Counts{{"baselineOnly", 2}}));
    }
    const std::string day = text::dayString(at);
    EXPECT_NE(test::readFile(other / PartnerShadowTally::daysFile).find("\"baselineOnly\" : 2"), std::string::npos);
    EXPECT_EQ(jq(other / PartnerShadowTally::rulesFile, "."), R"({")" + day + R"(":{"baseline":{"baselineOnly":2}}})");
    EXPECT_EQ(jq(other / PartnerShadowTally::probesFile, "[.outcome, has(\"intentID\")]"),
              "[\"baselineOnly\",false]\n[\"baselineOnly\",false]");
    struct stat status {};
    ASSERT_EQ(::stat((other / PartnerShadowTally::probesFile).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(PartnerShadowTally(other).countsByLiveRule(at), (std::map<std::string, Counts>{{"baseline", {{"baselineOnly", 2}}}}));
}

// The doomed process: a journal over arguments[0] whose handler applies to arguments[1]; it
// stops for good when the probe log is about to be written, after "partner-state.json".
const bool registered = test::HelperProcess::add("partner-tally-crash", [](const std::vector<std::string>& arguments) -> int {
    const fs::path root = arguments[1];
    SystemCallOverride stopBeforeTheLog([](SystemCalls& calls) {
        calls.open = [real = calls.open](const char* path, int flags, mode_t mode) {
            if ((flags & O_APPEND) != 0 && std::string_view(path).ends_with(PartnerShadowTally::probesFile)) {
                test::HelperProcess::signalParentAndWait();
            }
            return real(path, flags, mode);
        };
    });
    PersistenceJournal journal(arguments[0], PersistenceJournal::sharedMaximumBytes, false);
    journal.registerHandler(PartnerShadowTally::journalKind, [root](const Uuid& id, std::string_view payload) {
        return PartnerShadowTally::applyJournalEvent(id, payload, root);
    });
    journal.submit(PartnerShadowTally::journalKind, eventPayload("2026-03-01", "candidateOnly", "lookback",
                                                                 R"({"outcome":"candidateOnly"})"));
    for (;;) ::pause();
});

TEST_F(PartnerShadowTallyTest, KilledBetweenStateAndLogCountsOnceAndAppendsTheLineOnce) {
    test::HelperProcess child("partner-tally-crash", {journalFolder.string(), folder.string()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForSignal()) << "exit " << child.wait();
    ASSERT_TRUE(child.kill());
    ASSERT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days[\"2026-03-01\"].candidateOnly, (.unprojected | length)]"),
              "[1,1]");
    ASSERT_FALSE(fs::exists(file(PartnerShadowTally::probesFile)));

    auto journal = makeJournal();
    PartnerShadowTally::registerJournalHandlers(*journal);
    journal->replay();
    journal->drain();
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days[\"2026-03-01\"].candidateOnly, (.unprojected | length)]"),
              "[1,1]");
    const std::string id = jq(file(PartnerShadowTally::stateFile), ".unprojected[0]");
    EXPECT_EQ(jq(file(PartnerShadowTally::probesFile), ".intentID"), id);

    // The next event finds the line: the first id leaves "unprojected", the second takes its place.
    journal->submit(PartnerShadowTally::journalKind, eventPayload("2026-03-01", "both", "lookback", "{}"));
    journal->drain();
    EXPECT_EQ(jq(file(PartnerShadowTally::stateFile), "[.days[\"2026-03-01\"], (.unprojected | length)]"),
              R"([{"both":1,"candidateOnly":1},1])");
    EXPECT_NE(jq(file(PartnerShadowTally::stateFile), ".unprojected[0]"), id);
    EXPECT_EQ(test::runTool("wc -l < " + test::quoted(file(PartnerShadowTally::probesFile))).output, "2\n");
}

}  // namespace
}  // namespace partner_shadow_tally_tests
}  // namespace burlix
