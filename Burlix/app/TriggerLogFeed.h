#pragma once
// TriggerLogFeed: turns the application's own records into trigger-log lines. Three roads in:
// every detection record kept (at once, and again once its clip is saved), every change of a saved
// clip's verdict tags, and, once per installation, the detection history kept before uploads were
// switched on. Every line passes the event's builders, so it carries detection facts only.
//
// `record`, `verdict` and `queueHistoryOnce` run on the trigger log's queue (the hooks `install`
// sets post there); the builders are pure and run anywhere.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/telemetry/TriggerLog.h"
#include "BurlixCore/telemetry/TriggerLogEvent.h"

namespace burlix::TriggerLogFeed {

inline constexpr const char* historyQueuedKey = "triggerLogHistoryQueued";

// The detection event of a history record, with its clip's sidecar when there is one; none when
// the record has no identifier, its sound or outcome is refused, or its numbers are not finite.
std::optional<TriggerLogEvent> detectionEvent(const DetectionHistory::Record& record, const nlohmann::json* sidecar);

// The sidecar of `clip` as a JSON object; none when it is missing, unreadable, too large or not an
// object.
std::optional<nlohmann::json> sidecarOf(const std::filesystem::path& clip);

// Queues the record's detection event when the log is on. On the log's queue.
void record(TriggerLog& log, const DetectionHistory::Record& record);

// Queues a verdict event for `clip` with its approved tags; true when a line was handed to the
// log. Nothing for shadow-only clips, copies from a second microphone or clips without approved
// tags. On the log's queue.
bool verdict(TriggerLog& log, const std::filesystem::path& clip, const std::vector<std::string>& tags);

// Once per installation (every time with a test token): one detection event per record of the
// day files ("*.ndjson", oldest first) in `directory`, each stamped with the placeholder clock.
// Files are read line by line. When the full outbox refused any of them, the backfill is not
// marked done. On the log's queue.
void queueHistoryOnce(TriggerLog& log, const std::filesystem::path& directory);

inline constexpr const char* verdictsResentKey = "triggerLogVerdictsResent";

// The flac clips below `library` that carry at least one approved tag, in listing order. Reads
// every clip's tags; any thread, never the log's queue.
std::vector<std::filesystem::path> taggedClips(const std::filesystem::path& library);

// The resend pass: lists the tagged clips off the log's queue, then on it queues a verdict line
// for each and uploads. `done` runs on the queue with "Uploads are off", "Verdicts: queued N ·
// <status>" (nothing sent) or "Verdicts: sent N · C changed".
void resendVerdicts(TriggerLog& log, const std::filesystem::path& library,
                    std::move_only_function<void(std::string)> done);

// Once per installation, with uploads on: the resend pass over the clip library in the
// background; marked done unless uploads were off by then. Returns at once.
void resendVerdictsOnce(TriggerLog& log);

// Installs the feed into the detection history (which the capture tickets' records also take),
// both verdict roads and the trigger log's history hook (with the Detections folder of
// Application Support). `log` names the log the hooks feed; it is called when a line comes.
void install(std::function<TriggerLog&()> log = &TriggerLog::shared);

}  // namespace burlix::TriggerLogFeed
