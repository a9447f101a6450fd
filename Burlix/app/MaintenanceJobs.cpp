#include "Burlix/app/MaintenanceJobs.h"

#include <memory>
#include <thread>
#include <utility>

#include "Burlix/app/KorvathClipTagger.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/BackgroundClipPurge.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingleSpeech.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"

namespace burlix::MaintenanceJobs {

namespace fs = std::filesystem;
using Progress = ClipBackfill::Progress;
using ShouldStop = ClipBackfill::ShouldStop;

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
    work.sequenceTags = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return FalsePositiveLog::backfillSequenceTags(clips, progress, shouldStop);
    };
    work.explainMissed = [](const fs::path& clips, const Progress& progress, const ShouldStop& shouldStop) {
        return MissedCallLocator::explainAll(clips, [&progress](int index, int count) { progress(index, count); },
                                             shouldStop);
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
    return work;
}

void install() { ClipBackfill::shared().setWork(work()); }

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
