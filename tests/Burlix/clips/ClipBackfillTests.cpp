#include "Burlix/clips/ClipBackfill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "tests/support/CountingPublications.h"

namespace burlix {
namespace clip_backfill_tests {
namespace {

namespace fs = std::filesystem;
using Job = ClipBackfill::Job;
using Report = ClipBackfill::Report;

ClipMetadataSync::BackfillResult synced(std::int64_t rewritten, std::int64_t failed, bool snapshot, bool capacity = false,
                                        std::optional<std::string> stoppedAt = std::nullopt) {
    ClipMetadataSync::BackfillResult result;
    result.rewritten = rewritten;
    result.failed = failed;
    if (snapshot) result.snapshot = fs::path("/snapshots/s.json");
    result.capacityBlocked = capacity;
    result.stoppedAt = std::move(stoppedAt);
    return result;
}

Report report(std::string id, std::string summary = {}, std::int64_t changes = 0, std::optional<std::string> error = std::nullopt) {
    Report made;
    made.id = std::move(id);
    made.summary = std::move(summary);
    made.changes = changes;
    made.error = std::move(error);
    return made;
}

Report applyReport(std::string id, std::int64_t applied, std::int64_t conflicts, std::int64_t skipped) {
    Report made = report(std::move(id));
    made.applied = applied;
    made.conflicts = conflicts;
    made.skipped = skipped;
    return made;
}

// A runner on a manual main executor whose scripted jobs wait at a gate the test opens, so a
// stop asked on the main actor always lands while the job's work is under way.
struct ClipBackfillTest : ::testing::Test {
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    test::CountingPublications counters;
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;  // progress handed to each job
    std::atomic<int> dedupeRuns{0};
    std::shared_ptr<ClipBackfill> runner;

    // Grouped counts follow the user's locale; these cases read as en_US.
    void SetUp() override {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        MainActor::install(main);
    }
    void TearDown() override {
        ::unsetenv("LC_ALL");
        open();
        if (runner) runner->shutdown();
        runner.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }

    void open() {
        if (gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) opened.set_value();
    }

    // Work whose slots each wait at the gate, report (1, 2) and return `value`.
    template <typename T>
    auto gated(T value) {
        return [this, value](auto&&... arguments) {
            gate.wait();
            if constexpr (sizeof...(arguments) >= 2) {
                auto&& progress = std::get<sizeof...(arguments) - 2>(std::forward_as_tuple(arguments...));
                progress(1, 2);
            }
            return value;
        };
    }

    void make(ClipBackfill::Work work) {
        work.clips = [] { return fs::path("/clips"); };
        runner = ClipBackfill::make(std::move(work), counters);
    }
    // Lets the job's work run to its end and the main actor take in what it posted.
    void finishRun() {
        open();
        runner->join();
        main->runUntilIdle();
    }
    std::string statusOf(Job job) {
        const auto& texts = runner->status.value();
        const auto found = texts.find(job);
        return found == texts.end() ? std::string("<none>") : found->second;
    }
};

TEST_F(ClipBackfillTest, EachJobsResultBecomesItsStatusAndAStopIsSaidFirst) {
    ClipBackfill::SoundTagCounts fiveLabels{12, {{"Slurp", 1}, {"Vacuum Cleaner", 9}, {"Knock", 4}, {"Cough", 2}, {"Hum", 0}}, 1};
    const ClipMetadataSync::BackfillResult stoppedAt = synced(3, 0, true, false, "ABC");
    struct Row {
        const char* name;
        Job job;
        std::function<void(ClipBackfill::Work&)> script;
        bool stop;
        std::string expected;
    };
    const Row rows[] = {
        {"no key", Job::transcribe, [&](auto& w) { w.transcribe = gated(std::optional<ClipBackfill::TranscribeCounts>()); }, false, "No OpenAI key"},
        {"nothing transcribed", Job::transcribe, [&](auto& w) { w.transcribe = gated(std::optional(ClipBackfill::TranscribeCounts{})); }, false, "Nothing to transcribe"},
        {"transcribed", Job::transcribe, [&](auto& w) { w.transcribe = gated(std::optional(ClipBackfill::TranscribeCounts{3, 2, 1})); }, false,
         "Transcribed 5 \u00B7 3 with speech \u00B7 1 failed"},
        {"model not loaded", Job::tagKorvath, [&](auto& w) { w.tagKorvath = gated(std::optional<ClipBackfill::KorvathTagCounts>()); }, false, "Couldn't load the model"},
        {"korvath pieces", Job::tagKorvath,
         [&](auto& w) { w.tagKorvath = gated(std::optional(ClipBackfill::KorvathTagCounts{2, 0, 0, 0, 4, 0, "EPERM"})); }, false,
         "Tagged 2 blue \u00B7 0 purple \u00B7 4 Roviro heard \u2192 Routine \u00B7 Comments: EPERM"},
        {"nothing to move", Job::horseSingles, [&](auto& w) { w.horseSingles = gated(ClipBackfill::MoveCounts{}); }, false, "Nothing to move"},
        {"stopped move", Job::horseSingles, [&](auto& w) { w.horseSingles = gated(ClipBackfill::MoveCounts{3, 0}); }, true,
         "Stopped \u00B7 Moved 3 to Horse Singles"},
        {"stopped with nothing", Job::sequenceTags, [&](auto& w) { w.sequenceTags = gated(std::int64_t{0}); }, true, "Stopped"},
        {"sequence tags", Job::sequenceTags, [&](auto& w) { w.sequenceTags = gated(std::int64_t{4}); }, false, "Tagged 4 first calls Canceled speech"},
        {"recolored, grouped", Job::recolorTags, [&](auto& w) { w.recolorTags = gated(FinderTags::RecolorResult{1500, 2}); }, false,
         "Recolored 1,500 clips \u00B7 2 failed"},
        {"greens without judging", Job::speechSingles, [&](auto& w) { w.speechSingles = gated(ClipBackfill::SpeechSinglesCounts{0, 0, 2}); }, false,
         "Nothing to judge \u00B7 2 tagged Green there"},
        {"stopped judging nothing", Job::speechSingles, [&](auto& w) { w.speechSingles = gated(ClipBackfill::SpeechSinglesCounts{0, 0, 2}); }, true,
         "Stopped"},
        {"no orange", Job::retireOrange, [&](auto& w) { w.retireOrange = gated(OrangeRetirement::Result{}); }, false, "No Orange left"},
        {"orange failed", Job::retireOrange, [&](auto& w) { w.retireOrange = gated(OrangeRetirement::Result{2, {"/a", "/b"}}); }, false,
         "Removed Orange from 2 files \u00B7 2 failed"},
        {"three labels of five", Job::removeSoundTags, [&](auto& w) { w.removeSoundTags = gated(fiveLabels); }, false,
         "Removed sound tags from 12 clips (Vacuum Cleaner 9, Knock 4, Cough 2) \u00B7 1 failed"},
        {"nothing to explain", Job::explainMissed, [&](auto& w) { w.explainMissed = gated(ClipBackfill::ExplainCounts{}); }, false, "Nothing to explain"},
        {"checked", Job::checkSpeechSamples, [&](auto& w) { w.checkSpeechSamples = gated(ClipBackfill::SpeechSampleCounts{4, 1, 0}); }, false,
         "Checked 5 \u00B7 deleted 1 as speech"},
        {"trashed", Job::trashBackground, [&](auto& w) { w.trashBackground = gated(BackgroundClipPurge::Result{.moved = 2, .bytes = 8192}); }, false,
         "Moved 2 clips \u00B7 8 KB to the Trash"},
        {"sync off", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return false; };
             w.syncFLACMetadata = [](auto&&...) -> ClipMetadataSync::BackfillResult { ADD_FAILURE() << "ran with sync off"; return {}; };
         }, false, "FLAC metadata sync is off"},
        {"sync stopped at a clip", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return true; };
             w.syncFLACMetadata = gated(stoppedAt);
         }, false, "Stopped at clip ABC: its tags changed; recovery copies retained \u00B7 sync is off"},
        {"recovery storage full", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return true; };
             w.syncFLACMetadata = gated(synced(1200, 0, true, true));
         }, false, "Recovery storage full \u00B7 synced 1,200 \u00B7 retry after label recovery"},
        {"snapshot failed", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return true; };
             w.syncFLACMetadata = gated(synced(0, 1, false));
         }, false, "Tag snapshot failed: nothing rewritten \u00B7 sync is off"},
        {"nothing to sync", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return true; };
             w.syncFLACMetadata = gated(synced(0, 0, true));
         }, false, "Nothing to sync"},
        {"synced", Job::syncFLACMetadata, [&](auto& w) {
             w.flacMetadataSyncEnabled = [] { return true; };
             w.syncFLACMetadata = gated(synced(2, 1, true));
         }, false, "Synced 2 clips \u00B7 1 failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        opened = {};
        gate = opened.get_future().share();
        ClipBackfill::Work work;
        row.script(work);
        make(std::move(work));
        runner->start(row.job);
        EXPECT_EQ(runner->running.value(), row.job);
        EXPECT_EQ(statusOf(row.job), "Scanning\u2026");
        if (row.stop) {
            runner->stop();
            EXPECT_TRUE(runner->stopping.value());
        }
        finishRun();
        EXPECT_EQ(statusOf(row.job), row.expected);
        EXPECT_EQ(runner->running.value(), std::nullopt) << "every outcome ends the job";
        EXPECT_FALSE(runner->stopping.value());
        runner.reset();
    }
}

TEST_F(ClipBackfillTest, ProgressShowsOnlyWhileItsJobRunsUnstopped) {
    std::promise<void> reachedProgress;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    ClipBackfill::Work work;
    ClipBackfill::Progress late;
    work.horseSingles = [&](const fs::path&, const ClipBackfill::Progress& progress, const ClipBackfill::ShouldStop&) {
        progress(3, 10);
        late = progress;
        reachedProgress.set_value();
        resumed.wait();
        return ClipBackfill::MoveCounts{1, 0};
    };
    make(std::move(work));
    runner->start(Job::horseSingles);
    reachedProgress.get_future().wait();
    main->runUntilIdle();
    EXPECT_EQ(statusOf(Job::horseSingles), "3 of 10");

    resume.set_value();
    runner->join();
    main->runUntilIdle();
    EXPECT_EQ(statusOf(Job::horseSingles), "Moved 1 to Horse Singles");
    late(9, 10);  // a progress report that arrives after the final text
    main->runUntilIdle();
    EXPECT_EQ(statusOf(Job::horseSingles), "Moved 1 to Horse Singles");
}

TEST_F(ClipBackfillTest, AStartWhileBusyChangesNothingAndEmptySlotsSayNotBuilt) {
    ClipBackfill::Work work;
    work.horseSingles = gated(ClipBackfill::MoveCounts{1, 0});
    work.recolorTags = gated(FinderTags::RecolorResult{});
    make(std::move(work));

    runner->start(Job::removeSoundTags);
    EXPECT_EQ(statusOf(Job::removeSoundTags), "Not built yet");
    EXPECT_EQ(runner->running.value(), std::nullopt) << "nothing runs for an empty slot";

    runner->start(Job::horseSingles);
    const auto before = counters.count("ClipBackfill.status");
    runner->start(Job::recolorTags);
    runner->start(Job::explainMissed);
    EXPECT_EQ(runner->running.value(), Job::horseSingles);
    EXPECT_EQ(statusOf(Job::recolorTags), "<none>");
    EXPECT_EQ(statusOf(Job::explainMissed), "<none>");
    EXPECT_EQ(counters.count("ClipBackfill.status"), before);

    runner->stop();
    runner->stop();
    finishRun();
    EXPECT_EQ(statusOf(Job::horseSingles), "Stopped \u00B7 Moved 1 to Horse Singles");
    runner->stop();  // idle: nothing to stop
    EXPECT_FALSE(runner->stopping.value());
}

TEST_F(ClipBackfillTest, ModelUsageStoresItsCountsAndOnlyAStoredStopSaysStopped) {
    ModelUsageDays days;
    const auto standard = *ModelUsageIdentity::key(RoviroModelChoice::standard, std::nullopt);
    days["2026-12-01"][standard] = {.detections = 1200, .captures = 1300};
    days["2026-12-02"][standard] = {.detections = 34, .captures = 40};
    days["2026-12-03"];
    struct Row {
        bool stored;
        bool stop;
        const char* expected;
    };
    for (const Row row : {Row{true, false, "Counted 3 days \u00B7 1,234 detections"},
                          Row{true, true, "Stopped \u00B7 Counted 3 days \u00B7 1,234 detections"},
                          Row{false, false, "Can't save model counts \u00B7 Retry"},
                          Row{false, true, "Can't save model counts \u00B7 Retry"}}) {
        SCOPED_TRACE(row.expected);
        opened = {};
        gate = opened.get_future().share();
        std::optional<ModelUsageDays> handed;
        ClipBackfill::Work work;
        work.modelUsageScan = gated(days);
        work.modelUsageStore = [&](ModelUsageDays given, std::function<void(bool)> done) {
            handed = std::move(given);
            MainActor::async([done, stored = row.stored] { done(stored); });
        };
        make(std::move(work));
        runner->start(Job::modelUsage);
        if (row.stop) runner->stop();
        finishRun();
        EXPECT_EQ(handed, days) << "the partial counts of a stopped scan are stored too";
        EXPECT_EQ(statusOf(Job::modelUsage), row.expected);
        EXPECT_EQ(runner->running.value(), std::nullopt);
        runner.reset();
    }
}

// A count of one reads in the singular, the others in the plural.
TEST(ClipBackfillStatusText, OneOfAThingIsSingular) {
    namespace Status = ClipBackfillStatus;
    const struct {
        std::string text;
        const char* expected;
    } rows[] = {
        {Status::modelUsage(1, 1, true), "Counted 1 day \u00B7 1 detection"},
        {Status::modelUsage(0, 2, true), "Counted 0 days \u00B7 2 detections"},
        {Status::sequenceTags(1), "Tagged 1 first call Canceled speech"},
        {Status::recolorTags({.changed = 1, .failed = 0}), "Recolored 1 clip"},
        {Status::retireOrange({.removed = 1, .failed = {}}), "Removed Orange from 1 file"},
        {Status::explainMissed({.explained = 1, .failed = 0}), "Explained 1 missed call"},
        {Status::explainMissed({.explained = 2, .failed = 0}), "Explained 2 missed calls"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.text, row.expected);
}

TEST_F(ClipBackfillTest, ADryRunStartedWithAnotherJobInOneTurnFindsTheRunnerBusy) {
    ClipBackfill::Work work;
    work.dedupeDoubles = [this](auto&&...) {
        ++dedupeRuns;
        return report("R1");
    };
    work.horseSingles = gated(ClipBackfill::MoveCounts{});
    make(std::move(work));
    runner->start(Job::dedupeDoubles);
    EXPECT_EQ(runner->running.value(), std::nullopt) << "the dry run starts in a task of its own";
    runner->start(Job::horseSingles);
    EXPECT_EQ(runner->running.value(), Job::horseSingles);
    finishRun();
    EXPECT_EQ(dedupeRuns.load(), 0);
    EXPECT_EQ(runner->dedupeReport.value(), std::nullopt);
    EXPECT_EQ(statusOf(Job::horseSingles), "Nothing to move");
    EXPECT_EQ(statusOf(Job::dedupeDoubles), "<none>");
}

TEST_F(ClipBackfillTest, AnApplyRunsOnlyWithTheHeldErrorFreeDryRunsID) {
    std::vector<std::optional<Report>> approvals;
    Report next;
    ClipBackfill::Work work;
    work.dedupeDoubles = [&](const fs::path&, const fs::path& state, bool dryRun, const std::optional<Report>& approved,
                             const ClipBackfill::ShouldStop&) {
        EXPECT_EQ(state.filename(), "dedupe");
        approvals.push_back(approved);
        Report report = next;
        report.dryRun = dryRun;
        return report;
    };
    make(std::move(work));
    const auto call = [&](bool dryRun, std::optional<std::string> id) {
        std::optional<std::optional<Report>> answer;
        runner->dedupe(dryRun, std::move(id), [&](std::optional<Report> report) { answer = std::move(report); });
        runner->join();
        main->runUntilIdle();
        EXPECT_TRUE(answer.has_value()) << "every call answers";
        return answer.value_or(std::nullopt);
    };

    next = report("DRY", "2 groups \u00B7 3 clips to retire", 2);
    ASSERT_TRUE(call(true, std::nullopt));
    EXPECT_EQ(statusOf(Job::dedupeDoubles), "2 groups \u00B7 3 clips to retire");

    EXPECT_FALSE(call(false, "OTHER")) << "another id";
    EXPECT_FALSE(call(false, std::nullopt)) << "no id";
    EXPECT_EQ(approvals.size(), 1u) << "refusals run nothing";

    next = applyReport("APPLY", 3, 1, 0);
    const auto applied = call(false, "DRY");
    ASSERT_TRUE(applied);
    ASSERT_TRUE(approvals.back());
    EXPECT_EQ(approvals.back()->id, "DRY") << "the held dry run is handed over";
    EXPECT_EQ(statusOf(Job::dedupeDoubles), "Marked 3 \u00B7 1 conflicts \u00B7 0 skipped");
    EXPECT_FALSE(call(false, "DRY")) << "the held report is now the apply's";

    next = report("BAD", {}, 0, "flac-sync-enabled");
    ASSERT_TRUE(call(true, std::nullopt));
    EXPECT_EQ(statusOf(Job::dedupeDoubles), "flac-sync-enabled");
    EXPECT_FALSE(call(false, "BAD")) << "a dry run with an error cannot be applied";
    EXPECT_EQ(runner->running.value(), std::nullopt);
}

TEST_F(ClipBackfillTest, TheTrimReportsItsOwnProgressAndSummary) {
    ClipBackfill::Work work;
    work.trimExtendedHorse = [this](const fs::path&, bool dryRun, bool writeReport, const ClipBackfill::ShouldStop&,
                                    const ClipBackfill::Progress& progress) {
        EXPECT_TRUE(writeReport);
        gate.wait();
        progress(2, 5);
        Report made = report("T", "1 clip to trim", 1);
        made.dryRun = dryRun;
        return made;
    };
    make(std::move(work));
    std::optional<Report> answered;
    runner->trimExtendedHorse(true, std::nullopt, [&](std::optional<Report> report) { answered = report; });
    EXPECT_EQ(statusOf(Job::trimExtendedHorse), "Checking clips\u2026");
    runner->stop();  // a trim's progress shows even after a stop
    finishRun();
    ASSERT_TRUE(answered);
    EXPECT_EQ(statusOf(Job::trimExtendedHorse), "1 clip to trim");
    EXPECT_EQ(runner->trimReport.value(), answered);
}

TEST_F(ClipBackfillTest, JobsKeepTheirNamesAndEveryPublicationIsCounted) {
    ASSERT_EQ(ClipBackfill::allJobs.size(), 15u);
    for (const Job job : ClipBackfill::allJobs) EXPECT_EQ(fromRawValue<Job>(rawValue(job)), job);
    EXPECT_EQ(rawValue(ClipBackfill::allJobs.front()), "trimExtendedHorse");
    EXPECT_EQ(rawValue(ClipBackfill::allJobs.back()), "checkSpeechSamples");
    EXPECT_EQ(fromRawValue<Job>("RetireOrange"), std::nullopt);

    ClipBackfill::Work work;
    work.retireOrange = gated(OrangeRetirement::Result{});
    make(std::move(work));
    runner->start(Job::retireOrange);
    finishRun();
    // running (set, cleared), stopping (false twice), status (Scanning…, "1 of 2", the final text).
    EXPECT_EQ(counters.count("ClipBackfill.running"), 2u);
    EXPECT_EQ(counters.count("ClipBackfill.stopping"), 2u);
    EXPECT_EQ(counters.count("ClipBackfill.status"), 3u);
}

}  // namespace
}  // namespace clip_backfill_tests
}  // namespace burlix
