#pragma once
// ScoreboardStore: the shadow scoreboards made crash-safe through the journal.
//
// The controller records every shadow comparison result in the in-memory ShadowScoreboard of
// its live/shadow pair and saves it; the settings page shows the boards. This store keeps one
// durable ScoreboardState per pair in the file "<journal state>/Scoreboards/<pair id>.json",
// applies the journal kinds "scoreboard" (a saved scoreboard) and "scoreboard-observation" (one
// result recorded before the files were loaded), keeps every pair's state and board in a cache
// that loads answer from without touching the disk, and reloads everything at launch.
//
// Launch: until the first `reloadScoreboards`, `scoreboardsReady()` is false and every
// comparison result goes through `recordScoreboardWhileRecovering`, which journals it at once
// and buffers it; the reload fills the cache from the files and the pending intents, counts the
// buffered results into it, and from then on the controller saves normally.
//
// Saves (`saveScoreboard`) carry complete tallies plus only the disagreements the cached state
// lacks, show the saved board to `loadScoreboard` at once, and tell each saver, in the order of
// its saves, when its save and every earlier one of the pair are durable.
//
// Failures: a payload that does not decode, names a pair or sound that fails its rule, or
// belongs to another epoch than the pair's file can never apply: its intent is set aside by the
// journal. A scoreboard file that does not decode is moved aside (beside it, named
// "<file>.damaged-<UUID>", with one log line) and the pair starts afresh, so one damaged file
// never blocks its pair for good. Read and write errors are retried by the journal. No operation
// deletes a scoreboard file.
//
// Locks: `scoreboardDiskLock` serialises every read-modify-write of a scoreboard file and the
// whole reload; `cacheLock` guards the cache, the admissions, the early observations and the
// ready flag. Order: disk lock, then cache lock; the journal's own locks may be taken inside
// either. Saver callbacks and observers are called with neither held. Neither lock is
// re-entrant: no operation here may be called from a saver callback while it runs inside
// `saveScoreboard` (callbacks run on the journal queue, never inside it).
//
// Threads: the handlers run on their kinds' apply queues, the reload on the launch's background
// thread, everything else on its caller's thread. "BurlixScoreboardsDidLoad" observers are called
// on the main actor, which must be installed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ScoreboardRecords.h"
#include "Burlix/models/ShadowScoreboard.h"

namespace burlix::HistoryPersistence {

class ScoreboardStore final : public ScoreboardKinds {
public:
    // Journal kinds.
    static constexpr std::string_view observationKind = "scoreboard-observation";
    static constexpr std::string_view scoreboardKind = "scoreboard";
    // Applied by the shadow day logs; their ids are kept in `attachments`.
    static constexpr std::string_view disagreementKind = "shadow-disagreement";
    // The notification posted when the cache was (re)loaded or an observation was applied.
    static constexpr std::string_view scoreboardsDidLoad = "BurlixScoreboardsDidLoad";

    // Observation receipts kept in a state before they are pruned to those still needed.
    static constexpr std::size_t maximumObservationReceipts = 512;
    // Attached disagreement events kept in a state before they are pruned to those still pending.
    static constexpr std::size_t maximumAttachments = 256;

    // Hears whether a save became durable: false for each failed admission attempt, then true
    // once when the save and every earlier save of the pair are durable.
    using AdmissionCallback = std::function<void(bool durable)>;

    // A store that journals into `journal` and whose journal state folder (the folder holding
    // "Scoreboards") is `journalStateFolder`. `reloadShadowDays`, when given, is called first by
    // every reload. The journal must outlive the store.
    ScoreboardStore(PersistenceJournal& journal, std::filesystem::path journalStateFolder,
                    std::function<void()> reloadShadowDays = {});
    ~ScoreboardStore();
    ScoreboardStore(const ScoreboardStore&) = delete;
    ScoreboardStore& operator=(const ScoreboardStore&) = delete;

    // The application's store: the shared journal, "Burlix/Journal State" in Application Support,
    // and the shadow day logs' reload from HistoryPersistence::services(). Created on first use.
    static ScoreboardStore& shared();

    PersistenceJournal& journal() const override { return journal_; }
    const std::filesystem::path& journalStateFolder() const { return journalStateFolder_; }
    // directory + "Scoreboards" + pairID + ".json".
    static std::filesystem::path scoreboardFile(const std::filesystem::path& directory, std::string_view pairID);

    // --- before and at launch ---

    // For every comparison result, before the caller records it. False once the scoreboards
    // are loaded: record normally. True before: the result was journalled (kind
    // "scoreboard-observation") and buffered for the reload, or dropped because `sound` is not
    // an admissible sound name; the caller must not record or save it. Takes `cacheLock`.
    bool recordScoreboardWhileRecovering(std::string_view pair, const ShadowScoreboard& fallback, std::string_view sound,
                                         Outcome outcome, Clock::Date when, bool component);

    // Fills the cache from the scoreboard files and the journal's pending intents, counts the
    // buffered results into it, marks the scoreboards ready and posts "BurlixScoreboardsDidLoad".
    // A later call refreshes the cache but never replaces an entry by one that is behind it.
    // Takes `scoreboardDiskLock`, then `cacheLock`. Not on the main thread (reads files).
    void reloadScoreboards();

    // Whether the first reload has happened. Takes `cacheLock`.
    bool scoreboardsReady() const;

    // The pair's board. With the journal state folder: the cached board, under `cacheLock`,
    // without reading a file. With another folder: read from the file there (no lock); none
    // when it is missing or does not decode.
    std::optional<ShadowScoreboard> loadScoreboard(std::string_view pair, const std::filesystem::path& directory) const;

    // --- journal handlers (results as the journal's: true applied, false retry) ---

    // The launch's registration of this store's kinds (see ScoreboardKinds): the observation
    // handler first, so that results recorded while the scoreboards load are applied to their
    // files; then the reload; then the saves' handler, once the cache is loaded.
    void registerJournalHandlers(std::function<Folders()> folders) override;

    // Kind "scoreboard-observation": counts the observation into the pair's file (creating it
    // from the observation's bootstrap when missing), once per intent id; with the journal state
    // folder and once the scoreboards are ready, also into the cache.
    bool applyScoreboardObservation(const Uuid& id, std::string_view data, const std::filesystem::path& directory);
    // Kind "scoreboard": merges the saved scoreboard into the pair's file; with the journal
    // state folder, also into the cache.
    bool applyScoreboard(const Uuid& id, std::string_view data, const std::filesystem::path& directory);

    // --- saves and attachments ---

    // Journals a save of `board` for the pair (kind "scoreboard"): the first save of an epoch
    // carries the whole board, later ones complete tallies and only the new disagreements. The
    // cache shows the save at once. `onAdmitted` runs on the journal queue, never with a lock of
    // this store held. Takes `cacheLock`.
    void saveScoreboard(const ShadowScoreboard& board, std::string_view pair, AdmissionCallback onAdmitted = {});

    // The board of the pair's newest save that is durable with all earlier ones (none when no
    // save is yet); for a pair without saves in this process, the cached board. Takes `cacheLock`.
    std::optional<ShadowScoreboard> loadAdmittedScoreboard(std::string_view pair) const;

    // The handler of "shadow-disagreement" events: records, once per `eventID`, that the pair's
    // disagreement (`sound`, `outcome`, with `detectionID` or else the clip's address) belongs to
    // `clip`, in the pair's file in `directory` and, for the journal state folder, in the cache.
    // False for a "shadowSound" outcome, a rule that fails, a clip without a stable address, a
    // pair without a readable file, or a failed write or flush.
    bool attachScoreboard(std::string_view pairID, std::string_view sound, Outcome outcome,
                          const std::filesystem::path& clip, const std::optional<Uuid>& detectionID,
                          const Uuid& eventID, const std::filesystem::path& directory);

    // --- "BurlixScoreboardsDidLoad" ---

    using ObserverId = std::uint64_t;
    // `observer` runs on the main actor at every posting until it is removed. Any thread.
    ObserverId addScoreboardsDidLoadObserver(std::function<void()> observer);
    void removeScoreboardsDidLoadObserver(ObserverId id);

private:
    struct CachedBoard {
        ScoreboardState state;
        ShadowScoreboard board;  // the board as the callers see it
    };
    struct Admission {
        ShadowScoreboard board;
        AdmissionCallback callback;
        bool durable = false;
    };
    struct Admissions {
        std::int64_t through = -1;  // every save up to here is durable and published
        std::map<std::int64_t, Admission> waiting;
        std::optional<ShadowScoreboard> published;
    };
    struct EarlyObservation {
        Uuid id;  // of the journal intent that carries it
        ScoreboardObservation value;
        ShadowScoreboard fallback;  // the caller's board when it was recorded
    };
    struct Observers;

    bool isJournalStateFolder(const std::filesystem::path& directory) const;
    // The pair's state in `file`; none when no file exists. A file that does not decode is
    // moved aside and counts as missing. Called with `scoreboardDiskLock` held.
    std::expected<std::optional<ScoreboardState>, PosixError> readState(const std::filesystem::path& file) const;
    std::expected<void, PosixError> writeState(const ScoreboardState& state, const std::filesystem::path& file) const;
    // Whether a save of `epoch` without bootstrap may still find the pair's file created:
    // a bootstrap save or an observation of that epoch is still pending.
    bool mayStillBeCreated(std::string_view pairID, const Uuid& epoch) const;
    // Refuses an intent for good: the journal sets it aside when the attempt ends.
    bool refuse(const Uuid& id) const;
    // Installs `candidate` unless the cached entry has a receipt it lacks or is ahead of it.
    // Called with `cacheLock` held.
    void installLocked(const std::string& pairID, CachedBoard candidate);
    void acknowledgeScoreboard(const std::string& pairID, std::int64_t sequence, bool durable);
    void postScoreboardsDidLoad() const;

    PersistenceJournal& journal_;
    const std::filesystem::path journalStateFolder_;
    const std::function<void()> reloadShadowDays_;

    mutable std::mutex scoreboardDiskLock_;
    mutable std::mutex cacheLock_;
    std::map<std::string, CachedBoard> scoreboardCache_;  // guarded by cacheLock_
    std::map<std::string, Admissions> admissions_;        // guarded by cacheLock_
    std::map<std::string, Uuid> earlyEpochs_;             // guarded by cacheLock_
    std::vector<EarlyObservation> earlyObservations_;     // guarded by cacheLock_, recording order
    bool scoreboardsReady_ = false;                       // guarded by cacheLock_

    // Shared with postings still queued on the main actor, so a store may go first.
    std::shared_ptr<Observers> observers_;
};

}  // namespace burlix::HistoryPersistence
