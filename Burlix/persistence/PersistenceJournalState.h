#pragma once
// The journal's working state, shared by the journal's own .cpp files only.
//
// Ownership of each field is stated where it is declared: most belong to the journal queue and
// are touched only by work running there (the constructor's synchronous load excepted); the
// published copies belong to `stateLock`.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"

namespace burlix {

using IntentPtr = std::shared_ptr<const PersistenceJournal::Intent>;

// Intents are immutable once made (a new order makes a new intent), so tables and published
// copies share them instead of copying payloads.
using IntentTable = std::map<Uuid, IntentPtr>;

// The journal order of Intent pointers (see sortInJournalOrder).
std::vector<IntentPtr> inJournalOrder(const IntentTable& table);

struct PersistenceJournal::State {
    // Failed attempts of one intent and the uptime before which no new attempt starts.
    struct Retry {
        int failures = 0;  // 1 to 64
        double eligibleAt = 0;
        // The room the journal's disk had when the attempt failed, when it was short of room
        // (under `shortOfRoomBytes`): such a failure may end the moment room comes back.
        std::optional<std::uint64_t> roomAtFailure;
    };
    // A disk with less room than this may be why a handler failed; once it has this much more
    // than it had then, the room has come back. The mark is small on purpose: room freed on a
    // nearly full disk does not all stay free (the capture spool grows its reserve to half of the
    // disk's room, held captures become clips), while most handlers' writes (a card state, an
    // offers list) take kilobytes. A retry that still fails marks the room it found, so only yet
    // more room wakes it again.
    static constexpr std::uint64_t shortOfRoomBytes = 4 * 1024 * 1024;
    static constexpr std::uint64_t roomReturnedBytes = 64 * 1024;

    // A prepared submission whose payload is not final yet.
    struct Preparation {
        IntentPtr intent;  // the submitted payload, no order
        Transform transform;
        bool running = false;
        int failures = 0;  // 0 to 64
        double eligibleAt = 0;
    };

    // What an admission attempt came to.
    enum class Admission { admitted, waiting, refused };

    State(std::filesystem::path journalDirectory, std::int64_t maximum, const Clock& journalClock,
          std::shared_ptr<Executor> target);

    // --- fixed at construction ---
    const Clock& clock;
    const std::filesystem::path directory;
    const std::filesystem::path url;          // directory + "intents.ndjson"
    const std::filesystem::path lockURL;      // directory + ".journal.lock"
    const std::filesystem::path rejectedURL;  // directory + "rejected.ndjson"
    const std::int64_t maximumBytes;
    const std::string labelPrefix;             // the bundle identifier
    const std::shared_ptr<Executor> executor;  // where queues run; null: threads of their own

    // --- queues; destroyed in order by the journal's destructor ---
    std::unique_ptr<SerialQueue> queue;             // the journal queue
    std::unique_ptr<SerialQueue> preparationQueue;  // runs transformations, one at a time
    std::map<std::string, std::unique_ptr<SerialQueue>> writers;  // journal queue; one per kind
    std::unique_ptr<Timer> retryTimer;                              // journal queue
    DispatchGroup workGroup;  // an apply attempt or preparation in flight
    std::latch initialLoad{1};
    std::atomic<bool> loaded{false};  // the initial load has ended

    // --- journal queue ---
    bool closing = false;  // the journal is being destroyed: work that still runs does nothing
    IntentTable pending;     // in the file and not completed, as of the last load or write
    IntentTable unadmitted;  // accepted, not yet written
    std::map<std::string, Handler, std::less<>> handlers;
    std::map<Uuid, AdmissionCallback> admissionCallbacks;
    std::set<Uuid> applying;
    std::set<std::string, std::less<>> activeKinds;
    std::map<Uuid, Retry> retries;
    std::map<Uuid, ApplyFailureReason> failureReasons;
    std::map<Uuid, ApplyFailureReason> attemptFailureReasons;
    std::map<Uuid, ApplyFailureReason> attemptRejections;  // permanent failures of the running attempt
    std::map<Uuid, Preparation> preparing;
    std::int64_t recordCount = 0;
    // The record file as this process last loaded or wrote it, kept open between operations so
    // that a reload reads only what another process appended since. The file is only ever
    // appended to or replaced whole by a rename, so the same file (device and inode) at least
    // as long as `knownSize` holds the bytes already decoded followed by new lines; a replaced
    // or shorter file is read whole again. Not open: the next reload reads whatever is there.
    UniqueFd recordFile;
    std::int64_t knownSize = 0;  // bytes of `recordFile` that `pending` and `recordCount` reflect
    bool loadFailed = false;          // the file is corrupt: nothing is written until the process ends
    bool storageUnavailable = false;  // the last locked operation failed
    bool handlersComplete = false;    // every kind's handler is registered
    std::int64_t rejectedCount = 0;   // lines of the rejected file
    std::set<Uuid> rejectedIds;       // written to the rejected file, completion not yet written
    // Pending intents that could not be set aside because the rejected file is at its bound:
    // they stay in the journal (logged once each) until the file has room again.
    std::set<Uuid> heldAside;
    std::function<void(WritePoint)> writePointObserver;

    // --- guarded by stateLock ---
    mutable std::mutex stateLock;
    std::int64_t queuedAdmissions = 0;  // handed to the journal queue, not yet taken up
    IntentTable summaryDurable;
    IntentTable summaryPending;
    std::map<Uuid, Retry> summaryRetries;
    std::map<Uuid, ApplyFailureReason> summaryFailureReasons;
    std::map<std::string, std::int64_t> summaryApplying;
    std::map<std::string, std::int64_t> summaryUnhandled;
    std::map<std::string, std::int64_t> summaryPreparing;
    std::map<std::string, std::int64_t> summaryPreparationFailures;
    std::int64_t summaryFailures = 0;
    bool summaryCorrupt = false;
    std::int64_t summaryRejected = 0;
    std::int64_t summaryHeldAside = 0;

    // A submission handed to the journal queue. Submissions wait here, in arrival order, until
    // the queue takes up all that have arrived at once and writes their intents as one group:
    // one write and one sync however many arrived while the previous group was being synced.
    struct Arrival {
        enum class Mode {
            submit,       // `submit`: `intent` is made; `onAdmitted` hears the outcome
            durable,      // `submitDurably`: found or made from `kind`, `payload`, `id`; `done`
            synchronous,  // `appendSynchronously`: as durable, but applied by the caller
        };
        Mode mode = Mode::submit;
        IntentPtr intent;  // submit
        std::string kind;
        std::string payload;
        Uuid id{std::array<std::uint8_t, 16>{}};
        Handler apply;
        AdmissionCallback onAdmitted;
        std::function<void(std::expected<Uuid, Failure>)> done;
    };
    std::vector<Arrival> arrivals;  // guarded by stateLock

    // --- the record file (PersistenceJournalFile.cpp); journal queue ---
    using Body = std::function<std::expected<void, Error>()>;
    // Prepares the folder and runs `body` holding the exclusive lock on ".journal.lock".
    std::expected<void, Error> withLock(const Body& body);
    // withLock of a reload and then `body`; sets storageUnavailable by the outcome.
    std::expected<void, Error> lockedOperation(const Body& body);
    std::expected<void, Error> load();
    std::expected<void, Error> appendLocked(const IntentPtr& intent, const std::optional<Uuid>& completed);
    // Appends the intent records of `group` in order, under the lock right after `load`: one
    // write and one sync when they fit without a compaction, else one append each. The outcome
    // of each intent, in the order of `group`.
    std::vector<std::expected<void, Error>> appendGroupLocked(const std::vector<IntentPtr>& group);
    // Reads the whole record file afresh (load's slow path).
    std::expected<void, Error> loadWhole();
    // Reads the lines appended since `knownSize` to the file open as `recordFile`; false when
    // they are not plain whole records (the caller then reads the whole file).
    bool loadTail(std::int64_t size);
    // Replaces the record file with `bytes` (DurableIO::write) and keeps the new file open.
    std::expected<void, Error> replaceRecordFile(std::string_view bytes);
    std::expected<void, Error> compactLocked(const std::optional<Uuid>& excluding);
    void loadInitialState();
    void refresh();
    void reportCorruption(const Error& error);
    // Appends `intent` with `reason` to the rejected file under the lock.
    std::expected<void, Error> appendRejected(const Intent& intent, std::string_view reason);
    void observe(WritePoint point) const;

    // --- submission and application (PersistenceJournalApply.cpp); journal queue ---
    // Writes an unadmitted intent. `refusal` receives why a refused intent can never be written.
    Admission admit(const IntentPtr& intent, Failure* refusal = nullptr);
    // Writes unadmitted intents of valid kinds as one group (see `Arrival`); the admission of
    // each, and in `refusals` why a refused one can never be written.
    std::vector<Admission> admitGroup(const std::vector<IntentPtr>& group, std::vector<Failure>* refusals = nullptr);
    // Takes up every arrival waiting and admits their intents together.
    void takeUpArrivals();
    void admitAllUnadmitted();
    void schedule(const std::optional<std::string>& kind);
    void startAttempt(const IntentPtr& intent, const Handler& handler);
    void finishAttempt(const IntentPtr& intent, bool applied);
    std::expected<void, Error> complete(const Uuid& id);
    // A failed attempt: the reason, one more failure and the backoff that follows.
    void noteFailedAttempt(const Uuid& id, ApplyFailureReason reason);
    // An intent of `kind` was applied: the intents of that kind waiting in their backoff after
    // a refusal without a reason ("destination-failed": the handler found what it needs
    // missing, such as a detection's clip not yet saved) are due now. The success is the sign
    // that it may be there now: a newer state of a detection arrives with its clip, and the
    // states journalled before the clip existed then apply at once instead of seconds later
    // (or, after a quit, at the next launch). Failure counts stay, so an intent that still
    // cannot apply backs off as before between successes.
    void wakeWaiting(const std::string& kind);
    // Intents that failed while the journal's disk was short of room are due now when the disk
    // has room again (`roomReturnedBytes` more than then): a handler that could not write waits
    // one retry tick for the room, not the rest of a backoff that grew while the disk was full.
    // Failure counts stay. Run by the retry timer.
    void wakeForRoom();
    std::unique_ptr<SerialQueue> makeQueue(const std::string& suffix) const;
    // Sets aside an intent that was never written (invalid kind, too large): it only leaves memory.
    void setAsideUnadmitted(const IntentPtr& intent, std::string_view reason);
    // Sets aside a pending intent (unknown kind, permanent failure): written to the rejected
    // file, then completed. False when that could not be done (it stays pending, with backoff).
    bool setAsidePending(const IntentPtr& intent, std::string_view reason);
    std::int64_t failureCount() const;
    std::int64_t checkpointNow();
    void retryTick();

    // --- preparations (PersistenceJournalPrepare.cpp); journal queue ---
    void schedulePreparations();
    void finishPreparation(const Uuid& id, std::optional<std::string> payload);

    // --- published state (PersistenceJournalStatus.cpp) ---
    void publish();  // journal queue

    // Runs `work` on the journal queue, charged to the "journal" bucket, unless closing.
    void onQueue(std::function<void()> work);
};

// Backoff after `failures` failed attempts: 5, 10, 20, 40, 80, 160, then 300 seconds.
double backoffSeconds(int failures);

}  // namespace burlix
