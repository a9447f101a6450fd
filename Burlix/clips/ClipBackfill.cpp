#include "Burlix/clips/ClipBackfill.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace fs = std::filesystem;
using Job = ClipBackfill::Job;

const std::array<Job, 15> ClipBackfill::allJobs{
    Job::trimExtendedHorse, Job::dedupeDoubles, Job::transcribe,     Job::tagKorvath,    Job::modelUsage,
    Job::horseSingles,      Job::sequenceTags,  Job::trashBackground, Job::recolorTags,   Job::speechSingles,
    Job::retireOrange,      Job::removeSoundTags, Job::explainMissed, Job::syncFLACMetadata, Job::checkSpeechSamples,
};

std::string_view rawValue(Job job) {
    switch (job) {
        case Job::trimExtendedHorse: return "trimExtendedHorse";
        case Job::dedupeDoubles: return "dedupeDoubles";
        case Job::transcribe: return "transcribe";
        case Job::tagKorvath: return "tagKorvath";
        case Job::modelUsage: return "modelUsage";
        case Job::horseSingles: return "horseSingles";
        case Job::sequenceTags: return "sequenceTags";
        case Job::trashBackground: return "trashBackground";
        case Job::recolorTags: return "recolorTags";
        case Job::speechSingles: return "speechSingles";
        case Job::retireOrange: return "retireOrange";
        case Job::removeSoundTags: return "removeSoundTags";
        case Job::explainMissed: return "explainMissed";
        case Job::syncFLACMetadata: return "syncFLACMetadata";
        case Job::checkSpeechSamples: return "checkSpeechSamples";
    }
    return "";
}

template <>
std::span<const Job> allCases<Job>() {
    return ClipBackfill::allJobs;
}

template <>
std::optional<Job> fromRawValue<Job>(std::string_view text) {
    return findRawValue<Job>(text);
}

namespace {

ClipBackfill::Work withStandardFolders(ClipBackfill::Work work) {
    if (!work.clips) work.clips = [] { return CaptureLayout::defaultClipsRoot(); };
    if (!work.snapshotFolder) work.snapshotFolder = [] { return ClipMetadataSync::snapshotFolder(); };
    if (!work.dedupeState) work.dedupeState = [] { return TestRun::home() / ".local/state/burlix/dedupe"; };
    return work;
}

// The text a generic job's work ends with; runs on the worker thread.
std::string runJob(Job job, const ClipBackfill::Work& work, const ClipBackfill::Progress& progress,
                   const ClipBackfill::ShouldStop& shouldStop) {
    const auto clips = [&work] { return work.clips(); };
    switch (job) {
        case Job::transcribe: return ClipBackfillStatus::transcribe(work.transcribe(progress, shouldStop));
        case Job::tagKorvath: return ClipBackfillStatus::tagKorvath(work.tagKorvath(progress, shouldStop));
        case Job::horseSingles: return ClipBackfillStatus::horseSingles(work.horseSingles(clips(), progress, shouldStop));
        case Job::sequenceTags: return ClipBackfillStatus::sequenceTags(work.sequenceTags(clips(), progress, shouldStop));
        case Job::trashBackground:
            return BackgroundClipPurge::statusLine(work.trashBackground(clips(), progress, shouldStop));
        case Job::recolorTags: return ClipBackfillStatus::recolorTags(work.recolorTags(clips(), progress, shouldStop));
        case Job::speechSingles:
            return ClipBackfillStatus::speechSingles(work.speechSingles(clips(), progress, shouldStop));
        case Job::retireOrange: return ClipBackfillStatus::retireOrange(work.retireOrange(clips(), progress, shouldStop));
        case Job::removeSoundTags:
            return ClipBackfillStatus::removeSoundTags(work.removeSoundTags(clips(), progress, shouldStop));
        case Job::explainMissed:
            return ClipBackfillStatus::explainMissed(work.explainMissed(clips(), progress, shouldStop));
        case Job::syncFLACMetadata:
            if (!work.flacMetadataSyncEnabled()) return "FLAC metadata sync is off";
            return ClipBackfillStatus::syncFLACMetadata(
                work.syncFLACMetadata(clips(), work.snapshotFolder(), progress, shouldStop));
        case Job::checkSpeechSamples:
            return ClipBackfillStatus::checkSpeechSamples(work.checkSpeechSamples(clips(), progress, shouldStop));
        case Job::trimExtendedHorse:
        case Job::dedupeDoubles:
        case Job::modelUsage: break;  // runs its own way
    }
    return {};
}

}  // namespace

std::shared_ptr<ClipBackfill> ClipBackfill::make(Work work, PublicationCounters& counters) {
    return std::shared_ptr<ClipBackfill>(new ClipBackfill(std::move(work), counters));
}

ClipBackfill& ClipBackfill::shared() {
    static const std::shared_ptr<ClipBackfill> runner = make({}, CPULedgerPublications::shared());
    return *runner;
}

ClipBackfill::ClipBackfill(Work work, PublicationCounters& counters)
    : running(std::nullopt, "ClipBackfill.running", counters),
      stopping(false, "ClipBackfill.stopping", counters),
      status({}, "ClipBackfill.status", counters),
      dedupeReport(std::nullopt, "ClipBackfill.dedupeReport", counters),
      trimReport(std::nullopt, "ClipBackfill.trimReport", counters),
      work_(withStandardFolders(std::move(work))) {}

ClipBackfill::~ClipBackfill() { shutdown(); }

void ClipBackfill::setWork(Work work) { work_ = withStandardFolders(std::move(work)); }

bool ClipBackfill::isBuilt(Job job) const {
    switch (job) {
        case Job::trimExtendedHorse: return static_cast<bool>(work_.trimExtendedHorse);
        case Job::dedupeDoubles: return static_cast<bool>(work_.dedupeDoubles);
        case Job::transcribe: return static_cast<bool>(work_.transcribe);
        case Job::tagKorvath: return static_cast<bool>(work_.tagKorvath);
        case Job::modelUsage: return work_.modelUsageScan && work_.modelUsageStore;
        case Job::horseSingles: return static_cast<bool>(work_.horseSingles);
        case Job::sequenceTags: return static_cast<bool>(work_.sequenceTags);
        case Job::trashBackground: return static_cast<bool>(work_.trashBackground);
        case Job::recolorTags: return static_cast<bool>(work_.recolorTags);
        case Job::speechSingles: return static_cast<bool>(work_.speechSingles);
        case Job::retireOrange: return static_cast<bool>(work_.retireOrange);
        case Job::removeSoundTags: return static_cast<bool>(work_.removeSoundTags);
        case Job::explainMissed: return static_cast<bool>(work_.explainMissed);
        case Job::syncFLACMetadata: return work_.flacMetadataSyncEnabled && work_.syncFLACMetadata;
        case Job::checkSpeechSamples: return static_cast<bool>(work_.checkSpeechSamples);
    }
    return false;
}

void ClipBackfill::setStatus(Job job, std::string text) {
    auto texts = status.value();
    texts[job] = std::move(text);
    status.set(std::move(texts));
}

void ClipBackfill::begin(Job job, std::string firstStatus) {
    running.set(job);
    stopping.set(false);
    stopFlag_->set(false);
    setStatus(job, std::move(firstStatus));
}

void ClipBackfill::finish(Job job, std::string text) {
    setStatus(job, std::move(text));
    running.set(std::nullopt);
    stopping.set(false);
}

void ClipBackfill::launch(std::function<void()> body) {
    // The last run's thread has posted its finish and is ending; joining it costs nothing.
    join();
    worker_ = std::thread(std::move(body));
}

ClipBackfill::Progress ClipBackfill::progressFor(Job job, bool trimProgress) {
    const std::weak_ptr<ClipBackfill> weak = weak_from_this();
    return [weak, job, trimProgress](std::int64_t done, std::int64_t total) {
        MainActor::async([weak, job, trimProgress, done, total] {
            const auto self = weak.lock();
            if (!self || self->running.value() != job) return;
            if (trimProgress) {
                self->setStatus(job, fmt::format("Trimming {} / {}", done, total));
            } else if (!self->stopping.value()) {
                self->setStatus(job, fmt::format("{} of {}", done, total));
            }
        });
    };
}

void ClipBackfill::start(Job job) {
    const std::weak_ptr<ClipBackfill> weak = weak_from_this();
    if (job == Job::dedupeDoubles || job == Job::trimExtendedHorse) {
        MainActor::async([weak, job] {
            const auto self = weak.lock();
            if (!self) return;
            if (job == Job::dedupeDoubles) {
                self->dedupe(true, std::nullopt, {});
            } else {
                self->trimExtendedHorse(true, std::nullopt, {});
            }
        });
        return;
    }
    if (running.value()) return;
    if (!isBuilt(job)) {
        setStatus(job, ClipBackfillStatus::notBuilt);
        return;
    }
    begin(job, "Scanning\u2026");
    const Progress progress = progressFor(job, false);
    const std::shared_ptr<StopFlag> flag = stopFlag_;
    const ShouldStop shouldStop = [flag] { return flag->read(); };
    if (job == Job::modelUsage) {
        launch([weak, work = work_, progress, shouldStop] {
            ModelUsageDays days = work.modelUsageScan(work.clips(), progress, shouldStop);
            MainActor::async([weak, days = std::move(days)]() mutable {
                if (const auto self = weak.lock()) self->finishModelUsage(std::move(days));
            });
        });
        return;
    }
    launch([weak, job, work = work_, progress, shouldStop, flag] {
        std::string text = runJob(job, work, progress, shouldStop);
        if (flag->read()) text = ClipBackfillStatus::stopped(text);
        MainActor::async([weak, job, text = std::move(text)]() mutable {
            if (const auto self = weak.lock()) self->finish(job, std::move(text));
        });
    });
}

void ClipBackfill::finishModelUsage(ModelUsageDays days) {
    std::int64_t detections = 0;
    for (const auto& [day, models] : days) {
        for (const auto& [identity, counts] : models) detections += counts.detections;
    }
    const auto dayCount = static_cast<std::int64_t>(days.size());
    const std::weak_ptr<ClipBackfill> weak = weak_from_this();
    const std::shared_ptr<StopFlag> flag = stopFlag_;
    work_.modelUsageStore(std::move(days), [weak, flag, dayCount, detections](bool stored) {
        const auto self = weak.lock();
        if (!self) return;
        std::string text = ClipBackfillStatus::modelUsage(dayCount, detections, stored);
        // Only stored partial counts are worth calling a stopped run; a failed store asks for a retry.
        if (stored && flag->read()) text = "Stopped \u00B7 " + text;
        self->finish(Job::modelUsage, std::move(text));
    });
}

void ClipBackfill::stop() {
    if (!running.value()) return;
    stopping.set(true);
    stopFlag_->set(true);
}

void ClipBackfill::dedupe(bool dryRun, std::optional<std::string> reportID, std::function<void(std::optional<Report>)> done) {
    const auto refuse = [&done] {
        if (done) done(std::nullopt);
    };
    if (running.value()) return refuse();
    if (!dryRun) {
        const auto& held = dedupeReport.value();
        if (!held || !held->dryRun || held->error || !reportID || held->id != *reportID) return refuse();
    }
    if (!work_.dedupeDoubles) {
        setStatus(Job::dedupeDoubles, ClipBackfillStatus::notBuilt);
        return refuse();
    }
    begin(Job::dedupeDoubles, "Scanning\u2026");
    const std::optional<Report> approved = dryRun ? std::nullopt : dedupeReport.value();
    const std::weak_ptr<ClipBackfill> weak = weak_from_this();
    const std::shared_ptr<StopFlag> flag = stopFlag_;
    launch([weak, work = work_, dryRun, approved, flag, done = std::move(done)] {
        Report report = work.dedupeDoubles(work.clips(), work.dedupeState(), dryRun, approved, [flag] { return flag->read(); });
        MainActor::async([weak, report = std::move(report), done] {
            const auto self = weak.lock();
            if (!self) return;
            self->dedupeReport.set(report);
            std::string text = report.error ? *report.error
                               : report.dryRun ? report.summary
                                               : ClipBackfillStatus::dedupeApplied(report);
            self->finish(Job::dedupeDoubles, std::move(text));
            if (done) done(report);
        });
    });
}

void ClipBackfill::trimExtendedHorse(bool dryRun, std::optional<std::string> reportID,
                                     std::function<void(std::optional<Report>)> done) {
    const auto refuse = [&done] {
        if (done) done(std::nullopt);
    };
    if (running.value()) return refuse();
    if (!dryRun) {
        const auto& held = trimReport.value();
        if (!held || !held->dryRun || held->error || !reportID || held->id != *reportID) return refuse();
    }
    if (!work_.trimExtendedHorse) {
        setStatus(Job::trimExtendedHorse, ClipBackfillStatus::notBuilt);
        return refuse();
    }
    begin(Job::trimExtendedHorse, dryRun ? "Checking clips\u2026" : "Trimming\u2026");
    const Progress progress = progressFor(Job::trimExtendedHorse, true);
    const std::weak_ptr<ClipBackfill> weak = weak_from_this();
    const std::shared_ptr<StopFlag> flag = stopFlag_;
    launch([weak, work = work_, dryRun, flag, progress, done = std::move(done)] {
        Report report = work.trimExtendedHorse(work.clips(), dryRun, true, [flag] { return flag->read(); }, progress);
        MainActor::async([weak, report = std::move(report), done] {
            const auto self = weak.lock();
            if (!self) return;
            self->trimReport.set(report);
            self->finish(Job::trimExtendedHorse, report.summary);
            if (done) done(report);
        });
    });
}

void ClipBackfill::join() {
    if (worker_.joinable()) worker_.join();
}

std::thread ClipBackfill::releaseForQuit() {
    stop();
    stopFlag_->set(true);
    return std::exchange(worker_, std::thread());
}

void ClipBackfill::shutdown() {
    stopFlag_->set(true);
    join();
}

}  // namespace burlix
