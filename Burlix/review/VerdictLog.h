#pragma once
// VerdictLog: the append-only history of the verdicts and skips the user gave, one
// `VerdictRecord` per line of "verdicts.jsonl" in the Application Support folder "Burlix".
//
// Two roads write it and both end in one write routine on the log's serial queue
// ("<bundle id>.verdict-log"): the verdict application appends at once
// (`appendSynchronously`, stamped with its own "verdict" intent), and the catch-up stack journals
// skips under "verdict-history" (`appendDurably`), whose handler writes the line, also after a
// crash. The write cuts a torn last line, never appends the same intent twice (the line carries
// the intent as "journalID"), and sets a damaged complete line aside: the file is copied to
// "verdicts.jsonl.damaged-<UUID>" and rewritten without it, with one log line, so that one bad
// line never blocks the log for good. The strict reader does the same repair on the queue.
//
// The log never holds a clip path (only the clip's journal reference) nor a private model name
// (only the public form). After each append, the observers of `observeChanged`
// ("BurlixVerdictLogChanged") run on the main actor.
//
// Threads: `appendSynchronously`, `recentChecked` and the handler wait for the queue, so none
// may be called from it; `recent` reads without the queue; the admission table has its lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

// One verdict or skip (`given` absent) of one detection.
struct VerdictRecord {
    std::string sound;
    Clock::Date detectedAt{};
    std::optional<std::string> model;
    std::optional<float> confidence;
    std::optional<DetectionVerdict> given;  // absent in a skip
    Clock::Date at{};                        // when the verdict or the skip was given
    std::optional<std::string> clipPath;     // handed in by writers; never stored
    std::optional<std::string> modelName;
    std::optional<Uuid> detectionID;
    std::optional<double> detectedAtSeconds;  // seconds since 1970, exact
    std::optional<Uuid> journalID;            // the intent that appended the line
    std::optional<JournalClipReference> clipReference;

    // How the two times are written: ISO 8601 text in the log, seconds since 2001 in payloads.
    enum class Times { iso, reference };
    json::Value toJSON(Times times) const;
    static std::expected<VerdictRecord, json::DecodeError> fromJSON(const json::Value& value, Times times);

    // The identity of the detection and clip: base "#" clip key, where the base is the detection
    // identifier or sound "@" seconds since 1970, and the clip key "day/pathID" (or the clip path
    // when it makes no reference, or empty).
    std::string id() const;
    // The key of a durable append: id "#" the verdict's raw value, or "skip".
    std::string intentKey() const;

    friend bool operator==(const VerdictRecord&, const VerdictRecord&) = default;
};

// A double in its shortest round-trip decimal text, always with a fraction ("12.0", "0.1").
std::string decimalText(double value);

namespace VerdictLog {

inline constexpr std::string_view journalKind = "verdict-history";
inline constexpr std::string_view changed = "BurlixVerdictLogChanged";

// Why a write or a strict read failed.
struct Error {
    enum class Kind { posix, decoding, encoding };
    Kind kind = Kind::posix;
    PosixError posix{};
    std::string message;
    std::string describe() const;
};

// The payload of "verdict-history": the record without clip path, journal id and clip
// reference, with reference-date times, and the clip's reference apart.
struct JournalRecord {
    VerdictRecord record;
    std::optional<JournalClipReference> clip;
    json::Value toJSON() const;
    static std::expected<JournalRecord, json::DecodeError> fromJSON(const json::Value& value);
};

// The log file: the override when set, else "Burlix/verdicts.jsonl" in Application Support.
std::filesystem::path url();
// Tests point the log elsewhere; none restores the default. Set while nothing writes.
void setURLOverride(std::optional<std::filesystem::path> file);

// Writes the record (public form, clip path turned into its reference) on the queue and waits.
std::expected<void, Error> appendSynchronously(const VerdictRecord& record);

// Journals the record under "verdict-history" on `journal` (the shared one when null); `done`
// hears true once the intent is durable (the line follows through the handler), false when the
// record may not be journalled or the journal did not admit it. A repeat with the same intent key
// after a failure reuses the first attempt's identifier and payload. `done` runs on the
// journal's queue, or at once on the caller's thread when there is no payload.
void appendDurably(const VerdictRecord& record, std::function<void(bool durable)> done,
                   PersistenceJournal* journal = nullptr);

// The payload of a durable append; none when the sound is not admitted, a model name not
// allowed, or the record names a clip that makes no reference.
std::optional<std::string> payload(const VerdictRecord& record);

// The handler of "verdict-history": writes the record with the intent as its journal id. False
// keeps the intent for a retry; a payload that can never apply is also reported to `journal`
// (the shared one when null) as a permanent failure.
bool applyJournalRecord(const Uuid& id, std::string_view payload, PersistenceJournal* journal = nullptr);

// Lenient reading: damaged lines (invalid UTF-8 included) and an undecodable torn tail skipped;
// a read failure gives nothing.
std::vector<VerdictRecord> recent(std::size_t limit);
// Strict reading on the queue: damaged complete lines are set aside first; a read failure, or a
// torn last line that does not decode, fails.
std::expected<std::vector<VerdictRecord>, Error> recentChecked(std::size_t limit);

// The record with model names in their public form.
VerdictRecord publicModels(VerdictRecord record);
// The clip reference the record may store: its own when it passes the day and sha256 rules,
// else the one of its clip path, else none.
std::optional<JournalClipReference> opaqueClip(const VerdictRecord& record);
// One record per `id`, the latest `at` winning (equal: the later), newest detection first, at
// most `limit`.
std::vector<VerdictRecord> latest(const std::vector<VerdictRecord>& records, std::size_t limit);

// Main-actor observers of "BurlixVerdictLogChanged". `observeChanged` returns a token for
// `removeObserver`; both on the main actor.
std::uint64_t observeChanged(std::function<void()> observer);
void removeObserver(std::uint64_t token);

}  // namespace VerdictLog

}  // namespace burlix
