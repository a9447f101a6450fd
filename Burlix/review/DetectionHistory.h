#pragma once
// DetectionHistory: every detection the controller decides about leaves one record in a dated
// detection history, one NDJSON file per day ("Burlix/Detections/<yyyy-MM-dd>.ndjson" in
// Application Support), one line per detection.
//
// Records are journalled under the kind "detection-history" and merged into their day file by
// the journal's apply handler. A detection's record may be journalled more than once (a capture
// ticket journals it while the clip is being saved and again when the capture is complete); the
// day file keeps one line per detection, the newest by journal version. Once the detection's clip
// exists the handler also writes the detection's fields into the clip's sidecar.
//
// A day file this process wrote is changed in place: a new detection's line is appended, and the
// day's last line is replaced by cutting it off and appending; only a line further up makes the
// file be rewritten whole. A crash meanwhile may leave a torn last line: readers pass over a line
// that does not parse, and the journal applies the intent again, setting the torn piece aside.
//
// Before anything is journalled the record passes the clip-metadata allow-list: a sound, model or
// outcome that may not be stored drops the record silently.
//
// Threads: `record` and `recordPendingCapture` from any thread; they only submit to the journal.
// The journal applies the kind's intents one at a time on its apply queue, so day files are never
// read and rewritten at once.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

namespace DetectionHistory {

inline constexpr std::string_view journalKind = "detection-history";

// One decided detection. JSON keys equal the field names; optional fields are left out when
// absent. `clipPath` is never journalled and never written to a day file.
struct Record {
    std::optional<Uuid> detectionID;
    std::optional<double> detectedAtSeconds;  // seconds since 1970
    std::string sound;
    Clock::Date detectedAt{};
    float confidence = 0;
    float power = 0;
    std::string model;
    std::optional<std::string> modelName;
    std::string outcome;  // one of `admittedOutcomes`
    std::optional<std::string> reason;
    std::optional<double> mouseIdleSeconds;
    std::optional<std::string> clipPath;
    std::optional<JournalClipReference> clipReference;
    std::optional<std::map<std::string, double>> blockerAges;  // seconds since each blocker fired
    std::optional<double> latencySeconds;
    std::optional<std::int64_t> shadowModelsRunning;

    // How `detectedAt` is written: seconds since 2001-01-01 (journal payloads) or ISO 8601 text
    // to the whole second in UTC (day files).
    enum class DateForm { reference, iso8601 };
    json::Value toJSON(DateForm form) const;
    static std::expected<Record, json::DecodeError> fromJSON(const json::Value& value, DateForm form);
};

// The payload of "detection-history": the reduced record, whether its clip is still being
// captured, the version (seconds since 1970 when it was made), the reason's index in
// `journalReasons` and the clip's address. Dates as seconds since 2001-01-01.
struct JournalRecord {
    Record record;
    bool awaitingCapture = false;
    double version = 0;
    std::optional<std::int64_t> reasonCode;
    std::optional<JournalClipReference> clip;

    json::Value toJSON() const;
    // Fails also for a version that is not finite.
    static std::expected<JournalRecord, json::DecodeError> fromJSON(const json::Value& value);
};

// The reasons a journal record can carry, by code: "speech", "typing", "background", "cooldown",
// "repeat cooldown", "sound disabled", "below confidence", "below power", "sequence", "no action",
// "listening paused".
const std::array<std::string_view, 11>& journalReasons();
// The twelve outcomes a record may have to be journalled.
const std::set<std::string, std::less<>>& admittedOutcomes();

// The day file name's day: "yyyy-MM-dd" of `date`, Gregorian, in the current local time zone.
std::string dayName(Clock::Date date);

// The wall clock of versions and of records made here; the system clock unless a test sets one.
const Clock& clock();
void setClock(const Clock* clock);

// Hands a decided record to the trigger log, not awaited; installed by the trigger log at
// start-up. Unset: nothing.
inline std::function<void(const Record&)> triggerLogRecord;

// The controller's entry: fills in a fresh `detectionID` when absent, hands the record to the
// trigger log and journals it on `journal` (the shared journal when null) as not awaiting a
// capture. Returns at once.
void record(Record record, PersistenceJournal* journal = nullptr);
// Journals one record on `journal` (the shared journal when null): fills in `detectionID` and
// `detectedAtSeconds` when absent, reduces it (`journalRecord`) and submits it. A record that may
// not be journalled, or cannot be encoded, is dropped silently. Returns at once.
void recordPendingCapture(Record record, bool awaitingCapture, PersistenceJournal* journal = nullptr);
// The journal payload of `record`, or none when its sound, model or outcome may not be stored.
std::optional<JournalRecord> journalRecord(const Record& record, bool awaitingCapture);

// Merges one journal record into its day file in `directory` and, once the detection's clip is
// known, its fields into the clip's sidecar. True when done; false to be retried. A payload that
// can never apply is reported to `journal` (the shared one when null) as a permanent failure.
bool applyJournalRecord(const Uuid& id, std::string_view data, const std::filesystem::path& directory,
                        PersistenceJournal* journal = nullptr);

// What this process keeps in memory of a day file it wrote or read whole: where the lines of the
// newest detections lie, at most this many a file (for the last four day files), so that a record
// costs a line, not the day. A record of an older detection reads the file whole.
inline constexpr std::size_t indexedLinesPerDayFile = 1024;
// The detections `dayFile` is indexed for now (0 when it is not indexed). For tests and benchmarks.
std::size_t indexedLines(const std::filesystem::path& dayFile);

// Installs the handler of "detection-history" and the capture tickets' handlers of
// "action-state" and "card-state" into the history persistence services, on the shared journal.
void registerJournalHandlers();

// The queue of the history's shutdown drain ("<bundle id>.detection-history").
SerialQueue& queue();
// Calls `done` on `resumeOn` (the main actor when null) once the capture tickets' queued
// persistence has finished and then every block queued on `queue()` has run.
void flushAsync(DispatchWork done, std::shared_ptr<Executor> resumeOn = nullptr);

}  // namespace DetectionHistory
}  // namespace burlix
