#pragma once
// HistoryPersistence: the launch-time registration of the history stores' journal kinds, and the
// versioned snapshots that several of those kinds store as receipt files.
//
// The journal applies an intent only once a handler is registered for its kind, so the history
// stores' handlers must be in place before the journal starts replaying, and some stores first
// load state of their own that their handlers build on. `registerJournalHandlers` does both, in
// one fixed order, for the shadow scoreboards, detection history and capture tickets, model
// usage, speech dropouts and the shadow day logs. The scoreboards' store takes part through
// `ScoreboardKinds`, handed to the registration; the other stores' operations reach it through
// `services()`, which each owner fills at start-up; a kind whose owner has not installed its
// operation is not registered, and its intents wait in the journal.
//
// `applySnapshot` stores the newest whole state of something durably and idempotently: a
// receipt file keeps the applied snapshot together with the intent that wrote it, and an older
// snapshot, or the same intent applied again after a crash, leaves it as it is.
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::HistoryPersistence {

// The folders handed to the handlers, all in the Application Support folder of TestRun.
struct Folders {
    std::filesystem::path journalState;    // "Burlix/Journal State"
    std::filesystem::path detections;      // "Burlix/Detections"
    std::filesystem::path models;          // "Burlix/Models", which holds the model library
    std::filesystem::path speechDropouts;  // "Burlix/Speech Dropouts"
    std::filesystem::path shadows;         // "Burlix/Shadows"

    // Computed afresh on every call.
    static Folders standard();
};

// An owner's apply operation: (intent id, payload, its folder) → true when applied or nothing is
// left to do, false to be retried. Runs on the kind's apply queue.
using Apply = std::function<bool(const Uuid& id, std::string_view payload, const std::filesystem::path& directory)>;
// The same with the journal state folder, where the owner keeps its receipts.
using ApplyWithReceipts = std::function<bool(const Uuid& id, std::string_view payload,
                                             const std::filesystem::path& directory,
                                             const std::filesystem::path& receipts)>;

// The operations of the other history stores that the launch registration calls. Each owner sets
// its entries once at start-up, before `registerJournalHandlers`; not guarded by a lock.
struct Services {
    // Detection history and capture tickets.
    Apply applyDetectionRecord;  // "detection-history", with the detections folder
    Apply applyTicketAction;     // "action-state", with the journal state folder
    Apply applyTicketCard;       // "card-state", with the journal state folder
    // Model usage: its day-count receipts are read before its kinds are registered.
    std::function<void()> preloadModelUsage;
    Apply applyModelUsageLive;    // "model-usage-event", with the models folder
    Apply applyModelUsageCounts;  // "model-usage-counts", with the models folder
    // Speech dropouts: registers "speech-dropout-history", "speech-dropout-mark" and
    // "speech-dropout-capture", in this order, given the speech dropouts folder and the journal
    // state folder.
    std::function<void(PersistenceJournal& journal, const std::filesystem::path& directory,
                       const std::filesystem::path& state)>
        registerSpeechDropoutHandlers;
    // Shadow day logs (shadows folder, journal state folder). Their day logs are reloaded from the
    // journal state folder before their kinds are registered, and by every scoreboard reload.
    std::function<void()> reloadShadowDays;
    ApplyWithReceipts applyShadowDayEvent;       // "shadow-day-event"
    ApplyWithReceipts applyShadowDayAttachment;  // "shadow-day-attachment"; false when the payload does not decode
    ApplyWithReceipts applyShadowDayRefresh;     // "shadow-day-refresh"; false when the payload does not decode
};

// The process's services.
Services& services();

// The shadow scoreboards' part of the registration, which comes before every other history kind:
// results recorded while the scoreboards load must reach their files, and saves only once the
// boards are loaded. The scoreboards' store implements it.
class ScoreboardKinds {
public:
    virtual ~ScoreboardKinds() = default;
    // The journal every history kind is registered on.
    virtual PersistenceJournal& journal() const = 0;
    // Registers "scoreboard-observation", reloads the scoreboards, then registers "scoreboard";
    // each handler asks `folders` for the journal state folder on every call. Synchronous.
    virtual void registerJournalHandlers(std::function<Folders()> folders) = 0;
};

// Registers the history kinds on `scoreboards.journal()`, in this order: the scoreboards' kinds
// (see ScoreboardKinds); "detection-history"; the model usage preload; "model-usage-event";
// "model-usage-counts"; the speech dropouts' three kinds; the day logs' reload;
// "shadow-day-event"; "shadow-day-attachment"; "shadow-day-refresh"; "action-state";
// "card-state". Each handler asks `folders` for its folders on every call. The launch calls it
// once, with the shared scoreboard store and `services()`, after the journal's initial load and
// checkpoint and before its replay; not on the journal queue (each registration waits for it).
// Synchronous; cannot fail.
void registerJournalHandlers(ScoreboardKinds& scoreboards, const Services& services,
                             std::function<Folders()> folders = Folders::standard);

// --- snapshots and receipts ---

namespace detail {
struct SnapshotParts {
    double version = 0;
    const json::Value* value = nullptr;  // inside the decoded document
};
struct ReceiptParts {
    Uuid intent{{}};
    double version = 0;
    const json::Value* value = nullptr;
};
json::Value snapshotJSON(double version, json::Value value);
std::expected<SnapshotParts, json::DecodeError> snapshotParts(const json::Value& snapshot);
json::Value receiptJSON(const Uuid& intent, double version, json::Value value);
std::expected<ReceiptParts, json::DecodeError> receiptParts(const json::Value& receipt);
// `tieRank`: of a stored value of the same version, -1 when the new value comes before it, 1
// when after it, 0 when neither ranks first.
bool applySnapshot(double version, const std::function<json::Value()>& encodeValue,
                   const std::function<bool(const json::Value&)>& isReceipt,
                   const std::function<int(const json::Value&)>& tieRank, const Uuid& id,
                   const std::filesystem::path& file);
}  // namespace detail

// A value that knows which of two states made in one instant is the later one: `tieRank()` grows
// as the state does (a capture completed ranks above one still recording).
template <typename Value>
concept RankedState = requires(const Value& value) {
    { value.tieRank() } -> std::convertible_to<int>;
};

// A versioned whole state of something, the payload of a state kind: {"version": number,
// "value": the value's JSON}. A higher version is newer. `toJSON` gives a json::Value. `Value` needs
// `json::Value toJSON() const` and `static std::expected<Value, json::DecodeError> fromJSON(const json::Value&)`.
template <typename Value>
struct Snapshot {
    double version = 0;
    Value value;

    auto toJSON() const { return detail::snapshotJSON(version, value.toJSON()); }
    static std::expected<Snapshot, json::DecodeError> fromJSON(const json::Value& json) {
        auto parts = detail::snapshotParts(json);
        if (!parts) return std::unexpected(parts.error());
        auto decoded = Value::fromJSON(*parts->value);
        if (!decoded) return std::unexpected(decoded.error().under("value"));
        return Snapshot{parts->version, std::move(*decoded)};
    }
};

// The applied snapshot as its receipt file keeps it: {"intent": UUID text, "version", "value"}.
template <typename Value>
struct Receipt {
    Uuid intent{{}};
    double version = 0;
    Value value;

    auto toJSON() const { return detail::receiptJSON(intent, version, value.toJSON()); }
    static std::expected<Receipt, json::DecodeError> fromJSON(const json::Value& json) {
        auto parts = detail::receiptParts(json);
        if (!parts) return std::unexpected(parts.error());
        auto decoded = Value::fromJSON(*parts->value);
        if (!decoded) return std::unexpected(decoded.error().under("value"));
        return Receipt{parts->intent, parts->version, std::move(*decoded)};
    }
};

// Stores `snapshot`, applied by intent `id`, in the receipt file `file`, unless the file already
// holds this intent or a greater version (then it only makes the file durable). Of two intents
// of equal version the same one is kept whatever order they are applied in, so that neither
// keeps replacing the other: the higher `tieRank()` where the value has one, else (and on equal
// ranks) the greater compact JSON text of the value, else the greater intent UUID. A file that does not decode as a receipt of `Value` is
// moved aside ("<file>.damaged-<UUID>", one log line) and replaced. The result is a journal
// handler's: false when reading, flushing, encoding or writing failed, to be retried. Takes no
// lock: the journal runs one handler of a kind at a time.
template <typename Value>
bool applySnapshot(const Snapshot<Value>& snapshot, const Uuid& id, const std::filesystem::path& file) {
    return detail::applySnapshot(
        snapshot.version, [&snapshot] { return snapshot.value.toJSON(); },
        [](const json::Value& stored) { return Receipt<Value>::fromJSON(stored).has_value(); },
        [&snapshot](const json::Value& storedValue) {
            if constexpr (RankedState<Value>) {
                if (auto stored = Value::fromJSON(storedValue)) {
                    const int incoming = snapshot.value.tieRank(), kept = stored->tieRank();
                    if (incoming != kept) return incoming < kept ? -1 : 1;
                }
            }
            return 0;
        },
        id, file);
}

// Moves a state file that does not decode out of the way, to "<file>.damaged-<UUID>" beside it,
// with one log line naming `problem`. The caller holds whatever serialises writers of `file`.
std::expected<std::filesystem::path, PosixError> setDamagedFileAside(const std::filesystem::path& file,
                                                                    std::string_view problem);

// Copies the lines of a day file that are not JSON objects to "<file>.damaged-<UUID>" beside it,
// each ended by a line feed, and logs one line named `logName`, so that the caller can rewrite
// the day without them and one damaged line does not block its day for good. False when the copy
// could not be written durably. The caller holds whatever serialises writers of `file`.
bool setBadLinesAside(const std::filesystem::path& file, const std::vector<std::string>& lines, std::string_view logName);

}  // namespace burlix::HistoryPersistence
