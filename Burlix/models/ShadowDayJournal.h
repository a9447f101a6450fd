#pragma once
// ShadowDay journal: every change of a shadow day log reaches disk through the persistence
// journal. "shadow-day-event" folds one comparison result into the day's journal state (a whole
// `Day`, a revision and the ids already applied, so a replay counts nothing twice) and projects
// the state into the day file; "shadow-day-refresh" projects it again (new colour tags, new
// attachments); "shadow-day-attachment" is ShadowDayAttachments'.
//
// Files: the state of a day and model is "ShadowEvents/<day>/<sha256 of model>.json" in the
// journal state folder (compact, dates as seconds since 2001); the day file is
// "<Shadows>/<day>/<model>.json" (ShadowDayRecords).
//
// Locks: `journalLock()` serialises every read-modify-write of state and day files across the
// three kinds' apply queues; `eventCacheLock` (inside) guards the cache of latest states. When
// both are held, the journal lock is taken first.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Burlix/models/ShadowDayRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix::ShadowDay {

// A state whose applied ids grow past this is pruned to the ids still pending in the journal.
inline constexpr std::size_t maximumAppliedIDs = 512;

// The payload of "shadow-day-event": one comparison result.
struct JournalEvent {
    std::string day;
    std::string model;
    bool primary = false;
    std::string live;
    std::string sound;
    ShadowPairing::Outcome outcome = ShadowPairing::Outcome::both;
    Date when{};
    double uptime = 0;
    float confidence = 0;
    std::optional<bool> component{};  // true or absent

    json::Value toJSON() const;
    static std::expected<JournalEvent, json::DecodeError> fromJSON(const json::Value& value);
};

// The payload of "shadow-day-refresh".
struct Refresh {
    std::string day;
    std::string model;

    json::Value toJSON() const;
    static std::expected<Refresh, json::DecodeError> fromJSON(const json::Value& value);
};

// The journal's state of one day and shadow model.
struct JournalEventState {
    Day day;
    std::int64_t revision = 0;  // distinct events applied
    std::set<Uuid> applied;     // ids of the events applied

    // Folds `event` in unless `id` was applied before: counts, the event list (kept sorted by
    // time, then uptime, stably), `primary`. Leaves `updated` and the derived counts alone.
    void apply(const JournalEvent& event, const Uuid& id);

    json::Value toJSON() const;
    static std::expected<JournalEventState, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const JournalEventState&, const JournalEventState&) = default;
};

// The event unchanged when its day, models, sound and numbers pass the checks; else none.
std::optional<JournalEvent> publicEvent(const JournalEvent& event);

// receipts / "ShadowEvents" / day / (sha256 of model + ".json").
std::filesystem::path stateFileURL(const std::filesystem::path& receipts, std::string_view day, std::string_view model);

// The lock around every read-modify-write of state and day files. Process-wide.
std::mutex& journalLock();

// The cache of the latest state per day + "/" + model, for the newest `cachedDays` days among
// those stored (a state of an older day is dropped at once); each takes the cache lock.
inline constexpr std::size_t cachedDays = 2;
std::optional<JournalEventState> cachedState(const std::string& key);
void storeCachedState(const std::string& key, const JournalEventState& state);
// Keeps a cached state whose revision is greater than the loaded one's, else takes the loaded.
void mergeCachedStates(const std::map<std::string, JournalEventState>& loaded);
// Empties the cache, so that a test starts from the files alone.
void forgetCachedStates();

// The clock that stamps `updated` at every projection; the system clock unless a test sets one.
void setClock(const Clock* clock);
Date now();

// The "shadow-day-event" handler: true when the event is in the state file and the day file is
// projected. A payload that can never apply is set aside as a permanent failure of `journal`.
// A day or state file that does not decode or names another day or model is moved aside (one log
// line): the state then restarts from the day file, the day file is projected afresh.
bool applyJournalEvent(const Uuid& id, std::string_view payload, const std::filesystem::path& shadows,
                       const std::filesystem::path& receipts, PersistenceJournal* journal);

// Projects the stored state of a day and model again. True when there is no state.
bool refreshJournalDay(std::string_view day, std::string_view model, const std::filesystem::path& shadows,
                       const std::filesystem::path& receipts);

// Writes the day file derived from `state`: attachments folded in, verdicts resolved. The
// caller holds `journalLock()`.
bool projectEventState(const JournalEventState& state, const std::filesystem::path& shadows,
                       const std::filesystem::path& receipts);

// Submits a "shadow-day-refresh" intent; false, submitting nothing, for an unsafe day or model.
bool requestRefresh(std::string_view day, std::string_view model, PersistenceJournal& journal);

// The day file of `day` and `model` when it holds a public day of those names. A file that does
// not decode, is too large or names others is moved aside (one log line) and reads as absent.
// Fails only when the file cannot be read. The caller holds `journalLock()`.
std::expected<std::optional<Day>, PosixError> readDayFile(const std::filesystem::path& shadows, std::string_view day,
                                                          std::string_view model);

// At launch and after every replay: the states of today and yesterday read into the cache (a
// cached state of greater revision stays). Unsafe states are skipped with one log line each.
void reloadJournalDays(const std::filesystem::path& receipts);

// Fills the shadow-day slots of HistoryPersistence::services() (the day logs' reload and the
// three kinds), handing `journal` to the handlers for pruning and permanent failures. Once at
// launch, before the history kinds are registered.
void installJournalServices(PersistenceJournal& journal);

}  // namespace burlix::ShadowDay
