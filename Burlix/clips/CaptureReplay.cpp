#include "Burlix/clips/CaptureReplay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpool.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Bundle.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::CaptureReplay {

namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

struct State {
    std::mutex lock;
    bool replaying = false;              // guarded by lock
    // Whether a replay of the default root's spool has listed the records of earlier runs, and
    // the detections of every such record it found that may still become a clip.
    bool listed = false;                 // guarded by lock
    std::set<Uuid> detectionsSeen;       // guarded by lock
    std::unique_ptr<Timer> retryTimer;   // guarded by lock
    Environment environment;             // guarded by lock
    std::unique_ptr<SerialQueue> queue;  // guarded by lock; made on first use
    // What was said of each record whose replay failed, so that a failure tried again at every
    // replay is said once, and again only when it changes.
    std::map<Uuid, std::string> failuresSaid;  // guarded by lock
};

// When the program started: every detection of this run comes later.
const Clock::Date programStarted = Clock::system().now();

State& state() {
    static State* shared = new State();  // outlives static destruction: the timer may still fire
    return *shared;
}

SerialQueue& replayQueue() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.queue) {
        std::string label = std::string(Bundle::identifier) + ".capture-replay";
        s.queue = s.environment.executor ? std::make_unique<SerialQueue>(std::move(label), s.environment.executor)
                                         : std::make_unique<SerialQueue>(std::move(label));
    }
    return *s.queue;
}

// The most failures remembered as said: far more records than a spool holds.
constexpr std::size_t maximumFailuresSaid = 4096;

// Says that the replay of the record `id` failed at `step` ("payload", "samples", "save"), with
// the error where there is one; a failure said before for the record is not said again.
void logFailure(const Uuid& id, std::string_view step, const std::optional<ClipFileError>& error = std::nullopt) {
    const std::string what = std::string(step) + (error ? ":" + std::to_string(error->domainNumber()) + ":" +
                                                              std::to_string(error->code)
                                                        : std::string());
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        if (s.failuresSaid.size() >= maximumFailuresSaid && !s.failuresSaid.contains(id)) s.failuresSaid.clear();
        std::string& said = s.failuresSaid[id];
        if (said == what) return;
        said = what;
    }
    if (!error) {
        Log::line(failureEvent, {{"id", id.uuidString()}, {"step", step}});
        return;
    }
    Log::line(failureEvent, {{"id", id.uuidString()}, {"step", step}, {"domain", error->domainNumber()}, {"code", error->code}});
}

// Forgets what was said of the record `id`: its replay is done with.
void forgetFailure(const Uuid& id) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.failuresSaid.erase(id);
}

// Captures that must never become clips: warehouse samples and their sounds.
bool neverAClip(const Capture& capture) {
    return capture.harvest || capture.sound == "background" || capture.sound == "speech-sample";
}

// Whether a failure to read a record's samples can never go away: the file is gone, too large
// or unusably named. Anything else (an I/O error, a folder not yet readable) may pass.
bool permanent(const ClipFileError& error) {
    return error == ClipFileError::posix(ENOENT) || error == ClipFileError::posix(EFBIG) ||
           error == ClipFileError::file(ClipFileError::fileReadCorruptFile);
}

// The capture a record's payload describes; none when it does not decode.
std::optional<PopAudioPipeline::CaptureArchive> archiveOf(const CaptureSpool::Record& record) {
    auto payload = json::parse(record.payload);
    if (!payload) return std::nullopt;
    auto decoded = PopAudioPipeline::CaptureArchive::fromJSON(*payload);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// Saves the capture of `record`, whose payload decoded to `archive`. `seen`, when given, gathers
// the detection of a record that is saved or may still be. The cause the record's save waits for,
// when it failed for one that passes.
std::optional<CaptureSaveHolds::Hold> replayRecord(const CaptureSpool::Record& record,
                                                   std::optional<PopAudioPipeline::CaptureArchive> archive,
                                                   const fs::path& clipsRoot, const fs::path& folder,
                                                   const PopAudioPipeline::SaveServices& services, std::set<Uuid>* seen) {
    if (!archive) {
        logFailure(record.id, "payload");
        CaptureSpool::reject(record.id, folder, "payload");
        forgetFailure(record.id);
        return std::nullopt;
    }
    Capture capture = std::move(archive->capture);
    if (seen && capture.detectionID && !neverAClip(capture)) seen->insert(*capture.detectionID);
    if (neverAClip(capture)) {
        (void)CaptureSpool::finish(record.id, {}, folder);
        return std::nullopt;
    }
    auto samples = CaptureSpool::samples(record, folder);
    if (!samples) {
        logFailure(record.id, "samples", samples.error());
        if (permanent(samples.error())) {
            CaptureSpool::reject(record.id, folder, "samples");
            forgetFailure(record.id);
            if (seen && capture.detectionID) seen->erase(*capture.detectionID);
        }
        return std::nullopt;
    }
    capture.samples = std::move(*samples);
    // A capture the process left while it was still recording is saved with the audio it had
    // by then; its clip says it is short.
    if (capture.plannedSamples && static_cast<std::int64_t>(capture.samples.size()) >= *capture.plannedSamples) {
        capture.plannedSamples.reset();
    }
    capture.remainingPostSamples = 0;
    capture.holdsForSequence = false;
    capture.heldUntilEnd = false;
    // The record is saved under its own identifier whatever its payload says, so that the
    // save's spool finish removes exactly this record.
    capture.spoolID = record.id;

    PopAudioPipeline::SaveContext context;
    context.clipsRoot = clipsRoot;
    context.inputSampleRate = archive->inputSampleRate;
    context.inputDevice = archive->inputDevice;
    context.services = services;
    const bool missedCall = capture.sound == PopAudioPipeline::missedSound;
    const fs::path dayFolder = clipsRoot / text::dayString(capture.detectedAt, text::Zone::local);
    auto saved = PopAudioPipeline::save(std::move(capture), context);
    if (!saved) {
        // A cause that passes (a full disk) is said once for all the captures it holds, and
        // counted under "held"; any other failure is said once for the record.
        if (auto hold = CaptureSaveHolds::cause(saved.error(), clipsRoot, folder, dayFolder)) return hold;
        logFailure(record.id, "save", saved.error());
        return std::nullopt;
    }
    forgetFailure(record.id);
    if (missedCall) {
        // The candidate clips and the explanation of a missed call are written by the run that
        // recorded it, once its full clip is saved; that run ended before, so they never will be.
        Log::line(missedCandidatesLostEvent, {{"clip", saved->audioURL.string()}});
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Replays as `replayCaptures`; true once the records were listed, with the detections of the
// records that were saved or may still be in `seen`.
bool replayListing(const fs::path& clipsRoot, bool includeCurrentRun, const PopAudioPipeline::SaveServices& services,
                   std::set<Uuid>* seen) {
    return CPULedger::shared().measure(CPULedger::clipSaving, [&] {
        const fs::path folder = CaptureSpool::folder(clipsRoot);
        auto records = CaptureSpool::recoveryRecords(folder, includeCurrentRun);
        if (!records) {
            Log::line("capture-spool-read-failed", {});
            return false;
        }
        // Clicked pops first: where the disk has room for only some of the clips (the restart
        // after a kill on a full disk), the captures kept only for study wait, not the user's.
        std::vector<std::pair<const CaptureSpool::Record*, std::optional<PopAudioPipeline::CaptureArchive>>> captures;
        captures.reserve(records->size());
        for (const CaptureSpool::Record& record : *records) captures.emplace_back(&record, archiveOf(record));
        std::ranges::stable_partition(captures, [](const auto& capture) {
            return !capture.second ||
                   PopAudioPipeline::spoolPriority(capture.second->capture) != CaptureSpool::Priority::candidate;
        });
        std::int64_t held = 0;
        std::optional<CaptureSaveHolds::Hold> cause;
        for (auto& [record, archive] : captures) {
            if (auto hold = replayRecord(*record, std::move(archive), clipsRoot, folder, services, seen)) {
                ++held;
                cause = std::move(hold);
            }
        }
        CaptureSaveHolds::report(held, cause, CaptureSaveHolds::Holder::replay);
        return true;
    });
}

}  // namespace

void replayCaptures(const fs::path& clipsRoot, bool includeCurrentRun, const PopAudioPipeline::SaveServices& services) {
    (void)replayListing(clipsRoot, includeCurrentRun, services, nullptr);
}

void replayCaptures(const fs::path& clipsRoot, bool includeCurrentRun) {
    replayCaptures(clipsRoot, includeCurrentRun, PopAudioPipeline::SaveServices::standard());
}

void replay(std::function<void()> done) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        if (s.replaying) {
            if (done) done();
            return;
        }
        s.replaying = true;
    }
    replayQueue().async([done = std::move(done)] {
        State& shared = state();
        fs::path root;
        PopAudioPipeline::SaveServices services = PopAudioPipeline::SaveServices::standard();
        {
            std::lock_guard guard(shared.lock);
            root = shared.environment.clipsRoot;
            if (shared.environment.services) services = shared.environment.services();
        }
        std::set<Uuid> seen;
        const bool listed = replayListing(root.empty() ? CaptureLayout::defaultClipsRoot() : root, false, services, &seen);
        {
            std::lock_guard guard(shared.lock);
            shared.replaying = false;
            // This run never writes records of an earlier run's captures: after the first
            // listing, a capture not seen is one that never reached the spool.
            if (listed) {
                shared.listed = true;
                shared.detectionsSeen.merge(seen);
            }
        }
        if (done) done();
    });
}

void startRetrying() {
    SerialQueue& queue = replayQueue();
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.retryTimer) return;
    s.retryTimer = std::make_unique<Timer>(queue, retryIntervalSeconds, retryIntervalSeconds, [] { replay(); });
}

bool captureLost(const Uuid& detectionID, Clock::Date detectedAt) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const Clock::Date runStarted = s.environment.runStarted.value_or(programStarted);
    return detectedAt < runStarted && s.listed && !s.detectionsSeen.contains(detectionID);
}

bool noCaptureWaiting(Clock::Date detectedAt) {
    const CaptureSpool::Status spool = CaptureSpool::status();
    if (spool.pending > 0 || spool.unjournaled > 0 || spool.unavailableRoots > 0) return false;
    State& s = state();
    std::lock_guard guard(s.lock);
    const Clock::Date runStarted = s.environment.runStarted.value_or(programStarted);
    return detectedAt >= runStarted || s.listed;
}

void setEnvironment(Environment environment) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.environment = std::move(environment);
}

}  // namespace burlix::CaptureReplay
