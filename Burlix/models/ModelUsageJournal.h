#pragma once
// ModelUsageJournal: binds the model usage ledger to the persistence journal. A model becoming
// live travels as a "model-usage-event" intent, a recount of one day's clips per model as a
// "model-usage-counts" intent; the handlers here turn them into the files of the usage folder
// ("Burlix/Models", the parent of the model library's root):
//   history.ndjson          one event per line, oldest first, dates ISO 8601 in UTC
//   clip-usage.json         {"version": 2, "days": {day: [identity, counts, ...]}}
//   .usage-days/<day>.json  the receipt of the newest counts intent applied for that day
// Both handlers are idempotent: an event carries its own id, which the file remembers; a day's
// receipt is written before clip-usage.json and names the intent, so a replay after a crash
// between the two only brings clip-usage.json in line.
//
// A payload that can never apply (does not decode, names a refused identity, an event other than
// "launch" or "switch", a malformed day, a version that is not finite, a negative count) is set
// aside by the journal rather than retried. A damaged history.ndjson or clip-usage.json is moved
// aside ("<file>.damaged-<UUID>", one log line): the events that still decode are kept, the day
// counts start afresh.
//
// Threads: each handler runs on its kind's apply queue; `lock()` guards only the receipt cache
// and is never held while a file is read or written, nor together with the journal's lock.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Uuid.h"

namespace burlix::ModelUsageJournal {

inline constexpr std::string_view liveKind = "model-usage-event";
inline constexpr std::string_view countsKind = "model-usage-counts";

// The payload of "model-usage-event": the event's own id (the idempotence key) and the event,
// its date as seconds since 2001.
struct Live {
    Uuid eventID{{}};
    ModelUsageEvent event;

    std::expected<json::Value, json::DecodeError> toJSON() const;
    static std::expected<Live, json::DecodeError> fromJSON(const json::Value& value);
};

// The payload of "model-usage-counts", and the value of a day's receipt. `version` is the time
// the ledger stored the counts, seconds since 1970; a later store supersedes an earlier one.
struct Counts {
    std::string day;
    double version = 0;
    ModelUsageModels models;

    json::Value toJSON() const;
    static std::expected<Counts, json::DecodeError> fromJSON(const json::Value& value);
    bool operator==(const Counts&) const = default;
};

// "Burlix/Models" in TestRun's Application Support: the parent of ModelLibrary's default root.
std::filesystem::path defaultDirectory();

// The "model-usage-event" handler: the event is in `directory`/history.ndjson (once, whatever
// the number of applications). `journal`, when given, hears of payloads that can never apply.
bool applyLive(const Uuid& id, std::string_view payload, const std::filesystem::path& directory,
               PersistenceJournal* journal = nullptr);

// The "model-usage-counts" handler: the day's receipt names this intent or holds newer counts,
// and clip-usage.json holds the receipt's counts for that day. Raises the receipt cache when
// `directory` is the default folder.
bool applyCounts(const Uuid& id, std::string_view payload, const std::filesystem::path& directory,
                 PersistenceJournal* journal = nullptr);

// Fills the receipt cache from the receipts of the default folder. Before the kinds are
// registered; never fails (what cannot be read is skipped).
void preload();

// The events of the "model-usage-event" intents `journal` holds durably and has not completed,
// each with its event id, in journal order. Never fails.
std::vector<ModelUsageEvent> pendingEvents(const PersistenceJournal& journal);

// The receipt cache overlaid with the durable, uncompleted "model-usage-counts" intents (a
// payload wins over an entry of smaller or equal version). Never fails.
std::map<std::string, Counts> currentCounts(const PersistenceJournal& journal);

// The events of an event file in file order; lines that do not decode are skipped, and an
// unreadable file gives none.
std::vector<ModelUsageEvent> readEvents(const std::filesystem::path& file);

// The days of clip-usage.json bytes in the current form or the old one (keys "builtin:<choice>"
// or model names, which are turned into identities and summed); none when neither decodes.
std::optional<ModelUsageDays> decodeCounts(std::string_view bytes);

// The cache lock and a copy of the cache, for tests and the ledger.
std::mutex& lock();
std::map<std::string, Counts> cachedCounts();
// Tests only: empties the cache.
void resetCache();

// Fills the model usage slots of HistoryPersistence::services() (the preload and both kinds,
// with the models folder), handing `journal` to the handlers for payloads that can never apply.
// Once at launch, before the history kinds are registered.
void installJournalServices(PersistenceJournal& journal);

}  // namespace burlix::ModelUsageJournal
