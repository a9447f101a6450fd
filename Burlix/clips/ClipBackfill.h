#pragma once
// ClipBackfill: the runner of the fifteen maintenance jobs that sweep the whole clip library
// (retagging, refiling, transcribing, counting, trashing, rewriting older clips) so that older
// clips match what new ones get by themselves. One job at a time, on one worker thread per run
// (joined, never detached), with a short status text per job, a cooperative stop between clips
// and, for the two jobs that change clips irreversibly (dedupeDoubles, trimExtendedHorse), a dry
// run whose report an apply must name by its id.
//
// The work of each job is a slot of `Work`, filled at launch by whoever owns the job; an empty
// slot is a job not built yet: `start` sets its status to "Not built yet" and runs nothing.
//
// Main actor for every member; the jobs' work runs on the worker thread and reaches back through
// main-actor tasks that hold the runner weakly. Only the stop flag is shared across threads, under
// its own lock. `shutdown` (at quit, before the journal closes) raises the flag and joins.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Burlix/clips/BackgroundClipPurge.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Published.h"

namespace burlix {

class ClipBackfill : public std::enable_shared_from_this<ClipBackfill> {
public:
    enum class Job {
        trimExtendedHorse,
        dedupeDoubles,
        transcribe,
        tagKorvath,
        modelUsage,
        horseSingles,
        sequenceTags,
        trashBackground,
        recolorTags,
        speechSingles,
        retireOrange,
        removeSoundTags,
        explainMissed,
        syncFLACMetadata,
        checkSpeechSamples,
    };
    // Declaration order: the order the control socket lists them in.
    static const std::array<Job, 15> allJobs;

    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
    using ShouldStop = std::function<bool()>;

    // --- what the callees give back ---
    struct TranscribeCounts {
        std::int64_t speech = 0, none = 0, failed = 0;
    };
    struct KorvathTagCounts {
        std::int64_t blue = 0, purple = 0, roviroMisses = 0, korvathMisses = 0, heard = 0, renamed = 0;
        std::optional<std::string> commentError;
    };
    struct MoveCounts {
        std::int64_t moved = 0, failed = 0;
    };
    struct SpeechSinglesCounts {
        std::int64_t judged = 0, moved = 0, greens = 0;
    };
    struct SoundTagCounts {
        std::int64_t changed = 0;
        std::vector<std::pair<std::string, std::int64_t>> removed;  // per label
        std::int64_t failed = 0;
    };
    struct ExplainCounts {
        std::int64_t explained = 0, failed = 0;
    };
    struct SpeechSampleCounts {
        std::int64_t checked = 0, deleted = 0, failed = 0;
    };
    // A report of one of the two reviewed jobs, as far as the runner, the page and the control
    // socket need it; its owner fills it from its own report type.
    struct Report {
        std::string id;
        bool dryRun = true;
        std::optional<std::string> error;
        std::string summary;          // the owner's one-line summary (its error text when it has one)
        std::int64_t changes = 0;     // what a confirmation would change (dedupe: groups; trim: clips + siblings)
        std::int64_t applied = 0, conflicts = 0, skipped = 0;  // dedupe applies
        std::string encoded = "{}";   // the owner's JSON encoding, for the control socket
        friend bool operator==(const Report&, const Report&) = default;
    };

    // One slot per job; an empty slot is a job not built yet. The folders are asked afresh for
    // every run.
    struct Work {
        std::function<std::filesystem::path()> clips;           // the clip root
        std::function<std::filesystem::path()> snapshotFolder;  // the metadata sync's snapshots
        std::function<std::filesystem::path()> dedupeState;     // the duplicate-doubles state folder

        std::function<Report(const std::filesystem::path& clips, bool dryRun, bool writeReport, const ShouldStop&,
                             const Progress&)>
            trimExtendedHorse;
        std::function<Report(const std::filesystem::path& clips, const std::filesystem::path& state, bool dryRun,
                             const std::optional<Report>& approved, const ShouldStop&)>
            dedupeDoubles;
        std::function<std::optional<TranscribeCounts>(const Progress&, const ShouldStop&)> transcribe;
        std::function<std::optional<KorvathTagCounts>(const Progress&, const ShouldStop&)> tagKorvath;
        std::function<ModelUsageDays(const std::filesystem::path&, const Progress&, const ShouldStop&)> modelUsageScan;
        // Main actor: stores the counts durably and tells whether every day was stored.
        std::function<void(ModelUsageDays, std::function<void(bool)>)> modelUsageStore;
        std::function<MoveCounts(const std::filesystem::path&, const Progress&, const ShouldStop&)> horseSingles;
        std::function<std::int64_t(const std::filesystem::path&, const Progress&, const ShouldStop&)> sequenceTags;
        std::function<BackgroundClipPurge::Result(const std::filesystem::path&, const Progress&, const ShouldStop&)>
            trashBackground;
        std::function<FinderTags::RecolorResult(const std::filesystem::path&, const Progress&, const ShouldStop&)>
            recolorTags;
        std::function<SpeechSinglesCounts(const std::filesystem::path&, const Progress&, const ShouldStop&)> speechSingles;
        std::function<OrangeRetirement::Result(const std::filesystem::path&, const Progress&, const ShouldStop&)>
            retireOrange;
        std::function<SoundTagCounts(const std::filesystem::path&, const Progress&, const ShouldStop&)> removeSoundTags;
        std::function<ExplainCounts(const std::filesystem::path&, const Progress&, const ShouldStop&)> explainMissed;
        std::function<bool()> flacMetadataSyncEnabled;
        std::function<ClipMetadataSync::BackfillResult(const std::filesystem::path& clips,
                                                       const std::filesystem::path& snapshotFolder, const Progress&,
                                                       const ShouldStop&)>
            syncFLACMetadata;
        std::function<SpeechSampleCounts(const std::filesystem::path&, const Progress&, const ShouldStop&)>
            checkSpeechSamples;
    };

    // A runner over `work` (missing folders take the standard ones). Main actor.
    static std::shared_ptr<ClipBackfill> make(Work work, PublicationCounters& counters);
    // The application's runner, created on first use with no job built; `setWork` fills it.
    static ClipBackfill& shared();
    ~ClipBackfill();
    ClipBackfill(const ClipBackfill&) = delete;
    ClipBackfill& operator=(const ClipBackfill&) = delete;

    // Replaces the slots (at launch, before any job runs).
    void setWork(Work work);
    bool isBuilt(Job job) const;

    Published<std::optional<Job>> running;
    Published<bool> stopping;
    Published<std::map<Job, std::string>> status;
    Published<std::optional<Report>> dedupeReport;
    Published<std::optional<Report>> trimReport;

    // Starts the job and returns at once. The two reviewed jobs launch their dry run in a main-actor
    // task of its own (which refuses when busy); any other job does nothing while one runs.
    void start(Job job);
    // Asks the running job to stop at its next clip; nothing when idle.
    void stop();
    // Runs a reviewed job to its end; `done` hears its report, or none when refused (a job runs, or
    // an apply without the matching error-free held dry run).
    void dedupe(bool dryRun, std::optional<std::string> reportID, std::function<void(std::optional<Report>)> done);
    void trimExtendedHorse(bool dryRun, std::optional<std::string> reportID,
                           std::function<void(std::optional<Report>)> done);

    // Raises the stop flag and waits for the worker thread; its last main-actor tasks, if any,
    // still land later. At quit, before the journal closes; also used by tests to let a run end.
    void shutdown();
    // Waits for the worker thread of the current or last run (tests).
    void join();
    // At quit: raises the stop flag and hands over the worker thread, for the caller to join off
    // the main thread; an empty thread when none runs.
    std::thread releaseForQuit();

private:
    struct StopFlag {
        std::mutex lock;
        bool stopped = false;
        bool read() {
            const std::lock_guard hold(lock);
            return stopped;
        }
        void set(bool value) {
            const std::lock_guard hold(lock);
            stopped = value;
        }
    };

    ClipBackfill(Work work, PublicationCounters& counters);
    void begin(Job job, std::string firstStatus);
    void launch(std::function<void()> body);
    void setStatus(Job job, std::string text);
    void finish(Job job, std::string text);
    Progress progressFor(Job job, bool trimProgress);
    void finishModelUsage(ModelUsageDays days);

    Work work_;
    std::shared_ptr<StopFlag> stopFlag_ = std::make_shared<StopFlag>();
    std::thread worker_;
};

std::string_view rawValue(ClipBackfill::Job job);
template <>
std::span<const ClipBackfill::Job> allCases<ClipBackfill::Job>();
template <>
std::optional<ClipBackfill::Job> fromRawValue<ClipBackfill::Job>(std::string_view text);

// The status texts of finished jobs (ClipBackfillStatus.cpp).
namespace ClipBackfillStatus {
inline constexpr const char* notBuilt = "Not built yet";
std::string transcribe(const std::optional<ClipBackfill::TranscribeCounts>& result);
std::string tagKorvath(const std::optional<ClipBackfill::KorvathTagCounts>& result);
std::string horseSingles(const ClipBackfill::MoveCounts& result);
std::string sequenceTags(std::int64_t tagged);
std::string recolorTags(const FinderTags::RecolorResult& result);
std::string speechSingles(const ClipBackfill::SpeechSinglesCounts& result);
std::string retireOrange(const OrangeRetirement::Result& result);
std::string removeSoundTags(const ClipBackfill::SoundTagCounts& result);
std::string explainMissed(const ClipBackfill::ExplainCounts& result);
std::string syncFLACMetadata(const ClipMetadataSync::BackfillResult& result);
std::string checkSpeechSamples(const ClipBackfill::SpeechSampleCounts& result);
// "Counted {days} days · {detections} detections", or the retry text when the store failed.
std::string modelUsage(std::int64_t days, std::int64_t detections, bool stored);
std::string dedupeApplied(const ClipBackfill::Report& report);
// A stopped job's text: "Stopped" for a "Nothing…" text, else "Stopped · " + the text.
std::string stopped(const std::string& text);
}  // namespace ClipBackfillStatus

}  // namespace burlix
