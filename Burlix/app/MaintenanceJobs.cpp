#include "Burlix/app/MaintenanceJobs.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/app/ClipMaintenanceCommands.h"
#include "Burlix/app/KorvathClipTagger.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/BackgroundClipPurge.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipSoundTags.h"
#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/clips/DuplicateDoubles.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseClipTrim.h"
#include "Burlix/clips/HorseSingleSpeech.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Platform/Json.h"

namespace burlix::MaintenanceJobs {

namespace fs = std::filesystem;
using Progress = ClipBackfill::Progress;
using ShouldStop = ClipBackfill::ShouldStop;

ClipBackfill::Report dedupeReport(const DuplicateDoubles::Report& report) {
    ClipBackfill::Report result;
    result.id = report.id;
    result.dryRun = report.dryRun;
    result.error = report.error;
    result.summary = report.error ? *report.error : report.summary();
    result.changes = report.groups;
    result.applied = report.applied;
    result.conflicts = report.conflicts;
    result.skipped = report.skipped;
    auto encoded = json::compact(report.toJSON());
    result.encoded = encoded ? std::move(*encoded) : "{}";
    return result;
}

std::optional<DuplicateDoubles::Report> approvedDedupeReport(const std::optional<ClipBackfill::Report>& held) {
    if (!held) return std::nullopt;
    auto parsed = json::parse(held->encoded);
    if (!parsed) return std::nullopt;
    auto report = DuplicateDoubles::Report::fromJSON(*parsed);
    if (!report) return std::nullopt;
    return std::move(*report);
}

ClipBackfill::Work work() {
    ClipBackfill::Work work;
    work.trashBackground = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return BackgroundClipPurge::run(clips, [&progress](int index, int count) { progress(index, count); }, shouldStop);
    };
    work.recolorTags = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return FinderTags::recolorAutomaticTags(clips, progress, shouldStop);
    };
    work.retireOrange = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return OrangeRetirement::run(clips, progress, shouldStop);
    };
    work.horseSingles = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        const auto counts = HorseSingles::backfill(clips, [&progress](int index, int count) { progress(index, count); },
                                                   shouldStop);
        return ClipBackfill::MoveCounts{counts.moved, counts.failed};
    };
    work.speechSingles = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        const auto counts = HorseSingleSpeech::backfill(
            clips, [&progress](int index, int count) { progress(index, count); }, shouldStop);
        return ClipBackfill::SpeechSinglesCounts{counts.judged, counts.moved, counts.greens};
    };
    work.tagKorvath = [](const Progress& progress, const ShouldStop& shouldStop)
        -> std::optional<ClipBackfill::KorvathTagCounts> {
        const auto result = KorvathClipTagger::tagAll(progress, shouldStop, &PersistenceJournal::shared());
        if (!result) return std::nullopt;
        return ClipBackfill::KorvathTagCounts{result->blue,          result->purple, result->roviroMisses,
                                              result->korvathMisses, result->heard,  result->renamed,
                                              result->commentError};
    };
    work.trimExtendedHorse = [](const fs::path& clips, bool dryRun, bool writeReport, const ShouldStop& shouldStop,
                                const Progress& progress) {
        const HorseClipTrim::Report report = HorseClipTrim::run(clips, dryRun, writeReport, shouldStop, progress);
        ClipBackfill::Report summary;
        summary.id = report.id;
        summary.dryRun = report.dryRun;
        summary.error = report.error;
        summary.summary = report.summary();
        summary.changes = report.clips + report.siblings;
        summary.applied = report.applied;
        summary.encoded = json::compact(report.dictionary()).value_or("{}");
        return summary;
    };
    work.sequenceTags = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return FalsePositiveLog::backfillSequenceTags(clips, progress, shouldStop);
    };
    work.explainMissed = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return MissedCallLocator::explainAll(clips, [&progress](int index, int count) { progress(index, count); },
                                             shouldStop);
    };
    work.dedupeDoubles = [](const fs::path& clips, const fs::path& state, bool dryRun,
                            const std::optional<ClipBackfill::Report>& approved, const ShouldStop& shouldStop) {
        return dedupeReport(DuplicateDoubles::run(clips, state, dryRun, approvedDedupeReport(approved), shouldStop));
    };
    work.flacMetadataSyncEnabled = [] { return ClipMetadataSync::isEnabled(); };
    work.syncFLACMetadata = [](const fs::path& clips, const fs::path& snapshots, const Progress& progress,
                               const ShouldStop& shouldStop) {
        return ClipMetadataSync::backfill(clips, snapshots, progress, shouldStop);
    };
    work.modelUsageScan = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return ModelUsage::scan(clips, progress, shouldStop);
    };
    work.modelUsageStore = [](ModelUsageDays days, std::function<void(bool)> done) {
        ModelUsage::shared().storeDurably(std::move(days), std::move(done));
    };
    work.transcribe = [](const Progress& progress, const ShouldStop& shouldStop) {
        return ClipTranscriber::shared().backfill(progress, shouldStop);
    };
    work.checkSpeechSamples = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return ClipTranscriber::shared().checkSpeechSamples(clips, progress, shouldStop);
    };
    work.removeSoundTags = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        const ClipSoundTags::Result result = ClipSoundTags::removeClassifierTags(
            clips, progress, shouldStop, ModelSoundClassifier::standard(), &PersistenceJournal::shared());
        ClipBackfill::SoundTagCounts counts;
        counts.changed = result.changed;
        counts.removed.assign(result.removed.begin(), result.removed.end());
        counts.failed = result.failed;
        return counts;
    };
    return work;
}

TranscriptionChoices::Transcriber transcriber() {
    TranscriptionChoices::Transcriber rows;
    rows.hasKey = [] { return ClipTranscriber::shared().hasKey(); };
    rows.setKey = [](const std::string& key) { ClipTranscriber::shared().setKey(key); };
    rows.keyFile = [] { return ClipTranscriber::shared().keyFile(); };
    rows.availableModels = [](std::function<void(std::optional<std::vector<TranscriptionChoices::Model>>)> done) {
        // The list waits for the network: off the main actor, answered on it.
        auto models = std::make_shared<std::optional<std::vector<TranscriptionChoices::Model>>>();
        PersistenceFlush::offMain([models] { *models = ClipTranscriber::shared().availableModels(); },
                                  [models, done = std::move(done)] { done(std::move(*models)); });
    };
    return rows;
}

void install() {
    ClipBackfill::shared().setWork(work());
    TranscriptionChoices::transcriber = transcriber();
    ClipMaintenanceCommands::transcriptionHasKey = [] { return ClipTranscriber::shared().hasKey(); };
    ClipMaintenanceCommands::transcriptionModel = [] { return ClipTranscriber::shared().model(); };
}

PersistenceFlush::Job quitJob() {
    return {"clip-maintenance", [](PersistenceFlush::Completion done) {
                auto worker = std::make_shared<std::thread>(ClipBackfill::shared().releaseForQuit());
                PersistenceFlush::offMain(
                    [worker] {
                        if (worker->joinable()) worker->join();
                    },
                    [done] { done(true); });
            }};
}

}  // namespace burlix::MaintenanceJobs
