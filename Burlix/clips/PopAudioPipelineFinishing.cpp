// The pipeline's late decisions: pairing a capture with the native recogniser's result,
// committing a prepared missed-call capture, and finishing the pipeline when listening stops.
// Everything here runs on the worker queue that owns the pipeline.
#include <algorithm>
#include <string>
#include <utility>

#include "Burlix/clips/PopAudioPipeline.h"

namespace burlix {

void PopAudioPipeline::pairCapture(PopEventSource source, double triggerUptime, const PairedRoviroInfo& roviro) {
    pairedTriggers.push_back({source, triggerUptime, roviro});
    if (pairedTriggers.size() > pairedTriggerLimit) pairedTriggers.erase(pairedTriggers.begin());

    // The comparison is exact: a result belongs to the capture of that very trigger.
    const auto sameTrigger = [&](const PendingCapture& capture) {
        return capture.source == source && capture.triggerUptime && *capture.triggerUptime == triggerUptime;
    };
    for (PendingCapture& capture : pendingCaptures) {
        if (!sameTrigger(capture) || capture.shadowSound) continue;
        capture.pairedRoviro = roviro;
        capture.savesAfterUptime.reset();
    }

    std::vector<PendingCapture> released;
    std::vector<PendingCapture> stillWaiting;
    for (PendingCapture& capture : waitingCaptures) {
        (sameTrigger(capture) ? released : stillWaiting).push_back(std::move(capture));
    }
    waitingCaptures = std::move(stillWaiting);
    for (PendingCapture& capture : released) {
        capture.pairedRoviro = roviro;
        scheduleSave(std::move(capture));
    }
}

void PopAudioPipeline::expirePreparedCaptures(double now) {
    std::erase_if(preparedCaptures, [now](const auto& entry) { return !(entry.second.expires > now); });
}

void PopAudioPipeline::commitPreparedCapture(const Uuid& id, CommitDone done, CommitHeld held, const Clock& clock) {
    expirePreparedCaptures(clock.uptime());
    auto entry = preparedCaptures.find(id);
    if (entry == preparedCaptures.end()) {
        if (done) done(nullptr, clock.now(), 0);
        return;
    }
    PreparedCapture prepared = std::move(entry->second);
    preparedCaptures.erase(entry);

    PendingCapture capture = std::move(prepared.capture);
    const double seconds = prepared.seconds;
    const Date pressedAt =
        capture.missedPressedAt.value_or(capture.detectedAt + std::chrono::duration_cast<Clock::Date::duration>(
                                                                  std::chrono::duration<double>(seconds)));
    capture.onCompletion = [done = std::move(done), pressedAt, seconds](const SavedPop* saved) {
        if (done) done(saved, pressedAt, seconds);
    };
    if (held) {
        capture.onHeld = [held = std::move(held)](const CaptureSaveHolds::Hold& hold, const std::filesystem::path& clip) {
            held(std::string(CaptureSaveHolds::rawValue(hold.cause)), clip);
        };
    }
    if (capture.triggerUptime) {
        recentClipSpans.push_back({*capture.triggerUptime - 0.35, *capture.triggerUptime + seconds});
    }
    scheduleSave(std::move(capture));
}

void PopAudioPipeline::finish(bool waitForWrites) {
    // Prepared missed calls are forgotten; nobody is told.
    preparedCaptures.clear();

    std::vector<PendingCapture> pending = std::move(pendingCaptures);
    pendingCaptures.clear();

    std::vector<PendingCapture> waiting = std::move(waitingCaptures);
    waitingCaptures.clear();
    for (PendingCapture& capture : dropOverlapping(std::move(waiting))) scheduleSave(std::move(capture));

    for (PendingCapture& capture : pending) {
        // The audio still missing becomes silence, so the clip has the length it was cut for.
        const std::int64_t missing = std::max<std::int64_t>(capture.remainingPostSamples, 0);
        capture.endUptime = rollingEndUptime
                                ? std::optional<double>(*rollingEndUptime + static_cast<double>(missing) / outputSampleRate)
                                : std::nullopt;
        capture.samples.resize(capture.samples.size() + static_cast<std::size_t>(missing), 0.0f);
        capture.remainingPostSamples = 0;
        if (capture.holdsForSequence) {
            sequenceHeld.push_back(std::move(capture));
        } else {
            scheduleSave(std::move(capture));
        }
    }

    // With nothing recording any more every filing is decided now: its held calls become one
    // merged clip. Held calls whose sequence was never filed are kept as clips of their own.
    fileReadySequences();
    std::vector<PendingCapture> held = std::move(sequenceHeld);
    sequenceHeld.clear();
    for (PendingCapture& capture : held) scheduleSave(std::move(capture));

    sequenceFilings.clear();

    // Captures held for a passing cause get one more try now rather than at their next one.
    saveQueue_->async([this] {
        if (!heldSaves_.empty()) retryHeldSaves();
    });

    if (waitForWrites) saveQueue_->sync([] {});
}

}  // namespace burlix
