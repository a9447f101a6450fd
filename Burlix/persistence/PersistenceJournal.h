#pragma once
// PersistenceJournal: the write-ahead journal under every durable change of the application.
//
// A change is submitted as an intent (a kind and an opaque payload). The journal writes it to
// stable storage first (one line of the record file `intents.ndjson`, synced, under an
// exclusive `flock` on `.journal.lock` so that other processes of the user can share the file;
// submissions that arrive while a write is being synced are written together next, with one
// write and one sync, and each caller hears of its own intent only once it is durable),
// then the handler registered for the kind applies it on the kind's own serial queue, in journal
// order. Success retires the intent with a completion record; failure is retried with a backoff
// of 5 s doubling to 300 s. After a crash the intents that were written but not completed are
// applied again, so every handler must accept an intent it has already applied.
//
// Work that can never succeed does not stay for ever: an intent whose kind is not a valid kind,
// whose line could never fit in the file, whose kind has no handler once the application has
// registered all of its handlers, or whose handler reports a permanent failure, is set aside
// once into "rejected.ndjson" beside the record file, logged once and counted in `status()`;
// while that file is at its bound the intent stays in the journal instead (logged once, counted
// as awaiting set-aside) and is set aside once the file has room.
// A corrupt record file is never touched: the journal refuses every write until the process
// ends, and says so in the log and in `status()`.
//
// Threads: the journal's working state belongs to its serial queue ("<bundle id>.journal").
// Other threads see a published copy under one mutex (`status`, the payload listings), so they
// never wait for the queue. Handlers run on "<bundle id>.journal-apply.<kind>"; payload
// transformations on "<bundle id>.journal-prepare". All journal work is charged to the CPU
// ledger's "journal" bucket. Not copyable; destroying a journal waits for the handler that is
// running and drops work not yet started (the next journal over the folder picks it up).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/support/RawValue.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix {

class Executor;

class PersistenceJournal {
public:
    // One change. All fields are set by the submitter except `order`, the position among the
    // pending intents, assigned when the intent is written.
    struct Intent {
        Uuid id;
        std::string kind;
        Clock::Date at;       // wall clock, when the intent was made
        std::string payload;  // opaque bytes; as a rule the submitting store's JSON document
        std::optional<std::uint64_t> order;

        friend bool operator==(const Intent&, const Intent&) = default;
    };

    // The journal's own failures.
    enum class Failure {
        unavailable,  // the lock could not be taken; or a durable submission was not admitted
        corrupt,      // the record file holds a line that is no record; or writing while it does
        capacity,     // the file plus the new line would exceed `maximumBytes`, even compacted
        invalidKind,  // a kind that is empty or holds a character other than A-Z a-z 0-9 "-"
    };

    // Why an apply attempt failed, recorded by handlers and shown in the status.
    enum class ApplyFailureReason {
        invalidReference,     // "invalid-reference": the payload or its clip reference is malformed
        missingDay,           // "missing-day": the referenced day has no folder
        referenceUnresolved,  // "reference-unresolved": no clip of that day matches
        ambiguousReference,   // "ambiguous-reference": more than one clip matches
        indexCapacity,        // "index-capacity": the day's clip index is over capacity
        destinationFailed,    // "destination-failed": the handler said false without a reason
        metadataConflict,     // "metadata-conflict": the clip's metadata conflicts with the change
    };

    // An error of a file operation of the journal: one of its own failures, a file-system
    // error, or a record that does not decode (which, like `corrupt`, means the file is bad).
    struct Error {
        enum class Kind { failure, posix, decoding, encoding };
        Kind kind = Kind::failure;
        Failure failure = Failure::unavailable;  // for Kind::failure
        PosixError posix{};                       // for Kind::posix
        std::string message;                      // for decoding and encoding errors

        static Error of(Failure failure) { return Error{Kind::failure, failure, {}, {}}; }
        static Error of(PosixError posix) { return Error{Kind::posix, Failure::unavailable, posix, {}}; }
        // Whether the error means the record file's content is bad.
        bool isCorruption() const;
        std::string describe() const;
        friend bool operator==(const Error&, const Error&) = default;
    };

    // Applies one intent: true when the change is in place (or has nothing left to do), false
    // to be tried again later. Runs on the kind's apply queue; must accept repeats.
    using Handler = std::function<bool(const Uuid& id, std::string_view payload)>;
    // Hears whether an admission attempt wrote the intent: false once per failed attempt, then
    // true once. Runs on the journal queue: it must return quickly and call nothing synchronous
    // of the journal.
    using AdmissionCallback = std::function<void(bool admitted)>;
    // Turns a submitted payload into the final one, or fails (nullopt). Runs on the preparation
    // queue, one at a time; retried with backoff until it succeeds.
    using Transform = std::function<std::optional<std::string>(std::string_view payload)>;

    // Points of the write path, for tests that crash a process exactly there. The observer runs
    // on the journal queue, synchronously, at each point, once per record: the records of a
    // group written together reach `appending` all before its write and `appendedUnsynced` all
    // after it, before its sync.
    enum class WritePoint {
        appending,         // under the lock, the line is about to be written
        appendedUnsynced,  // the line is written, not yet synced
        admitted,          // an intent's line is durable; its application is not yet scheduled
        compacting,        // under the lock, the compacted file is about to replace the old one
    };

    // The status map's content (see `status`). Kinds and reasons without intents are absent.
    struct Status {
        std::map<std::string, std::int64_t> pending;  // per kind: written, accepted, preparing
        std::int64_t count = 0;
        double oldestAgeSeconds = 0;  // wall seconds since the earliest `at`; 0 if none or future
        std::int64_t unjournaled = 0;  // changes handed to the journal not yet on stable storage
        std::map<std::string, std::int64_t> backoff;  // failed, next attempt not yet due
        std::int64_t backoffCount = 0;
        std::map<std::string, std::int64_t> applying;  // 1 per kind with a handler running
        std::int64_t applyingCount = 0;
        std::map<std::string, std::int64_t> waitingForHandler;
        std::map<std::string, std::int64_t> failureReasons;  // by raw value of the last reason
        std::map<std::string, std::int64_t> retrying;         // failed, next attempt due
        std::int64_t retryingCount = 0;
        std::map<std::string, std::int64_t> preparing;
        std::int64_t preparationCount = 0;
        std::map<std::string, std::int64_t> preparationFailures;
        bool corrupt = false;       // the record file is corrupt: nothing is written until restart
        // Intents set aside: the lines "rejected.ndjson" held at launch, plus those set aside since.
        std::int64_t rejected = 0;
        // Intents to be set aside that stay in the journal because the rejected file is full.
        std::int64_t awaitingSetAside = 0;

        // The map the control server sends: "pending", "count", "oldestAgeSeconds",
        // "unjournaled", "backoff", "backoffCount", "applying", "applyingCount",
        // "waitingForHandler", "failureReasons", "held", "heldCount" (the same as "backoff" and
        // "backoffCount"), "retrying", "retryingCount", "preparing", "preparationCount",
        // "preparationFailures", and "corrupt", "rejected" and "awaitingSetAside".
        nlohmann::json toJSON() const;
    };

    static constexpr std::int64_t sharedMaximumBytes = 8'388'608;
    // Records in the file from which an append compacts first.
    static constexpr std::int64_t compactionRecordCount = 1'025;

    // A journal over `directory` (made private, 0700, if missing). The initial load runs on the
    // journal queue when `loadAsynchronously`, else inside the constructor; it never fails: its
    // failures end in the corrupt and storage-unavailable states. `clock` gives the wall dates of
    // new intents and the uptime of backoffs; it must outlive the journal. The journal's queues
    // run on threads of their own, or all on `executor` when one is given (tests pass a
    // ManualExecutor on the same fake clock, so that nothing runs behind their back; apply
    // attempts then start 1 ms of fake time after they are scheduled, so such tests advance the
    // clock instead of calling `drain`, which would wait for them).
    PersistenceJournal(std::filesystem::path directory, std::int64_t maximumBytes, bool loadAsynchronously,
                       const Clock& clock = Clock::system(), std::shared_ptr<Executor> executor = nullptr);
    // Stops the retry timer, lets the handler or transformation that is running finish and drops
    // the work not yet started (it is in the file and is applied again by the next journal).
    // Not from the journal's own queues.
    ~PersistenceJournal();
    PersistenceJournal(const PersistenceJournal&) = delete;
    PersistenceJournal& operator=(const PersistenceJournal&) = delete;

    // The application's journal: "Burlix/Journal" in Application Support, 8 MiB, loaded
    // asynchronously. Created on first use, once, also under concurrent first use.
    static PersistenceJournal& shared();

    const std::filesystem::path& directory() const;
    std::filesystem::path url() const;          // directory + "intents.ndjson"
    std::filesystem::path rejectedURL() const;  // directory + "rejected.ndjson"

    // --- readiness ---
    // Blocks until the initial load has ended. Not on the journal queue.
    void waitForInitialLoad() const;

    // --- registration and submission ---
    // Stores the handler of `kind`, replacing an earlier one. Waits for the journal queue: call
    // it from any thread but that queue. Registering does not start applying.
    void registerHandler(std::string_view kind, Handler apply);

    // From then on, an admitted intent whose kind still has no handler can never be applied:
    // it is set aside at the next scheduling pass instead of waiting for ever. The launch calls
    // this once every kind's handler is registered. Any thread.
    void markHandlersRegistered();

    // Queues a new intent (fresh id, now, no order) and returns its id at once; admission and
    // application follow on the journal queue. `apply`, when given, replaces the kind's handler.
    // An invalid kind is refused here, and a record too large for even an empty file when it
    // is written: `onAdmitted` hears false once and the intent is set aside. Any thread.
    Uuid submit(std::string_view kind, std::string payload, Handler apply = {}, AdmissionCallback onAdmitted = {});

    // As `submit`, but the final payload is made by `prepare` first. Until `prepare` succeeds
    // the intent is only in memory (listed as preparing); then it is admitted as usual. Any
    // thread.
    Uuid submitPrepared(std::string_view kind, std::string payload, Handler apply, Transform prepare);

    // Writes the intent `id` durably and schedules it; idempotent on `id` (for an id the journal
    // already holds, `kind` and `payload` are ignored). `done` runs on the journal queue with the
    // id once written, or `unavailable` when this admission attempt failed (the intent then stays
    // waiting and is admitted by later retries); `invalidKind` or `capacity` when it can never be
    // written (it is then set aside). Any thread.
    void submitDurably(std::string_view kind, std::string payload, const Uuid& id, Handler apply,
                       std::function<void(std::expected<Uuid, Failure>)> done);
    // The same, blocking the caller until the journal has answered. Not on the journal queue.
    std::expected<Uuid, Failure> submitDurably(std::string_view kind, std::string payload, const Uuid& id,
                                               Handler apply = {});

    // Writes the intent without applying it, for stores that apply their own change at once and
    // then call `completeSynchronously`. An id that is already pending writes nothing. Errors as
    // `submitDurably`. Blocks; never on the main thread (that stops the process) nor the journal
    // queue.
    std::expected<Uuid, Failure> appendSynchronously(std::string_view kind, std::string payload, const Uuid& id);

    // Retires a pending intent (a completion record; compaction without it when that fails).
    // An id that is not pending does nothing. Blocks; never on the main thread nor the journal
    // queue.
    std::expected<void, Error> completeSynchronously(const Uuid& id);

    // --- handlers ---
    // Records why the running attempt of `id` fails; ignored unless `id` is being applied. Any
    // thread, usually the handler during its run.
    void recordFailureReason(const Uuid& id, ApplyFailureReason reason);
    // Records that the running attempt of `id` can never succeed (its payload cannot be decoded,
    // say): when the attempt ends the intent is set aside instead of being retried, whatever the
    // handler returns. Ignored unless `id` is being applied. Any thread.
    void recordPermanentFailure(const Uuid& id, ApplyFailureReason reason);

    // --- background work ---
    // Starts the 5-second retry timer once (reload, admit the waiting, schedule). Any thread.
    void startRetrying();
    // Reloads the file and schedules every pending intent. Any thread; returns at once.
    void replay();

    // Writes every waiting intent now and schedules all kinds. The result counts the changes
    // handed to the journal that are not yet on stable storage: 0 means all are.
    void checkpoint(std::function<void(std::int64_t)> done);  // `done` runs on the journal queue
    std::int64_t checkpointSynchronously();                    // not on the main thread

    // Returns once the journal has no work in flight: a reload and scheduling pass, every apply
    // attempt and preparation started has handed its result back, and that result has been
    // processed. Blocks; not on the journal queue or an apply queue.
    void drain();

    // --- published state (any thread; the state of the last publish) ---
    // (id, payload) of the written intents of `kind`, in journal order.
    std::vector<std::pair<Uuid, std::string>> durablePayloads(std::string_view kind) const;
    // (id, payload) of the written, accepted and preparing intents of `kind`, in journal order.
    std::vector<std::pair<Uuid, std::string>> pendingPayloads(std::string_view kind) const;
    Status status() const;

    // For crash tests: called at each point of the write path. Set before any submission.
    void setWritePointObserver(std::function<void(WritePoint)> observer);

    // Whether `kind` is a valid kind: non-empty, only A-Z, a-z, 0-9 and "-".
    static bool isValidKind(std::string_view kind);

    struct State;  // the working state, private to the journal's own files

private:
    std::unique_ptr<State> state_;
};

// The journal order: a comes before b when both have an order and they differ, by order;
// otherwise by `at`; otherwise by the upper-case id text. Sorting with that rule alone can meet
// cycles when some intents have an order and others none (A<B by order, B<C by date, C<A by
// date), which would leave the result undefined: intents are therefore sorted in two runs
// (with an order, and without) that are merged by date, which gives the same sequence wherever
// the rule is consistent.
void sortInJournalOrder(std::vector<PersistenceJournal::Intent>& intents);

std::string_view rawValue(PersistenceJournal::ApplyFailureReason reason);
template <>
std::span<const PersistenceJournal::ApplyFailureReason> allCases<PersistenceJournal::ApplyFailureReason>();
template <>
std::optional<PersistenceJournal::ApplyFailureReason> fromRawValue<PersistenceJournal::ApplyFailureReason>(
    std::string_view text);

std::string_view rawValue(PersistenceJournal::Failure failure);  // "unavailable", ...

}  // namespace burlix
