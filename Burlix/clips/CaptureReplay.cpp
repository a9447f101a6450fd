#include "Burlix/clips/CaptureReplay.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/CaptureSpool.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Bundle.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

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

void logFailure(const Uuid& id) { Log::line(failureEvent, {{"id", id.uuidString()}}); }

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

// `seen`, when given, gathers the detection of a record that is saved or may still be.
void replayRecord(const CaptureSpool::Record& record, const fs::path& clipsRoot, const fs::path& folder,
                  const PopAudioPipeline::SaveServices& services, std::set<Uuid>* seen) {
    auto payload = json::parse(record.payload);
    std::optional<PopAudioPipeline::CaptureArchive> archive;
    if (payload) {
        if (auto decoded = PopAudioPipeline::CaptureArchive::fromJSON(*payload)) archive = std::move(*decoded);
    }
    if (!archive) {
        logFailure(record.id);
        CaptureSpool::reject(record.id, folder, "payload");
        return;
    }
    Capture capture = std::move(archive->capture);
    if (seen && capture.detectionID && !neverAClip(capture)) seen->insert(*capture.detectionID);
    if (neverAClip(capture)) {
        (void)CaptureSpool::finish(record.id, {}, folder);
        return;
    }
    auto samples = CaptureSpool::samples(record, folder);
    if (!samples) {
        logFailure(record.id);
        if (permanent(samples.error())) {
            CaptureSpool::reject(record.id, folder, "samples");
            if (seen && capture.detectionID) seen->erase(*capture.detectionID);
        }
        return;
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
    auto saved = PopAudioPipeline::save(std::move(capture), context);
    if (!saved) {
        logFailure(record.id);
    } else if (missedCall) {
        // The candidate clips and the explanation of a missed call are written by the run that
        // recorded it, once its full clip is saved; that run ended before, so they never will be.
        Log::line(missedCandidatesLostEvent, {{"clip", saved->audioURL.string()}});
    }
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
        for (const CaptureSpool::Record& record : *records) replayRecord(record, clipsRoot, folder, services, seen);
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
