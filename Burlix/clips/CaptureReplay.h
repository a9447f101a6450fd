#pragma once
// CaptureReplay: turns the captures an earlier run left in the capture spool back into clips.
// Launch recovery awaits one `replay()`; `startRetrying()` then replays every 5 s, so a capture
// whose save failed (a full disk, a folder that could not be made) is saved once it can be.
// Each record is saved through the clip pipeline's own save (which finishes the record), or,
// when it must never become a clip (a harvest sample, a background or speech sample), removed
// with its files. A missed call saved so is said to have lost its candidates, which only the run
// that recorded it writes. A record that can never be saved (a payload that does not decode,
// samples that are gone or unusable) is set aside into the spool's "rejected" folder, logged
// once, so it neither blocks the spool nor is retried for ever; a failed save stays for the next
// replay. Saves a passing cause stops (a full disk) are held: reported to `CaptureSaveHolds`,
// which says the cause once and counts them under "held"; any other failure is said once per
// record, with its step and error, and again only when it changes.
//
// Threads: `replayCaptures` runs on the caller's thread and blocks it (spool work goes through
// the spool's queue); never on the main actor for the default clips root. `replay` and
// `startRetrying` may be called from any thread; one replay runs at a time, on the replay queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/clips/PopAudioPipeline.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

namespace burlix::CaptureReplay {

// The replay failure line: "[Burlix] capture-replay-failed id=<ID> step=<payload|samples|save>",
// then "domain=<N> code=<N>" of the error where there is one.
inline constexpr const char* failureEvent = "capture-replay-failed";
// The line of a missed call saved by a replay, whose run ended before it could write the
// candidate clips and their explanation: "[Burlix] missed-call-candidates-lost clip=<full clip>".
inline constexpr const char* missedCandidatesLostEvent = "missed-call-candidates-lost";
// Seconds between the retry timer's replays (and before its first).
inline constexpr double retryIntervalSeconds = 5;

// Replays the spool of `clipsRoot`: each record of an earlier run (also this run's with
// `includeCurrentRun`) is saved, discarded or set aside, in the spool's order. `services` are
// the save's services (the program's own by default). Charged to the CPU ledger's "clipSaving".
void replayCaptures(const std::filesystem::path& clipsRoot, bool includeCurrentRun,
                    const PopAudioPipeline::SaveServices& services);
void replayCaptures(const std::filesystem::path& clipsRoot, bool includeCurrentRun);

// One replay of the default clips root's spool, without this run's records, on the replay
// queue; `done` runs there afterwards. While a replay runs, another call does nothing but call
// its `done` at once.
void replay(std::function<void()> done = {});
// Starts the retry timer once: a replay 5 s from now and every 5 s after. Later calls do nothing.
void startRetrying();

// Whether the capture of the detection `detectionID`, detected at `detectedAt`, can never become
// a clip: the detection is older than this run, a `replay` has listed the spool since this run
// began, and that listing held no record of it that was saved or may still be (the earlier run
// ended before its capture reached the spool, or its record could never be saved). A journal
// handler waiting for the detection's clip then records a permanent failure, so that its intent
// is set aside instead of being retried for ever. Any thread.
bool captureLost(const Uuid& detectionID, Clock::Date detectedAt);
// Whether no capture is waiting that could still become the clip of a detection made at
// `detectedAt`, for handlers whose facts name no detection identifier: the capture spool holds no
// capture of any run (on disk or still to be written) and no clips folder is unavailable, and,
// for a detection older than this run, a `replay` has listed the spool since this run began.
// A capture reaches the spool only after its detection: callers let that delay pass first.
// Any thread.
bool noCaptureWaiting(Clock::Date detectedAt);

// Where replays and the timer run: a queue of their own unless a test hands in an executor
// (with its clock). Also what a replay saves into and with (the default root and the program's
// services unless replaced). Set before the first replay; for tests.
struct Environment {
    std::shared_ptr<Executor> executor;
    std::filesystem::path clipsRoot;  // the default clips root when empty
    std::function<PopAudioPipeline::SaveServices()> services;
    // When this run began, for `captureLost`; the moment the program started when empty.
    std::optional<Clock::Date> runStarted;
};
void setEnvironment(Environment environment);

}  // namespace burlix::CaptureReplay
