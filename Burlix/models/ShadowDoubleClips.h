#pragma once
// ShadowDoubleClips: files the clips of horse calls on which the two double rules disagreed. The
// partner comparison records a request with the comparison's details; it travels through the
// journal ("shadow-double-filing") and is applied no earlier than 8.5 s after it was recorded, so
// that the clip has been saved. Applying it finds the clip by sound and detection time, moves it
// with its sidecar and its sibling-microphone clips into "<day>/Shadow Doubles" (siblings into its
// "Siblings" folder) and stores the details in the sidecar under "shadowDouble", guarded by the
// request's version ("journalShadowDoubleVersion") so that an older request never overwrites a
// newer one. Every step can be repeated: a clip already in place is not moved again, and an
// attempt that fails (clip not saved yet, a pending move, a name taken, a sibling that would not
// move) leaves the intent to the journal's retries.
//
// Stateless apart from the test overrides below and the filing queue, which only runs the delayed
// replay. `record` runs on its caller's thread (the main actor) and only encodes and submits; the
// handler runs on the journal's apply queue of its kind. Every file move holds the tag lock of the
// moved file's folder; the sidecar update takes the sidecar store's own lock.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/ClipFileError.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {
class Executor;
}

namespace burlix::ShadowDoubleClips {

inline constexpr std::string_view journalKind = "shadow-double-filing";
// A request is applied no earlier than this long after it was recorded (seconds); the journal is
// replayed then.
inline constexpr double filingDelaySeconds = 8.5;
inline constexpr const char* folderName = "Shadow Doubles";
inline constexpr const char* siblingsFolderName = "Siblings";

// The payload: {"sound", "detectedAt", "notBefore" (seconds since 2001), "version" (seconds since
// 1970 when recorded), "details" (Base64 of the cleaned details, a JSON object with sorted keys)},
// compact, all required.
struct Request {
    std::string sound;
    Clock::Date detectedAt{};
    Clock::Date notBefore{};
    double version = 0;
    std::string details;  // bytes

    // None when a number is not finite.
    std::optional<std::string> encoded() const;
    static std::optional<Request> decode(std::string_view payload);
};

// The clips root; "Documents/Roviro Clips" in the home folder when absent (tests set it).
inline std::optional<std::filesystem::path> clipsOverride;
// Where the delayed replay runs; the filing queue when absent (tests pass a manual executor).
inline std::shared_ptr<Executor> replayTargetOverride;
// The clock of `record` and of the handler's wait; the system clock unless a test sets one.
void setClock(const Clock* clock);

// The details as they may be stored: what the clip-metadata allow-list admits for "shadowDouble",
// plus "settings" cleaned by its own schema (dropped when nothing of it survives). Cleaning a
// cleaned object changes nothing.
json::Value cleaned(const json::Value& details);

// Submits a filing request for the clip of `sound` detected at `detectedAt` to `journal` (the
// shared journal when null) and schedules the journal's replay for when it may apply. Returns the
// intent's id; none, submitting nothing, for a refused sound or details that cannot be written.
std::optional<Uuid> record(std::string_view sound, Clock::Date detectedAt, const json::Value& details,
                           PersistenceJournal* journal = nullptr);

// The handler: true once the clip is filed and its sidecar carries the details (or newer ones).
// False to retry: too early, no clip yet, a pending move, a failed move or update. A payload that
// does not decode, has a non-finite version, a refused sound or details that are no object can
// never apply: it is reported to `journal` as a permanent failure and set aside.
bool applyJournalRequest(const Uuid& id, std::string_view payload, PersistenceJournal* journal);

// The handler bound to `journal`, as `record` submits it and the launch registers it.
PersistenceJournal::Handler handler(PersistenceJournal& journal);
void registerJournalHandler(PersistenceJournal& journal);

// Files `clip` (or where the clip index says it is now) into its day's "Shadow Doubles" folder and
// stores `details` under `version`; the clip's new URL, also when it was in place already. None
// when there is no file, no day folder, the name is taken there, there is no sidecar, the move or
// the sidecar update failed, or a sibling would not move (the clip then stays moved).
std::optional<std::filesystem::path> move(const std::filesystem::path& clip, const json::Value& details,
                                          double version);

// Moves one file with its sidecar inside the tag lock of the source's folder: the crash-safe move
// every filing of clips shares (HorseSingles::moveWithSidecar), with this filing's rollback line.
std::expected<void, ClipFileError> moveWithSidecar(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

}  // namespace burlix::ShadowDoubleClips
