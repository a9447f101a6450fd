#pragma once
// What the capture spool's source files share, and nothing outside them includes: the one shared
// state (`spool()`), and the functions each file offers the others. The files, by concern:
//   CaptureSpool.cpp           the operations of `CaptureSpool` and the record's coding;
//   CaptureSpoolQueue.cpp      the serial queue: pending work, its bound, retries;
//   CaptureSpoolWrites.cpp     a capture's files where they are: names, bytes, records written,
//                              replaced, appended to and removed;
//   CaptureSpoolPlacement.cpp  where a capture's files go: the disk's own room, a reserve slot,
//                              the overflow folder in the runtime folder, or memory (a write that
//                              waits on the queue); the reserve kept for it, and what comes home;
//   CaptureSpoolListing.cpp    the listing at launch and every 5 s: records read, damaged ones set
//                              aside, what a kill left settled, the overflow folder merged, and the
//                              sweep of files nothing names, read with the placement it spares;
//   CaptureSpoolLedger.cpp     the ledger of captures with nothing on disk, and what the next
//                              start says of them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolReserve.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Dispatch.h"
#include "Platform/FileStamp.h"
#include "Platform/Files.h"

namespace burlix::capture_spool {

namespace fs = std::filesystem;

using Result = std::expected<void, ClipFileError>;
using Operation = std::function<Result()>;

// A record file holds the Base64 payload and a few hundred bytes of fields besides.
inline constexpr std::int64_t maximumRecordFileBytes = CaptureSpool::maximumPayloadBytes / 3 * 4 + 64 * 1024;

inline std::unexpected<ClipFileError> posixFailure(const PosixError& error) {
    return std::unexpected(ClipFileError::posix(error.code));
}
inline std::unexpected<ClipFileError> fileFailure(std::int64_t code) { return std::unexpected(ClipFileError::file(code)); }

// A record as this process wrote it, and the stamp of its file just after.
struct WrittenRecord {
    CaptureSpool::Record record;
    fs::path file;
    FileStamp stamp;
};

// The most records kept in memory: captures in flight are far fewer, and the copies only spare
// reads, so going over the limit just starts afresh.
inline constexpr std::size_t maximumWrittenRecords = 64;

// What a ledger says now (the same in both places).
struct LedgerState {
    std::int64_t count = 0;
    std::string reason;
    std::int64_t overflowed = 0;
    bool operator==(const LedgerState&) const = default;
};

// A spool folder's open ledgers and what they say. The queue keeps them, and a click whose own
// write finds no place brings them up to date at once on its own thread: behind the queue's
// backlog (a listing, a pass of retries: seconds, at a launch after a kill on a full disk) a kill
// would lose the pop unsaid. Guarded by `Spool::ledgerLock`.
struct Ledger {
    UniqueFd home;                  // open once the home file holds this run's text
    // This run's ledger in the overflow folder, while the home file takes no write.
    UniqueFd elsewhere;
    fs::path elsewherePath;
    std::string saidHomeRun;        // the runs whose ledgers at home and in the overflow folder were read
    std::string saidElsewhereRun;
    LedgerState state;              // what the open ledgers say now
    std::set<Uuid> counted;         // the captures `state` counts
};

// A spool folder this process writes to: its room reserve and what is known of its ledger (whose
// files are in `Spool::ledgers`).
struct Folder {
    std::int64_t reserveBytes = 0;  // allocated in its reserve file
    bool reserveUnavailable = false;  // whether no slot can be made in it in this run
    bool listed = false;            // whether a listing has made its reserve and reported it
    bool stagedSwept = false;       // whether a listing has removed the staged clips of gone captures
    bool earlierRead = false;       // whether what an earlier run's ledger says was read (and said)
    bool ledgerRefused = false;     // whether a ledger that cannot be written was said
    // The captures an earlier run's ledger said it kept in the overflow folder, until the first
    // listing of the overflow folder has looked for them (-1: nothing to look for).
    std::int64_t earlierOverflowed = -1;
};

// Where a capture kept in an overflow folder lives, and the spool folder it belongs to.
struct Overflowed {
    fs::path place;
    fs::path home;
};

// The room a capture's clip and sidecar take at most, for a pop (a long capture's take more).
inline constexpr std::int64_t clipRoomPerCapture = 160 * 1024;

// The shared state. `failed` is touched only on `queue`; `lock` guards the rest.
struct Spool {
    SerialQueue queue{"burlix.capture-spool"};
    const Uuid run = Uuid::random();
    // Set by tests while the queue may be running: the queue reads it without the lock.
    std::atomic<const Clock*> clock{&Clock::system()};

    // On `queue` only, in submission order. An empty operation stands for work given up to bound
    // the queue: it waits for its capture's next complete write (`finalize`).
    std::vector<std::pair<Uuid, Operation>> failed;
    // On `queue` only: the spool folders this process has written to, with their reserves and
    // ledgers.
    std::map<fs::path, Folder> reserves;
    // On `queue` only: for each capture with work in `failed`, its folder and the error of its
    // last failed try.
    std::map<Uuid, std::pair<fs::path, std::optional<ClipFileError>>> failures;
    // The ledger texts this run has made, for "written".
    std::atomic<std::int64_t> ledgerWrites{0};
    // Taken before `lock`, and held only for a ledger's own short writes (never a sync).
    std::mutex ledgerLock;
    std::map<fs::path, Ledger> ledgers;             // guarded by ledgerLock
    // On `queue` only: when the work in `failed` was last tried again as a whole (the clock's
    // uptime), none before the first time.
    std::optional<double> lastRetries;
    // Counts every admission of queued work (`submit`), so that a long pass over the failed work
    // brings the ledgers up to date as soon as new work is admitted, and the admissions the
    // ledgers counted last (on `queue` only).
    std::atomic<std::uint64_t> admissions{0};
    std::uint64_t admissionsCounted = 0;

    std::mutex lock;
    std::map<Uuid, std::int64_t> outstanding;       // guarded by lock
    // The folder of each capture with queued work (`submit`), until its work is all done: work
    // that waits behind a slow queue is lost to a kill as much as work that failed, so the ledger
    // counts it from its admission on.
    std::map<Uuid, fs::path> queuedFolders;         // guarded by lock
    // Captures whose click's first record found no place (`writeAtOnce`), with their folder and
    // why, until their work is done or their record goes: nothing of them is on disk.
    std::map<Uuid, std::pair<fs::path, ClipFileError>> refusedAtOnce;  // guarded by lock
    // Captures their owner gave up (`abandon`), until their work is done: never to be saved, so a
    // kill loses nothing of theirs.
    std::set<Uuid> abandoned;                       // guarded by lock
    std::map<Uuid, Clock::Date> durableDates;       // guarded by lock
    std::set<std::string> unavailableRoots;         // guarded by lock
    std::int64_t rejected = 0;                      // guarded by lock
    std::int64_t dropped = 0;                       // guarded by lock
    std::int64_t reserveHeld = 0;                   // guarded by lock: the sum of the reserves' bytes
    std::int64_t reserveShort = 0;                  // guarded by lock
    std::int64_t reserveUnavailable = 0;            // guarded by lock: folders in use where no slot can be made
    std::string reserveUnavailableReason;           // guarded by lock
    std::int64_t lost = 0;                          // guarded by lock
    std::string lostReason;                         // guarded by lock
    // Captures whose first record `writeAtOnce` wrote off the queue and the queue has not
    // rewritten or removed since: a listing may have missed their files.
    std::set<Uuid> writtenAtOnce;                   // guarded by lock
    // This process's captures whose owners gave them up to the replays (`release`), until their
    // records go.
    std::set<Uuid> released;                        // guarded by lock
    // Captures with files written into the reserve's slots (said once each), until their records go.
    std::set<Uuid> inReserve;                       // guarded by lock
    // Captures of `CaptureSpool::Priority::candidate`, until their records go.
    std::set<Uuid> candidates;                      // guarded by lock
    // Candidates whose work waits in `failed` with nothing of them on disk.
    std::int64_t candidatesWaiting = 0;             // guarded by lock
    // Spool folders whose candidates give way to other captures now (said once as it starts).
    std::set<fs::path> givingWay;                   // guarded by lock
    // Captures kept in an overflow folder (`CaptureSpoolOverflow`) since their disk took nothing
    // more of them, with that folder: every later write of theirs goes there, until a listing
    // brings them home or their records go.
    std::map<Uuid, Overflowed> overflowed;          // guarded by lock
    // Why the runtime folder is not trusted with captures ("" while it is or there is none), and
    // the reasons said in this run.
    std::string overflowRefusal;                    // guarded by lock
    std::set<std::string> refusalsSaid;             // guarded by lock
    // The record this process last wrote for each capture, with the stamp its file had right
    // after the write. While the file keeps that stamp it holds exactly this record, so the
    // capture's appends, its replacement, its removal and the save's read of its payload use
    // this copy instead of reading and decoding the file again.
    std::map<Uuid, WrittenRecord> written;          // guarded by lock
};

// The one shared state, never destroyed: work may still be queued while the process exits.
Spool& spool();

// Runs `body` charged to the clip-saving bucket of the CPU ledger.
template <class Body>
decltype(auto) charged(Body&& body) {
    return CPULedger::shared().measure(CPULedger::clipSaving, std::forward<Body>(body));
}

// --- the queue (CaptureSpoolQueue.cpp) --------------------------------------------------------

// Settles one admitted operation of `id`.
void completed(const Uuid& id);
// Gives up the queued copies of all but the newest `maximumQueuedCaptures` captures. On `queue`.
void bound();
enum class Retries {
    all,      // every pending operation now
    whenDue,  // only once `CaptureSpool::retryIntervalSeconds` have passed since it was last tried whole
};
// Runs the pending work (all of it, or only when due; that of `justTried`, a capture whose work
// has just failed, waits for the next time), keeps the reserves and brings the ledgers up to
// date. On `queue`.
void retry(Retries retries = Retries::all, const std::optional<Uuid>& justTried = std::nullopt);
// Whether work of `id` is pending. On `queue`.
bool hasPending(const Uuid& id);
// Queues `operation` for `id`: admitted now, run on the queue behind the pending work.
void submit(const Uuid& id, const fs::path& folder, Operation operation);

// --- a capture's files (CaptureSpoolWrites.cpp) -----------------------------------------------

fs::path recordFile(const fs::path& folder, const Uuid& id);
// The copy of the record this process last wrote to a file, while the file is unchanged.
void noteWritten(const CaptureSpool::Record& record, const fs::path& file);
void forgetWritten(const Uuid& id);
bool isUsableSampleName(const std::string& name);
std::string_view sampleBytes(std::span<const float> samples, std::string& scratch);
std::vector<float> samplesFromBytes(std::string_view bytes);
std::expected<std::string, PosixError> readPrivateFile(const fs::path& path, std::int64_t limit);
void deleteIgnoringErrors(const fs::path& path);
// Deletes a file nothing names any more, or keeps its room in the reserve while it is short.
void discard(const fs::path& folder, const fs::path& path);
std::expected<std::vector<fs::path>, ClipFileError> listFolder(const fs::path& folder);
std::optional<CaptureSpool::Record> existingRecord(const fs::path& folder, const Uuid& id);
std::expected<CaptureSpool::Record, ClipFileError> storedOnDisk(const fs::path& folder, const Uuid& id);
// Writes the record of `id` in `folder` with a new sample file (`known`: the capture's record as it
// stands elsewhere; `atOnce`: a click's first record, off the queue).
Result replaceIn(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
                 const std::vector<Uuid>& supersedes, const fs::path& folder,
                 const std::optional<CaptureSpool::Record>& known = std::nullopt, bool atOnce = false);
// Removes the record of `id` with its files, at home and in the overflow folder it went to.
Result remove(const Uuid& id, const fs::path& folder);
Result appendSamples(const Uuid& id, const std::vector<float>& samples, std::int64_t offset, const fs::path& folder);

// --- where a capture's files go (CaptureSpoolPlacement.cpp) -----------------------------------

// The folder that holds the files of `id` now: its overflow folder once it went there, else `folder`.
fs::path placeOf(const Uuid& id, const fs::path& folder);
void noteOverflowed(const Uuid& id, const fs::path& overflow, const fs::path& home);
void forgetOverflowed(const Uuid& id);
// Whether the disk of `folder` lacks the room the captures waiting to come home need.
bool waitingWantRoom(const fs::path& folder);
void noteSpent(const Uuid& id, const fs::path& folder);
bool wantsRoom(const PosixError& error);
bool wantsRoom(const ClipFileError& error);
void notePriority(const Uuid& id, CaptureSpool::Priority priority);
bool mayTakeSlot(const Uuid& id, const fs::path& folder);
// Writes a new file or a record file durably, into a reserve slot when the disk has no room.
Result writeDurably(const Uuid& id, const fs::path& folder, std::string_view bytes, const fs::path& path,
                    CaptureSpoolReserve::Placement placement, CaptureSpoolReserve::Tail tail, bool& placed);
// Writes a new file of a click's first record off the queue, without a sync, into a reserve slot
// when the disk has no room; whether a slot took it.
std::expected<bool, ClipFileError> writeNewAtOnce(const Uuid& id, const fs::path& folder, const fs::path& path,
                                                  std::string_view bytes, const fs::path& target,
                                                  CaptureSpoolReserve::Tail tail);
void useFolder(const fs::path& folder);
void keepReserves();
// Says once per reason that the runtime folder is not trusted with the captures of `folder`.
void noteRefusal(const fs::path& folder);
// Sends a capture its disk takes nothing more of, whole, to the overflow folder; `failure` when it
// cannot go there either.
Result overflow(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
                const std::vector<Uuid>& supersedes, const fs::path& folder, Result failure, bool atOnce = false);
// Writes the record of `id` with a new sample file where its files are, or where they must go.
Result replace(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
               const std::vector<Uuid>& supersedes, const fs::path& folder);
// A whole sample file an append could not grow in place: into a slot, else the overflow folder.
Result appendIntoSlot(const Uuid& id, const fs::path& folder, const CaptureSpool::Record& record, int fd,
                      std::string_view bytes, std::int64_t at);
// Brings a record of the overflow folder home, into the disk's own room only; whether it did.
bool bringHome(const CaptureSpool::Record& record, const fs::path& place, const fs::path& folder,
               std::uint64_t leaving);

// --- the ledger (CaptureSpoolLedger.cpp) ------------------------------------------------------

void openLedger(const fs::path& folder, Folder& entry);
void updateLedgers();
// Brings the ledger of `folder` up to date off the queue: a click's first record kept in the
// overflow folder, or one that found no place (noted in `refusedAtOnce`). Any thread.
void updateLedgerAtOnce(const fs::path& folder);
// `damaged`: the records of the overflow folder this listing set aside.
void sayOverflowLost(const fs::path& folder, std::int64_t found, std::int64_t damaged);

// --- the listing (CaptureSpoolListing.cpp) ----------------------------------------------------

// Sets a record that cannot be used aside, with its samples, into the "rejected" folder of `home`.
void setAside(const fs::path& folder, const fs::path& recordPath, std::string_view reason, const fs::path& home);
// The body of `CaptureSpool::recoveryRecords`. On `queue`.
std::expected<std::vector<CaptureSpool::Record>, ClipFileError> listRecoveryRecords(const fs::path& folder,
                                                                                   bool includeCurrentRun);

}  // namespace burlix::capture_spool
