#include "Burlix/controller/BurlixCoreConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/TriggerLogFeed.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/recognizer/PartnerLookback.h"

namespace burlix {

namespace {

// Charges the calling thread's CPU time to `bucket` until the returned function runs (once, on
// the same thread).
NativeRoviroRecognizer::WorkDone chargeTo(CPULedger::Bucket bucket) {
    CPULedger& ledger = CPULedger::shared();
    const CPULedger::Token token = ledger.enter(bucket);
    return [&ledger, token] { ledger.leave(token); };
}

std::vector<PartnerLookback::Report> noteAwareOfPlayback(PlaybackSafePartnerProbe& probe,
                                                         const PartnerLookback::Frame& frame,
                                                         std::optional<float> call, std::optional<double> at,
                                                         const std::optional<RoviroModelContext>& context) {
    // Without a time nothing can overlap: neither the playback guard nor the recorder is asked.
    PlaybackGuard::State playback;
    std::optional<RecorderActivity::State> recorder;
    if (at) {
        playback = PlaybackGuard::snapshot();
        recorder = RecorderActivity::shared().snapshot();
    }
    const auto playedBack = [playback](double from, double through) { return playback.overlaps(from, through); };
    const auto recorded = [recorder](double from, double through) {
        if (!recorder) return false;
        if (recorder->active && recorder->began && *recorder->began <= through) return true;
        return std::ranges::any_of(recorder->intervals, [&](const std::pair<double, double>& interval) {
            return interval.first <= through && interval.second >= from;
        });
    };
    return probe.note(frame, call, at, context, false, playback.generation, playedBack, recorded);
}

}  // namespace

void configureBurlixCoreForMac() {
    FLACWriter::isProtected = [](const std::filesystem::path& url) { return CaptureBackup::isProtected(url); };
    ModelLibrary::invalidateCalibration = [] { RoviroCalibration::invalidateCache(); };
    // Clip files change only under their folder's tag lock, found through the clip index.
    ClipFileLock::folderLock = FinderTags::withClipFileLock;
    ClipFileLock::currentLocation = [](const std::filesystem::path& clip) -> std::optional<std::filesystem::path> {
        return ClipIndex::shared().current(clip);
    };
    FalsePositiveLog::indexLookup = [](std::string_view sound, Clock::Date detectedAt, const std::filesystem::path& root,
                                       const std::optional<std::string>& source) {
        return ClipIndex::shared().lookup(std::string(sound), detectedAt, root, source);
    };
    // Missed-call captures file their clips under the sound "missed".
    ClipMetadataPrivacy::additionalSoundNames.insert("missed");
    ClipMetadataPrivacy::soundSuffixes = {"", "-rejected", "-blocked", "-shadowdouble"};
    NativeRoviroRecognizer::defaultSpeakerHeard = [](const std::string& label, double at) {
        return SystemOutputEcho::shared().heard(label, at);
    };
    NativeRoviroRecognizer::beginWarehouseWork = [](bool harvest) {
        if (!harvest) CPULedger::shared().warehouseOnlyWindows().add();
        return chargeTo(harvest ? CPULedger::warehouseHarvest : CPULedger::warehouseInference);
    };
    NativeRoviroRecognizer::beginQuietWork = [] { return chargeTo(CPULedger::quietBoost); };
    // A lone horse call's sequence record files its clip into the day's "Horse Singles".
    FalsePositiveLog::horseSinglesMove = [](const std::filesystem::path& clip, double sequenceVersion) {
        return HorseSingles::move(clip, sequenceVersion);
    };
    FalsePositiveLog::horseSinglesRefusedForGood = [](const std::filesystem::path& clip) {
        return HorseSingles::refusedForGood(clip);
    };
    // A lone call's clip re-cut longer is transcribed again: its words may have changed.
    HorseSingleExtended::transcribe = [](const std::filesystem::path& clip, const std::filesystem::path& sidecar) {
        ClipTranscriber::shared().transcribe(SavedPop{clip, sidecar, std::nullopt, std::nullopt, std::nullopt});
    };
    PlaybackSafePartnerProbe::noteLive = noteAwareOfPlayback;
    // Detections, verdicts and the history backfill reach the trigger log through the feed.
    TriggerLogFeed::install();
}

}  // namespace burlix
