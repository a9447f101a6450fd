#include "Burlix/clips/CaptureSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/clips/CaptureSpoolReserve.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/FileStamp.h"
#include "Platform/Files.h"
#include "Platform/Log.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

using Result = std::expected<void, ClipFileError>;
using Operation = std::function<Result()>;

// A record file holds the Base64 payload and a few hundred bytes of fields besides.
constexpr std::int64_t maximumRecordFileBytes = CaptureSpool::maximumPayloadBytes / 3 * 4 + 64 * 1024;

std::unexpected<ClipFileError> posixFailure(const PosixError& error) {
    return std::unexpected(ClipFileError::posix(error.code));
}
std::unexpected<ClipFileError> fileFailure(std::int64_t code) { return std::unexpected(ClipFileError::file(code)); }

// A record as this process wrote it, and the stamp of its file just after.
struct WrittenRecord {
    CaptureSpool::Record record;
    fs::path file;
    FileStamp stamp;
};

// The most records kept in memory: captures in flight are far fewer, and the copies only spare
// reads, so going over the limit just starts afresh.
constexpr std::size_t maximumWrittenRecords = 64;

// What a ledger says now (the same in both places).
struct LedgerState {
    std::int64_t count = 0;
    std::string reason;
    std::int64_t overflowed = 0;
    bool operator==(const LedgerState&) const = default;
};

// A spool folder this process writes to: its room reserve and its ledger of the captures that
// wait with nothing on disk.
struct Folder {
    std::int64_t reserveBytes = 0;  // allocated in its reserve file
    bool reserveUnavailable = false;  // whether no slot can be made in it in this run
    bool listed = false;            // whether a listing has made its reserve and reported it
    bool stagedSwept = false;       // whether a listing has removed the staged clips of gone captures
    UniqueFd ledger;                // open once the ledger holds this run's text
    // This run's ledger in the overflow folder, while the home file takes no write.
    UniqueFd ledgerElsewhere;
    fs::path ledgerElsewherePath;
    bool earlierRead = false;       // whether what an earlier run's ledger says was read (and said)
    std::string saidHomeRun;        // the runs whose ledgers at home and in the overflow folder were read
    std::string saidElsewhereRun;
    bool ledgerRefused = false;     // whether a ledger that cannot be written was said
    LedgerState ledgerState;        // what the open ledgers say now
    // The captures an earlier run's ledger said it kept in the overflow folder, until the first
    // listing of the overflow folder has looked for them (-1: nothing to look for).
    std::int64_t earlierOverflowed = -1;
};

// Where a capture kept in an overflow folder lives, and the spool folder it belongs to.
struct Overflowed {
    fs::path place;
    fs::path home;
};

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
    // On `queue` only: the ledger texts this run has made, for "written".
    std::int64_t ledgerWrites = 0;

    std::mutex lock;
    std::map<Uuid, std::int64_t> outstanding;       // guarded by lock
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

// Never destroyed: work may still be queued while the process exits.
Spool& spool() {
    static Spool* const instance = new Spool;
    return *instance;
}

// Runs `body` charged to the clip-saving bucket of the CPU ledger.
template <class Body>
decltype(auto) charged(Body&& body) {
    return CPULedger::shared().measure(CPULedger::clipSaving, std::forward<Body>(body));
}

// --- names and bytes ------------------------------------------------------------------------

fs::path recordFile(const fs::path& folder, const Uuid& id) { return folder / (id.uuidString() + ".json"); }

// The folder that holds the files of `id` now: its overflow folder once it went there, else the
// spool folder `folder`.
fs::path placeOf(const Uuid& id, const fs::path& folder) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    const auto found = state.overflowed.find(id);
    return found == state.overflowed.end() ? folder : found->second.place;
}

void noteOverflowed(const Uuid& id, const fs::path& overflow, const fs::path& home) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.overflowed.insert_or_assign(id, Overflowed{overflow, home});
}

void forgetOverflowed(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.overflowed.erase(id);
}

// Notes `record`, just written to `file`, as reading the file back would give it: its creation
// date goes through the file's seconds, so a later replacement writes the same date text. A file
// whose stamp cannot be had is forgotten instead.
void noteWritten(const CaptureSpool::Record& record, const fs::path& file) {
    const std::optional<FileStamp> stamp = FileStamp::of(file);
    const std::optional<Clock::Date> createdAt = dateFromReferenceSeconds(referenceDateSeconds(record.createdAt));
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    if (!stamp || !stamp->exists || !createdAt) {
        state.written.erase(record.id);
        return;
    }
    if (state.written.size() >= maximumWrittenRecords && !state.written.contains(record.id)) state.written.clear();
    WrittenRecord& kept = state.written.insert_or_assign(record.id, WrittenRecord{record, file, *stamp}).first->second;
    kept.record.createdAt = *createdAt;
}

void forgetWritten(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.written.erase(id);
}

// The record of `id` this process wrote to `file`, when the file is still as the write left it.
std::optional<CaptureSpool::Record> writtenRecord(const fs::path& file, const Uuid& id) {
    std::optional<WrittenRecord> known;
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        auto found = state.written.find(id);
        if (found == state.written.end() || found->second.file != file) return std::nullopt;
        known = found->second;
    }
    const std::optional<FileStamp> now = FileStamp::of(file);
    if (!now || !(*now == known->stamp)) {
        forgetWritten(id);
        return std::nullopt;
    }
    return std::move(known->record);
}

// A sample file name is one plain file name ending ".pcm": anything else could reach outside
// the folder, or name the folder itself.
bool isUsableSampleName(const std::string& name) {
    if (name.size() <= 4 || !name.ends_with(".pcm")) return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return fs::path(name).filename().native() == name;
}

// The raw little-endian bytes of `samples`: a view of the floats themselves on a little-endian
// machine, else a converted copy kept in `scratch`.
std::string_view sampleBytes(std::span<const float> samples, std::string& scratch) {
    if constexpr (std::endian::native == std::endian::little) {
        return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
    } else {
        scratch.assign(samples.size() * sizeof(float), '\0');
        for (std::size_t index = 0; index < samples.size(); ++index) {
            const auto word = std::byteswap(std::bit_cast<std::uint32_t>(samples[index]));
            std::memcpy(scratch.data() + index * 4, &word, 4);
        }
        return scratch;
    }
}

std::vector<float> samplesFromBytes(std::string_view bytes) {
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes.data() + index * 4, 4);
        if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
        samples[index] = std::bit_cast<float>(word);
    }
    return samples;
}

// The content of a private regular file, refused with EFBIG before reading when larger than
// `limit`. ENOENT when there is none.
std::expected<std::string, PosixError> readPrivateFile(const fs::path& path, std::int64_t limit) {
    auto fd = PrivatePersistenceDirectory::openFile(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    const SystemCalls& calls = systemCalls();
    struct stat status {};
    if (calls.fstat(fd->get(), &status) != 0) return std::unexpected(PosixError::last());
    if (status.st_size > limit) return std::unexpected(PosixError{EFBIG});
    std::string contents(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = calls.read(fd->get(), contents.data() + filled, contents.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;  // the file shrank meanwhile: what is there is the content
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return contents;
}

void deleteIgnoringErrors(const fs::path& path) { (void)systemCalls().unlink(path.c_str()); }

// Deletes `path`, a file of the spool folder `folder` nothing names any more, or keeps its
// space in the folder's reserve while the reserve is short. Errors are ignored.
void discard(const fs::path& folder, const fs::path& path) {
    if (!CaptureSpoolReserve::takeBack(folder, path)) deleteIgnoringErrors(path);
}

// The folder's entries; a failing listing fails.
std::expected<std::vector<fs::path>, ClipFileError> listFolder(const fs::path& folder) {
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return posixFailure(entries.error());
    return std::move(*entries);
}

// --- bookkeeping ----------------------------------------------------------------------------

void completed(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    const auto found = state.outstanding.find(id);
    if (found == state.outstanding.end() || found->second <= 1) {
        if (found != state.outstanding.end()) state.outstanding.erase(found);
        return;
    }
    --found->second;
}

// Keeps the copies of the newest `maximumQueuedCaptures` captures whose writes failed, and gives
// up those of older ones: while the disk refuses every write, captures go on coming, and each
// failed write holds its samples. A capture given up keeps what of it is already on disk and one
// empty entry, so that it still counts as not durable and its record is not mistaken for whole
// (its owner, which holds the capture, writes it complete when it saves again). Logged and counted
// once per capture. On `queue`.
void bound() {
    Spool& state = spool();
    std::vector<Uuid> holding;  // captures with copies, oldest (first waiting) first
    std::set<Uuid> withCopies;
    for (const auto& [id, operation] : state.failed) {
        if (std::ranges::find(holding, id) == holding.end()) holding.push_back(id);
        if (operation) withCopies.insert(id);
    }
    std::erase_if(holding, [&](const Uuid& id) { return !withCopies.contains(id); });
    // Candidates' copies are given up first, the oldest first: other captures keep theirs.
    {
        std::lock_guard guard(state.lock);
        std::ranges::stable_partition(holding, [&](const Uuid& id) { return state.candidates.contains(id); });
    }
    while (holding.size() > CaptureSpool::maximumQueuedCaptures) {
        const Uuid id = holding.front();
        holding.erase(holding.begin());
        // Work that arrived after the capture was given up goes the same way, unannounced.
        const bool givenUpBefore = std::ranges::any_of(state.failed, [&](const auto& entry) {
            return entry.first == id && !entry.second;
        });
        bool kept = false;
        std::erase_if(state.failed, [&](auto& entry) {
            if (entry.first != id) return false;
            if (!kept) {  // the first entry of the capture stays, emptied, with its count
                kept = true;
                entry.second = nullptr;
                return false;
            }
            completed(id);
            return true;
        });
        if (givenUpBefore) continue;
        {
            std::lock_guard guard(state.lock);
            ++state.dropped;
        }
        Log::line("capture-spool-dropped", {{"record", id.uuidString()}, {"queued", std::int64_t(CaptureSpool::maximumQueuedCaptures)}});
    }
}

// Runs the pending operations in order; an operation of a capture that already failed in this
// pass waits, so one capture's operations reach the disk in submission order. On `queue`.
void runPending() {
    Spool& state = spool();
    std::set<Uuid> blocked;
    std::vector<std::pair<Uuid, Operation>> remaining;
    auto pending = std::exchange(state.failed, {});
    for (auto& [id, operation] : pending) {
        if (blocked.contains(id) || !operation) {
            blocked.insert(id);
            remaining.emplace_back(id, std::move(operation));
            continue;
        }
        if (Result outcome = operation()) {
            completed(id);
        } else {
            if (auto failure = state.failures.find(id); failure != state.failures.end()) failure->second.second = outcome.error();
            blocked.insert(id);
            remaining.emplace_back(id, std::move(operation));
        }
    }
    // No operation adds pending work while it runs, so the list is replaced whole.
    state.failed = std::move(remaining);
}

// --- the room reserve -----------------------------------------------------------------------
//
// Captures whose writes fail wait in memory, and a process killed then loses them. A disk with no
// room at all would refuse every capture this way, so each spool folder keeps slots of allocated
// space (`CaptureSpoolReserve`), made while there is room. A write the disk refuses for want of
// room goes into a slot instead, without freeing anything first. The reserve never takes more
// than half the room it finds, so that it never takes the last of the room the clips themselves
// need; a disk with little room gets a smaller reserve, as long as it holds a few captures.

// Folders remembered for their reserves: the program writes to one or two.
constexpr std::size_t maximumReserveFolders = 64;
// A reserve grows in steps of at least this much (or to its whole size), so that a disk whose
// room changes a little does not have slots made at every write.
constexpr std::int64_t reserveGrowthBytes = 1024 * 1024;

// The reserve `folder` should hold when it holds `allocated` bytes now, held `target` at its
// largest in this run, and its disk has `room` left: half of what it holds and the room together,
// at most a whole reserve, none under the minimum; and while it is short of its largest, half of
// the room there is towards that, so that slots given away for a long capture come back as room
// does. Never all of the room: the clips themselves need some.
std::int64_t reserveWanted(std::int64_t allocated, std::int64_t target, std::uint64_t room) {
    const std::uint64_t half = (room + std::uint64_t(allocated)) / 2;
    std::int64_t wanted = std::int64_t(std::min<std::uint64_t>(half, CaptureSpool::reserveBytes));
    if (target > wanted) {
        const std::uint64_t back = std::uint64_t(allocated) + room / 2;
        wanted = std::max(wanted, std::int64_t(std::min<std::uint64_t>(back, std::uint64_t(std::min(target, CaptureSpool::reserveBytes)))));
    }
    return wanted < CaptureSpool::minimumReserveBytes ? 0 : wanted;
}

// The room on the disk of the spool folder `folder` that the captures waiting to come home need
// before the reserve may have any: the files of those kept in its overflow folder (a capture of
// this run or of an earlier one, which a listing may not have seen yet), and a sample slot for
// each capture of `folder` whose work waits in memory with nothing on disk. On `queue`.
std::uint64_t waitingBytes(const fs::path& folder) {
    Spool& state = spool();
    std::uint64_t bytes = 0;
    {
        std::lock_guard guard(state.lock);
        for (const auto& [id, failure] : state.failures) {
            if (failure.first == folder && !state.durableDates.contains(id)) bytes += CaptureSpoolReserve::slotBytes;
        }
    }
    const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder);
    if (!place) return bytes;
    return bytes + std::uint64_t(CaptureSpoolOverflow::heldBytes(*place));
}

// Whether the disk of `folder` lacks the room its waiting captures need (`waitingBytes`), for a
// file the spool is done with: asked only while the reserve is short of its target, the one case
// in which the file would be taken back rather than deleted. On `queue`.
bool waitingWantRoom(const fs::path& folder) {
    if (CaptureSpoolReserve::heldBytes(folder) >= CaptureSpoolReserve::target(folder)) return false;
    const std::uint64_t need = waitingBytes(folder);
    if (need == 0) return false;
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    return !room || *room < need;
}

// Makes or grows the reserve of `folder` as far as its disk's room allows; the bytes it holds.
// The room that captures waiting to come home need (`waitingBytes`) is theirs: the reserve grows
// only from the room beyond it. The run's first look at the folder also sets what the reserve
// should hold from what earlier runs left, whatever the room.
std::int64_t makeReserve(const fs::path& folder) {
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    const std::int64_t allocated = CaptureSpoolReserve::heldBytes(folder);
    if (!CaptureSpoolReserve::unavailable(folder).empty()) return allocated;
    const std::int64_t unpaired = CaptureSpoolReserve::unpairedSampleSlots(folder);
    if (allocated >= CaptureSpool::reserveBytes && unpaired == 0) return allocated;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return allocated;
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    if (!room) return allocated;
    // The bytes the reserve should grow to with `free` bytes of room to take from; none when it
    // should not grow.
    const auto growth = [&](std::uint64_t free) -> std::optional<std::int64_t> {
        const std::int64_t wanted = reserveWanted(allocated, CaptureSpoolReserve::target(folder), free);
        // A reserve under the minimum (none, or one spent into records) grows at once, whatever the
        // step, and so does one that only lacks its last step to a whole reserve.
        const bool grows = wanted > allocated && (allocated < CaptureSpool::minimumReserveBytes ||
                                                  wanted >= allocated + reserveGrowthBytes ||
                                                  wanted >= CaptureSpool::reserveBytes);
        // Sample slots without record slots (a reserve of an earlier version) get theirs while the
        // room holds twice what they take.
        const bool pairs = unpaired > 0 && free >= std::uint64_t(2 * unpaired * CaptureSpoolReserve::recordSlotBytes);
        if (!grows && !pairs) return std::nullopt;
        return std::max(wanted, allocated);
    };
    // What waits is looked at only when the reserve would grow: most calls end before.
    if (!growth(*room)) return allocated;
    const std::uint64_t need = waitingBytes(folder);
    const std::optional<std::int64_t> wanted = growth(*room > need ? *room - need : 0);
    if (!wanted) return allocated;
    return CaptureSpoolReserve::grow(folder, *wanted);
}

// Says once per capture that its files went into the reserve of `folder`. Any thread.
void noteSpent(const Uuid& id, const fs::path& folder) {
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        if (state.inReserve.size() >= maximumWrittenRecords) state.inReserve.clear();
        if (!state.inReserve.insert(id).second) return;
    }
    Log::line("capture-spool-reserve-spent", {{"record", id.uuidString()}, {"folder", folder.native()}});
}

// Whether a write failed for want of room on its disk.
bool wantsRoom(const PosixError& error) { return CaptureSpoolReserve::wantsRoom(error); }

bool isCandidate(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    return state.candidates.contains(id);
}

// Notes the priority a capture's first write says. Any thread.
void notePriority(const Uuid& id, CaptureSpool::Priority priority) {
    if (priority != CaptureSpool::Priority::candidate) return;
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    // Candidates in flight are few; a set grown past this has lost its finished ones' ends.
    if (state.candidates.size() >= 4096) state.candidates.clear();
    state.candidates.insert(id);
}

// Whether a write of `id` that the disk of `folder` refused for want of room may take a slot of
// its reserve: a capture of the first priority always may; a candidate while the reserve holds
// more than `candidateReserveMark`, or once it holds slots already (its next versions give its
// earlier files back). Said once when candidates start giving way. Any thread.
bool mayTakeSlot(const Uuid& id, const fs::path& folder) {
    Spool& state = spool();
    {
        std::lock_guard guard(state.lock);
        if (!state.candidates.contains(id) || state.inReserve.contains(id)) return true;
    }
    const std::int64_t held = CaptureSpoolReserve::heldBytes(folder);
    const bool takes = held > CaptureSpool::candidateReserveMark;
    bool starts = false;
    {
        std::lock_guard guard(state.lock);
        if (takes) {
            state.givingWay.erase(folder);
        } else {
            starts = state.givingWay.insert(folder).second;
        }
    }
    if (starts) {
        Log::line("capture-spool-candidates-wait",
                  {{"folder", folder.native()}, {"reserveBytes", held}, {"mark", CaptureSpool::candidateReserveMark}});
    }
    return takes;
}

// Writes `bytes` to `path`, a new file or the record file of the capture `id` in its folder,
// durably; a disk without room for it gives a slot of the folder's reserve instead. `placed` is
// set when the bytes are at `path` although the write fails: a slot took its name and only the
// sync of its folder failed. On `queue`.
Result writeDurably(const Uuid& id, const fs::path& folder, std::string_view bytes, const fs::path& path,
                    CaptureSpoolReserve::Placement placement, CaptureSpoolReserve::Tail tail, bool& placed) {
    placed = false;
    auto written = DurableIO::write(bytes, path);
    if (!written && wantsRoom(written.error()) && mayTakeSlot(id, folder)) {
        auto spent = CaptureSpoolReserve::write(folder, bytes, path, placement, true, tail);
        if (spent || spent.error().placed) noteSpent(id, folder);
        if (spent) return {};
        placed = spent.error().placed;
        if (placed) return posixFailure(spent.error().error);
    }
    if (!written) return posixFailure(written.error());
    return {};
}

// Publishes the reserves' sizes for `status`. On `queue`.
void publishReserves() {
    Spool& state = spool();
    std::int64_t held = 0;
    std::int64_t short_ = 0;
    std::int64_t unavailable = 0;
    std::string reason;
    for (const auto& [folder, entry] : state.reserves) {
        held += entry.reserveBytes;
        if (entry.reserveBytes < CaptureSpool::reserveBytes) ++short_;
        if (std::string why = CaptureSpoolReserve::unavailable(folder); !why.empty()) {
            ++unavailable;
            reason = std::move(why);
        }
    }
    std::lock_guard guard(state.lock);
    state.reserveHeld = held;
    state.reserveShort = short_;
    state.reserveUnavailable = unavailable;
    state.reserveUnavailableReason = reason;
}

// Notes that work of `folder` runs, so that its reserve is kept. On `queue`.
void useFolder(const fs::path& folder) {
    auto& reserves = spool().reserves;
    if (reserves.contains(folder)) return;
    if (reserves.size() >= maximumReserveFolders) {
        std::erase_if(reserves, [](const auto& entry) {
            std::error_code error;
            return !fs::is_directory(entry.first, error);
        });
        if (reserves.size() >= maximumReserveFolders) reserves.erase(reserves.begin());
    }
    reserves.try_emplace(folder);
    publishReserves();
}

// Makes the reserves that are missing or short, where there is room for them. On `queue`.
void keepReserves() {
    bool changed = false;
    for (auto& [folder, entry] : spool().reserves) {
        // Writes into slots and files given back change what a reserve holds between calls.
        const std::int64_t held = makeReserve(folder);
        const bool unavailable = !CaptureSpoolReserve::unavailable(folder).empty();
        changed = changed || held != entry.reserveBytes || unavailable != entry.reserveUnavailable;
        entry.reserveBytes = held;
        entry.reserveUnavailable = unavailable;
    }
    if (changed) publishReserves();
}

// --- the ledger of captures with nothing on disk ----------------------------------------------
//
// A fixed-size text at the start of "reserve/unspooled": compact JSON {"run", "unspooled",
// "reason", "overflowed", "written", "said"} padded with spaces ("overflowed": the captures kept in
// the overflow folder, which a logout takes; "written": how many texts the run had written before
// this one; "said": the run whose ledger in the other place this run read and said). Its bytes are
// written once, when a listing first opens it, and only overwritten in place afterwards, so it can
// be kept true on a disk with no room left.
//
// A launch on a full disk whose ledger cannot be written in place (one an earlier build made on
// btrfs, copied on write) keeps this run's ledger in the overflow folder instead ("unspooled"
// there, a tmpfs: no new block is asked of the home disk), and removes the home file it has said,
// so that it is said once. The next start reads both: the same run's two texts count once (the
// one written last), a text that the other names as said is not said again, and two runs' texts
// are each said. Once the home ledger takes this run's text, the copy in the overflow folder goes.

// What a ledger file says.
struct LedgerText {
    std::string run;
    std::int64_t unspooled = 0;
    std::string reason;
    std::optional<std::int64_t> overflowed;  // none from versions that did not say
    std::int64_t written = 0;
    std::string said;
};

std::string ledgerText(const LedgerState& now, std::int64_t written, std::string_view said) {
    json::Value object{{"run", spool().run.uuidString()}, {"unspooled", now.count}, {"reason", now.reason},
                       {"overflowed", now.overflowed}, {"written", written}, {"said", std::string(said)}};
    std::string text = json::compact(object).value_or("{}");
    text.resize(CaptureSpool::ledgerBytes - 1, ' ');
    text.push_back('\n');
    return text;
}

bool writeLedger(int fd, const LedgerState& now, std::int64_t written, std::string_view said) {
    const std::string text = ledgerText(now, written, said);
    ssize_t result = 0;
    do {
        result = ::pwrite(fd, text.data(), text.size(), 0);
    } while (result < 0 && errno == EINTR);
    return result == static_cast<ssize_t>(text.size());
}

// The ledger at `path` when it is one of another run; none when it is missing, unreadable or this
// run's.
std::optional<LedgerText> readLedger(const fs::path& path) {
    std::string text(CaptureSpool::ledgerBytes, '\0');
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const ssize_t got = fd ? ::pread(fd.get(), text.data(), text.size(), 0) : -1;
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto run = json::requireString(*value, "run");
    if (!run || *run == spool().run.uuidString()) return std::nullopt;
    LedgerText ledger;
    ledger.run = *run;
    auto count = json::requireInt(*value, "unspooled");
    auto reason = json::requireString(*value, "reason");
    if (count && reason) {
        ledger.unspooled = *count;
        ledger.reason = *reason;
    }
    if (auto overflowed = json::requireInt(*value, "overflowed")) ledger.overflowed = *overflowed;
    if (auto written = json::requireInt(*value, "written")) ledger.written = *written;
    if (auto said = json::requireString(*value, "said")) ledger.said = *said;
    return ledger;
}

// The earlier runs' ledgers to say, of the one at home and the one in the overflow folder.
std::vector<LedgerText> ledgersToSay(std::optional<LedgerText> home, std::optional<LedgerText> elsewhere) {
    if (home && elsewhere) {
        if (home->run == elsewhere->run) {
            return {elsewhere->written > home->written ? std::move(*elsewhere) : std::move(*home)};
        }
        if (elsewhere->said == home->run) home.reset();
        else if (home->said == elsewhere->run) elsewhere.reset();
    }
    std::vector<LedgerText> said;
    for (std::optional<LedgerText>* ledger : {&home, &elsewhere}) {
        if (*ledger) said.push_back(std::move(**ledger));
    }
    return said;
}

// Says what the earlier runs' ledgers of `folder` hold (captures they lost, counted under "lost")
// and keeps how many they kept in the overflow folder for `sayOverflowLost`. On `queue`.
void sayEarlierLedgers(const fs::path& folder, Folder& entry, const fs::path& homePath) {
    std::optional<LedgerText> home = readLedger(homePath);
    std::optional<LedgerText> elsewhere;
    if (const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder)) {
        elsewhere = readLedger(*place / CaptureSpool::ledgerFileName);
    }
    entry.saidHomeRun = home ? home->run : std::string();
    entry.saidElsewhereRun = elsewhere ? elsewhere->run : std::string();
    std::int64_t overflowed = -1;
    for (const LedgerText& ledger : ledgersToSay(std::move(home), std::move(elsewhere))) {
        if (ledger.overflowed) overflowed = std::max<std::int64_t>(overflowed, 0) + *ledger.overflowed;
        if (ledger.unspooled <= 0) continue;
        Log::line("capture-spool-lost", {{"count", ledger.unspooled}, {"reason", ledger.reason}, {"folder", folder.native()}});
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        state.lost += ledger.unspooled;
        state.lostReason = ledger.reason;
    }
    entry.earlierOverflowed = overflowed;
}

// Keeps this run's ledger of `folder` in its overflow folder, where there is one, while the home
// file takes no write; then removes the home file, whose text has been said. On `queue`.
void openLedgerElsewhere(const fs::path& folder, Folder& entry, const fs::path& homePath) {
    if (entry.ledgerElsewhere) return;
    const std::optional<fs::path> place = CaptureSpoolOverflow::folderFor(folder);
    if (!place) return;
    const fs::path path = *place / CaptureSpool::ledgerFileName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    Spool& state = spool();
    if (!fd || !writeLedger(fd.get(), entry.ledgerState, ++state.ledgerWrites, entry.saidHomeRun) ||
        !DurableIO::sync(fd.get())) {
        return;
    }
    entry.ledgerElsewhere = std::move(fd);
    entry.ledgerElsewherePath = path;
    if (!entry.saidHomeRun.empty() && ::unlink(homePath.c_str()) == 0) (void)DurableIO::syncDirectory(homePath.parent_path());
}

// Opens the ledger of `folder` for this run, unless it is open: reads what earlier runs left
// (said once, as lost captures), then makes the home file again with this run's text, to be
// overwritten in place (a ledger an earlier version made on btrfs would be copied on write, which
// a full disk refuses). Without room for that, the file there is written in place. A ledger that
// takes neither is said once (`capture-spool-ledger-unwritable`), kept in the overflow folder
// meanwhile, and tried again at the next listing. On `queue`.
void openLedger(const fs::path& folder, Folder& entry) {
    if (entry.ledger) return;
    const fs::path reserveFolder = folder / CaptureSpool::reserveFolderName;
    const fs::path path = reserveFolder / CaptureSpool::ledgerFileName;
    if (!entry.earlierRead) {
        entry.earlierRead = true;
        sayEarlierLedgers(folder, entry, path);
    }
    Spool& state = spool();
    UniqueFd fd;
    // Never through a link.
    struct stat folderStatus {};
    const bool folderMade = (::mkdir(reserveFolder.c_str(), 0700) == 0 || errno == EEXIST) &&
                            ::lstat(reserveFolder.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode);
    if (folderMade && CaptureSpoolReserve::remakeInPlace(
                          path, ledgerText(entry.ledgerState, ++state.ledgerWrites, entry.saidElsewhereRun), 0)) {
        fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    } else if (folderMade) {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat status {};
        if (fd && ::fstat(fd.get(), &status) == 0 && status.st_size == 0) (void)overwriteInPlace(fd.get());
        if (fd && (!writeLedger(fd.get(), entry.ledgerState, ++state.ledgerWrites, entry.saidElsewhereRun) ||
                   !DurableIO::sync(fd.get()))) {
            fd.reset();
        }
    }
    if (!fd) {
        if (!entry.ledgerRefused) {
            entry.ledgerRefused = true;
            Log::line("capture-spool-ledger-unwritable", {{"folder", folder.native()}});
        }
        openLedgerElsewhere(folder, entry, path);
        return;
    }
    entry.ledger = std::move(fd);
    // The home file holds this run's count now: a copy elsewhere, this run's or an earlier one's
    // said above, would only be read again.
    if (entry.ledgerElsewhere) {
        entry.ledgerElsewhere.reset();
        (void)::unlink(entry.ledgerElsewherePath.c_str());
    } else if (!entry.saidElsewhereRun.empty()) {
        if (const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder)) {
            (void)::unlink((*place / CaptureSpool::ledgerFileName).c_str());
        }
    }
}

// Brings every open ledger up to date: the captures of its folder whose work waits in `failed`
// with no record of theirs on disk, and the reason of the first one's last failure. On `queue`.
void updateLedgers() {
    Spool& state = spool();
    std::set<Uuid> waiting;
    for (const auto& [id, operation] : state.failed) waiting.insert(id);
    std::erase_if(state.failures, [&](const auto& entry) { return !waiting.contains(entry.first); });
    std::map<fs::path, LedgerState> now;
    {
        std::lock_guard guard(state.lock);
        state.candidatesWaiting = 0;
        for (const auto& [id, kept] : state.overflowed) ++now[kept.home].overflowed;
        for (const auto& [id, failure] : state.failures) {
            if (state.durableDates.contains(id)) continue;
            if (state.candidates.contains(id)) ++state.candidatesWaiting;
            LedgerState& ledger = now[failure.first];
            ++ledger.count;
            if (ledger.reason.empty() && failure.second) {
                const auto cause = CaptureSaveHolds::causeOf(*failure.second);
                ledger.reason = cause ? std::string(CaptureSaveHolds::rawValue(*cause)) : "write-failed";
            }
        }
    }
    for (auto& [folder, entry] : state.reserves) {
        if (!entry.ledger && !entry.ledgerElsewhere) continue;
        const auto found = now.find(folder);
        const LedgerState ledger = found == now.end() ? LedgerState{} : found->second;
        if (ledger == entry.ledgerState) continue;
        const std::int64_t written = ++state.ledgerWrites;
        bool kept = true;
        if (entry.ledger) kept = writeLedger(entry.ledger.get(), ledger, written, entry.saidElsewhereRun);
        if (entry.ledgerElsewhere) kept = writeLedger(entry.ledgerElsewhere.get(), ledger, written, entry.saidHomeRun) && kept;
        if (kept) entry.ledgerState = ledger;
    }
}

// Runs the pending operations, then keeps the reserves. On `queue`.
void retry() {
    runPending();
    keepReserves();
    updateLedgers();
}

bool hasPending(const Uuid& id) {
    return std::ranges::any_of(spool().failed, [&](const auto& entry) { return entry.first == id; });
}

// Queues `operation` for `id`: admitted now, run on the queue behind the pending work.
void submit(const Uuid& id, const fs::path& folder, Operation operation) {
    CaptureSpool::admitted(id);
    spool().queue.async([id, folder, operation = std::move(operation)]() mutable {
        charged([&] {
            useFolder(folder);
            spool().failed.emplace_back(id, std::move(operation));
            spool().failures.try_emplace(id, folder, std::nullopt);
            retry();
            bound();
        });
    });
}

// --- records on disk ------------------------------------------------------------------------

// The record of `id` in `folder`, or none when it is missing or does not read or decode.
std::optional<CaptureSpool::Record> existingRecord(const fs::path& folder, const Uuid& id) {
    if (auto written = writtenRecord(recordFile(folder, id), id)) return written;
    auto text = readPrivateFile(recordFile(folder, id), maximumRecordFileBytes);
    if (!text) return std::nullopt;
    auto record = CaptureSpool::Record::decode(*text);
    if (!record || record->id != id) return std::nullopt;
    return std::move(*record);
}

// The record of `id` in `folder` as `storedRecord` gives it: the copy this process wrote while
// the file is unchanged, else the file read and decoded.
std::expected<CaptureSpool::Record, ClipFileError> storedOnDisk(const fs::path& folder, const Uuid& id) {
    const fs::path file = recordFile(folder, id);
    if (auto written = writtenRecord(file, id)) return std::move(*written);
    auto text = readPrivateFile(file, maximumRecordFileBytes);
    if (!text) return posixFailure(text.error());
    auto record = CaptureSpool::Record::decode(*text);
    if (!record) return fileFailure(ClipFileError::fileReadCorruptFile);
    return std::move(*record);
}

// Prepares a ".capture-staging" folder once more right before a write into it: it lies in a
// clip folder that the user's own tools may change at any moment.
Result prepareBeforeWrite(const fs::path& folder) {
    if (folder.filename() == ".capture-staging") return CaptureSpool::prepare(folder);
    return {};
}

// Writes the record of `id` in `folder` with a new sample file; see the header of `finalize` for
// the order. `known`, when given, is the capture's record as it stands elsewhere (the spool
// folder's, for a first write into the overflow folder): its creation date and run are kept.
// `atOnce`: the write is a click's first record, off the queue (`writeAtOnce`), whose files a
// listing must go on sparing until the queue has written the capture.
Result replaceIn(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
                 const std::vector<Uuid>& supersedes, const fs::path& folder,
                 const std::optional<CaptureSpool::Record>& known = std::nullopt, bool atOnce = false) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return prepared;
    const std::optional<CaptureSpool::Record> onDisk = existingRecord(folder, id);
    const std::optional<CaptureSpool::Record>& existing = onDisk ? onDisk : known;

    // A new name every time, so the record on disk keeps pointing at an intact sample file
    // until the new record has replaced it.
    const std::string sampleName = id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    if (auto prepared = prepareBeforeWrite(folder); !prepared) return prepared;
    std::string scratch;
    bool placed = false;
    if (auto written = writeDurably(id, folder, sampleBytes(samples, scratch), folder / sampleName,
                                    CaptureSpoolReserve::Placement::newFile, CaptureSpoolReserve::Tail::none, placed);
        !written) {
        // A sample file in place whose folder did not sync belongs to nothing yet.
        if (placed) discard(folder, folder / sampleName);
        return written;
    }

    // Until the record names it, the new sample file belongs to nothing: a failure from here on
    // removes it, so retries against a full disk do not fill it further with copies.
    auto withoutNewSamples = [&](Result failure) {
        discard(folder, folder / sampleName);
        return failure;
    };
    Spool& state = spool();
    CaptureSpool::Record record{
        .id = id,
        .payload = payload,
        .pcm = sampleName,
        .supersedes = supersedes,
        .createdAt = existing ? existing->createdAt : state.clock.load(std::memory_order_acquire)->now(),
        .run = existing ? existing->run : state.run,
    };
    auto text = record.encode();
    if (!text) return withoutNewSamples(std::unexpected(text.error()));
    if (auto prepared = prepareBeforeWrite(folder); !prepared) return withoutNewSamples(prepared);
    // This rename (or exchange, for a record written into a slot) is the moment the new version
    // becomes the record. A record in place whose folder did not sync names the new sample file:
    // it is kept, and the write is tried again later so that it is synced.
    Result written = writeDurably(id, folder, *text, recordFile(folder, id), CaptureSpoolReserve::Placement::replacingFile,
                                  CaptureSpoolReserve::Tail::spaces, placed);
    if (!written && !placed) return withoutNewSamples(written);
    {
        std::lock_guard guard(state.lock);
        state.durableDates[id] = record.createdAt;
        // A listing on the queue may have read the folder before this record came and sweep
        // after: a click's own write leaves its files spared for the capture's next queued write.
        if (!atOnce) state.writtenAtOnce.erase(id);
    }
    noteWritten(record, recordFile(folder, id));
    if (onDisk && isUsableSampleName(onDisk->pcm) && onDisk->pcm != sampleName) {
        discard(folder, folder / onDisk->pcm);
    }
    return written;
}

bool wantsRoom(const ClipFileError& error) {
    return error.domain == ClipFileError::Domain::posix && wantsRoom(PosixError{int(error.code)});
}

// The room in the runtime folder that writing a record of `samples` and `payload` takes: its sample
// file and its record file (the payload in Base64 and the fields around it).
std::int64_t overflowBytes(std::size_t samples, std::size_t payload) {
    return CaptureSpoolOverflow::roomFor(std::int64_t(samples * sizeof(float))) +
           CaptureSpoolOverflow::roomFor(std::int64_t(payload / 3 * 4) + 4096);
}

// ENOSPC: the overflow folder's cap has no room for a write.
std::unexpected<ClipFileError> overCap() { return posixFailure(PosixError{ENOSPC}); }

// Says once per reason and run that the runtime folder is not trusted with captures, and keeps
// the reason for `status`. Any thread.
void noteRefusal() {
    const std::string refusal = CaptureSpoolOverflow::refusal();
    Spool& state = spool();
    {
        std::lock_guard guard(state.lock);
        state.overflowRefusal = refusal;
        if (refusal.empty() || !state.refusalsSaid.insert(refusal).second) return;
    }
    Log::line("capture-spool-overflow-refused",
              {{"runtime", CaptureSpoolOverflow::runtimeFolder().native()}, {"reason", refusal}});
}

// A capture whose spool folder's disk has neither room nor a slot for it (`failure`) goes, whole,
// to the folder's overflow folder where there is one and its cap has room: from then on its
// writes go there. The capture's older files in the spool folder stay until a listing brings it
// home or its record goes; a listing prefers the overflow folder's record. `failure` when it
// cannot go there either. Said once per capture. On `queue`, or on the clicking thread for a
// first record (`atOnce`).
Result overflow(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
                const std::vector<Uuid>& supersedes, const fs::path& folder, Result failure, bool atOnce = false) {
    const std::optional<fs::path> place = CaptureSpoolOverflow::folderFor(folder);
    if (!place) {
        noteRefusal();
        return failure;
    }
    // A candidate leaves the overflow folder's last half to other captures: its claim must fit
    // with that half still free.
    const auto claim = CaptureSpoolOverflow::claim(*place, overflowBytes(samples.size(), payload.size()),
                                                   isCandidate(id) ? CaptureSpoolOverflow::capBytes / 2 : 0);
    if (!claim) return failure;
    if (!replaceIn(id, payload, samples, supersedes, *place, existingRecord(folder, id), atOnce)) return failure;
    noteOverflowed(id, *place, folder);
    Log::line("capture-spool-overflowed", {{"record", id.uuidString()}, {"folder", folder.native()}, {"overflow", place->native()}});
    return {};
}

// Writes the record of `id` with a new sample file where its files are, sending the capture to
// the overflow folder when its spool folder's disk takes nothing more of it. A write into the
// overflow folder that its cap has no room for fails for want of room.
Result replace(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
               const std::vector<Uuid>& supersedes, const fs::path& folder) {
    const fs::path place = placeOf(id, folder);
    if (place != folder) {
        const auto claim = CaptureSpoolOverflow::claim(place, overflowBytes(samples.size(), payload.size()));
        if (!claim) return overCap();
        return replaceIn(id, payload, samples, supersedes, place);
    }
    Result written = replaceIn(id, payload, samples, supersedes, folder);
    if (written || !wantsRoom(written.error())) return written;
    return overflow(id, payload, samples, supersedes, folder, written);
}

// Removes the record of `id` in `folder` with its sample and sibling files. While captures wait
// to come home and the disk lacks the room they need, the room of these files is theirs: the
// files are deleted, not taken back into the reserve.
Result removeIn(const Uuid& id, const fs::path& folder) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return prepared;
    const std::optional<CaptureSpool::Record> existing = existingRecord(folder, id);
    forgetWritten(id);
    const bool toWaiting = waitingWantRoom(folder);
    const auto release = [&](const fs::path& path) {
        if (toWaiting) {
            deleteIgnoringErrors(path);
        } else {
            discard(folder, path);
        }
    };
    if ((toWaiting || !CaptureSpoolReserve::takeBack(folder, recordFile(folder, id))) &&
        systemCalls().unlink(recordFile(folder, id).c_str()) != 0 && errno != ENOENT) {
        return posixFailure(PosixError::last());
    }
    if (auto synced = DurableIO::syncDirectory(folder); !synced) return posixFailure(synced.error());
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        state.durableDates.erase(id);
        state.writtenAtOnce.erase(id);
        state.released.erase(id);
        state.inReserve.erase(id);
        state.candidates.erase(id);
    }
    if (existing && isUsableSampleName(existing->pcm)) release(folder / existing->pcm);
    const std::string siblingPrefix = id.uuidString() + "-sibling";
    if (auto entries = DurableIO::contentsIfPresent(folder)) {
        for (const fs::path& entry : *entries) {
            if (entry.filename().native().starts_with(siblingPrefix)) deleteIgnoringErrors(entry);
        }
    }
    return {};
}

// Removes the record of `id` with its files: in the spool folder, then in the overflow folder
// it went to. A kill between the two leaves the overflow folder's copy for the next listing.
Result remove(const Uuid& id, const fs::path& folder) {
    if (Result removed = removeIn(id, folder); !removed) return removed;
    const fs::path place = placeOf(id, folder);
    if (place == folder) return {};
    if (Result removed = removeIn(id, place); !removed) return removed;
    forgetOverflowed(id);
    return {};
}

// An append that the disk refused for want of room (the sample file grew past the blocks it
// holds, or a copy-on-write file system has no room for the new blocks of an overwrite): the
// whole sample file, old samples and new, is written into a slot of the reserve that takes it,
// which is swapped in place of the old file (which becomes a slot); where no slot takes it, the
// whole capture goes to the overflow folder. `fd` is the sample file of `record`, open for reading;
// `bytes` belong at byte `at`. On `queue`.
Result appendIntoSlot(const Uuid& id, const fs::path& folder, const CaptureSpool::Record& record, int fd,
                      std::string_view bytes, std::int64_t at) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return posixFailure(PosixError::last());
    const std::int64_t end = std::max<std::int64_t>(status.st_size, at + std::int64_t(bytes.size()));
    if (end > CaptureSpool::maximumSampleFileBytes) return posixFailure(PosixError{EFBIG});
    // What the file holds, then the new bytes over it at their place (a gap reads as zeros; bytes
    // past the append's end stay, as an append in place leaves them).
    std::string whole(static_cast<std::size_t>(end), '\0');
    for (std::size_t filled = 0; filled < static_cast<std::size_t>(status.st_size);) {
        const ssize_t got = ::pread(fd, whole.data() + filled, static_cast<std::size_t>(status.st_size) - filled, off_t(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return posixFailure(PosixError::last());
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    std::memcpy(whole.data() + at, bytes.data(), bytes.size());
    if (!mayTakeSlot(id, folder)) {
        return overflow(id, record.payload, samplesFromBytes(whole), record.supersedes, folder,
                        posixFailure(PosixError{ENOSPC}));
    }
    auto spent = CaptureSpoolReserve::write(folder, whole, folder / record.pcm,
                                            CaptureSpoolReserve::Placement::replacingFile, true);
    if (spent || spent.error().placed) noteSpent(id, folder);
    if (spent) return {};
    if (spent.error().placed || !wantsRoom(spent.error().error)) return posixFailure(spent.error().error);
    return overflow(id, record.payload, samplesFromBytes(whole), record.supersedes, folder,
                    posixFailure(spent.error().error));
}

Result appendSamples(const Uuid& id, const std::vector<float>& samples, std::int64_t offset, const fs::path& folder) {
    const fs::path place = placeOf(id, folder);
    if (auto prepared = CaptureSpool::prepare(place); !prepared) return prepared;
    auto record = storedOnDisk(place, id);
    if (!record) return std::unexpected(record.error());
    if (!isUsableSampleName(record->pcm)) return fileFailure(ClipFileError::fileReadCorruptFile);

    // Never created here: a sample file that has gone missing must not come back holding only
    // the later samples. Read and write: an append the disk refuses rewrites the whole file, read
    // back from here.
    auto fd = PrivatePersistenceDirectory::openFile(place / record->pcm, O_RDWR);
    if (!fd) return posixFailure(fd.error());
    if (offset < 0 || offset > std::numeric_limits<off_t>::max() / 4 ||
        ::lseek(fd->get(), static_cast<off_t>(offset * 4), SEEK_SET) < 0) {
        return fileFailure(ClipFileError::fileWriteUnknown);
    }
    std::string scratch;
    const std::string_view bytes = sampleBytes(samples, scratch);
    const SystemCalls& calls = systemCalls();
    // The overflow folder's cap holds for appends too: the bytes past the file's end are claimed.
    struct stat status {};
    if (calls.fstat(fd->get(), &status) != 0) return posixFailure(PosixError::last());
    const std::int64_t end = offset * 4 + std::int64_t(bytes.size());
    const std::optional<CaptureSpoolOverflow::Claim> claim =
        place == folder ? std::nullopt
                        : CaptureSpoolOverflow::claim(place, CaptureSpoolOverflow::roomFor(end) -
                                                                 CaptureSpoolOverflow::roomFor(std::min<std::int64_t>(status.st_size, end)));
    if (place != folder && !claim) return overCap();
    // The overflow folder has no reserve: an append it refuses waits for room there.
    auto refused = [&](const PosixError& error) -> Result {
        if (place != folder) return posixFailure(error);
        return appendIntoSlot(id, folder, *record, fd->get(), bytes, offset * 4);
    };
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t result = calls.write(fd->get(), bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && wantsRoom(PosixError::last())) return refused(PosixError::last());
        if (result <= 0) return fileFailure(ClipFileError::fileWriteUnknown);
        written += static_cast<std::size_t>(result);
    }
    if (auto synced = DurableIO::sync(fd->get()); !synced) {
        if (wantsRoom(synced.error())) return refused(synced.error());
        return posixFailure(synced.error());
    }
    return {};
}

// Copies `file`, a file of an overflow folder, into the spool folder's "rejected" folder
// `rejected` under a name nothing there has, durably and with plain writes (never into the
// reserve: what is set aside waits for room), then removes it; whether it did.
bool copyHome(const fs::path& file, const fs::path& rejected) {
    auto bytes = readPrivateFile(file, CaptureSpool::maximumSampleFileBytes);
    if (!bytes) return false;
    fs::path target = rejected / file.filename();
    struct stat status {};
    if (systemCalls().lstat(target.c_str(), &status) == 0) target += "." + Uuid::random().uuidString();
    if (!DurableIO::write(*bytes, target)) return false;
    deleteIgnoringErrors(file);
    return true;
}

// Moves what an overflow folder's "rejected" folder holds into the spool folder `home`'s, while
// the disk there takes it: the runtime folder is emptied at logout, and what is set aside there
// counts under the overflow folder's cap. On `queue`.
void bringRejectedHome(const fs::path& place, const fs::path& home) {
    auto entries = DurableIO::contentsIfPresent(place / CaptureSpool::rejectedFolderName);
    if (!entries || entries->empty()) return;
    const fs::path rejected = home / CaptureSpool::rejectedFolderName;
    if (!PrivatePersistenceDirectory::prepare(rejected)) return;
    for (const fs::path& entry : *entries) {
        if (!copyHome(entry, rejected)) return;
    }
}

// Moves a record file that cannot be used, with the sample files named after it, into the
// "rejected" folder of `home`, the spool folder it belongs to, and counts it. A record of an
// overflow folder (`folder` is not `home`) is copied home, samples first, so that what a logout
// takes is not all there is of it; while the disk at home refuses the copies, the files go to
// the overflow folder's own "rejected" folder, counted under its cap, and the next listing with
// room brings them home. A file that cannot be moved stays for the next listing. Never replaces
// anything in "rejected".
void setAside(const fs::path& folder, const fs::path& recordPath, std::string_view reason, const fs::path& home) {
    const fs::path rejected = folder / CaptureSpool::rejectedFolderName;
    const fs::path rejectedHome = home / CaptureSpool::rejectedFolderName;
    if (!PrivatePersistenceDirectory::prepare(rejected)) return;
    bool homeTakes = folder != home && PrivatePersistenceDirectory::prepare(rejectedHome).has_value();
    auto moveInto = [&](const fs::path& file) {
        if (homeTakes && copyHome(file, rejectedHome)) return true;
        homeTakes = false;
        const fs::path target = rejected / file.filename();
        if (moveWithoutReplacing(file, target)) return true;
        return moveWithoutReplacing(file, fs::path(target.native() + "." + Uuid::random().uuidString())).has_value();
    };
    const std::string samplePrefix = recordPath.stem().native() + "-";
    std::vector<fs::path> samples;
    if (auto entries = DurableIO::contentsIfPresent(folder)) {
        for (const fs::path& entry : *entries) {
            const std::string name = entry.filename().native();
            if (name.starts_with(samplePrefix) && entry.extension() == ".pcm") samples.push_back(entry);
        }
    }
    // An overflow folder's samples go first, while the record still names them: a kill in
    // between leaves the record to be set aside again, with what is left of them.
    if (folder != home) {
        for (const fs::path& sample : samples) (void)moveInto(sample);
    }
    if (!moveInto(recordPath)) return;
    if (auto id = Uuid::parse(recordPath.stem().native())) forgetWritten(*id);
    if (folder == home) {
        for (const fs::path& sample : samples) (void)moveInto(sample);
    }
    (void)DurableIO::syncDirectory(folder);
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        ++state.rejected;
    }
    Log::line("capture-spool-rejected", {{"record", recordPath.filename().native()}, {"reason", reason}});
}

// Why a record read from `folder` cannot be replayed; empty when it can.
std::string unusableBecause(const fs::path& folder, const CaptureSpool::Record& record) {
    if (!isUsableSampleName(record.pcm)) return "sample-name";
    struct stat status {};
    if (systemCalls().lstat((folder / record.pcm).c_str(), &status) == 0 &&
        status.st_size > CaptureSpool::maximumSampleFileBytes) {
        return "sample-size";
    }
    return {};
}

// Every usable record of the folder, superseded ones included, in name order; the others are set
// aside into the "rejected" folder of `home`, the spool folder `folder` belongs to.
std::expected<std::vector<CaptureSpool::Record>, ClipFileError> allRecords(const fs::path& folder, const fs::path& home) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return std::unexpected(prepared.error());
    auto entries = listFolder(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<CaptureSpool::Record> records;
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        auto text = readPrivateFile(entry, maximumRecordFileBytes);
        if (!text) {
            setAside(folder, entry, text.error().code == EFBIG ? "size" : "unreadable", home);
            continue;
        }
        auto record = CaptureSpool::Record::decode(*text);
        if (!record) {
            setAside(folder, entry, "undecodable", home);
            continue;
        }
        // A record is found, finished and superseded by its name: one whose content names
        // another capture would be replayed for ever.
        if (record->id.uuidString() != entry.stem().native()) {
            setAside(folder, entry, "identifier", home);
            continue;
        }
        if (const std::string reason = unusableBecause(folder, *record); !reason.empty()) {
            setAside(folder, entry, reason, home);
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

// The files of `folder` that this process holds open, by device and inode: a temporary file
// being written by code that claims no name for it is open while it is written.
std::set<std::pair<dev_t, ino_t>> openInThisProcess() {
    std::set<std::pair<dev_t, ino_t>> open;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat status {};
        if (systemCalls().fstatat(AT_FDCWD, entry.path().c_str(), &status, 0) == 0 && S_ISREG(status.st_mode)) {
            open.emplace(status.st_dev, status.st_ino);
        }
    }
    return open;
}

// The durable writer's temporary files (".journal-*") that a process killed in the middle of a
// write left in `folder`. One that holds a whole record naming a sample file that is there was
// written completely and only missed its rename: it becomes the record of its capture (it is
// newer than any record file of that capture). Any other one (part of a record, the samples of a
// record never written, a sibling checkpoint) is removed: nothing names it. A temporary that a
// write of this process still owns is left alone: writes run off the queue too (the record written
// at a click, the sibling microphones' checkpoints), and such a write closes its temporary before
// renaming it. So are temporaries this process has open by other means. One log line per file.
// On `queue`.
void settleTemporaries(const fs::path& folder) {
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return;
    const SystemCalls& calls = systemCalls();
    std::optional<std::set<std::pair<dev_t, ino_t>>> open;
    bool changed = false;
    for (const fs::path& entry : *entries) {
        const std::string name = entry.filename().native();
        if (!name.starts_with(".journal-")) continue;
        // Asked after the listing: a temporary listed and no longer claimed has been renamed
        // or removed by its writer, or was left by another process.
        if (DurableIO::temporaryInUse(entry)) continue;
        struct stat status {};
        if (calls.lstat(entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!open) open = openInThisProcess();
        if (open->contains({status.st_dev, status.st_ino})) continue;

        std::optional<CaptureSpool::Record> record;
        if (auto text = readPrivateFile(entry, maximumRecordFileBytes)) {
            if (auto decoded = CaptureSpool::Record::decode(*text)) record = std::move(*decoded);
        }
        struct stat sample {};
        const bool whole = record && isUsableSampleName(record->pcm) &&
                           calls.lstat((folder / record->pcm).c_str(), &sample) == 0 && S_ISREG(sample.st_mode);
        if (whole && calls.rename(entry.c_str(), recordFile(folder, record->id).c_str()) == 0) {
            forgetWritten(record->id);
            Log::line("capture-spool-temporary-recovered", {{"file", name}, {"record", record->id.uuidString()}});
            changed = true;
            continue;
        }
        if (calls.unlink(entry.c_str()) == 0) {
            Log::line("capture-spool-temporary-removed", {{"file", name}});
            changed = true;
        }
    }
    if (changed) (void)DurableIO::syncDirectory(folder);
}

// Whether the sample file `name` ("<ID>-<UUID>.pcm") belongs to a record `writeAtOnce` wrote
// off the queue, perhaps after the listing that is being swept.
bool writtenAtOnce(const std::string& name) {
    const auto id = Uuid::parse(std::string_view(name).substr(0, 36));
    if (!id) return false;
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    return state.writtenAtOnce.contains(*id);
}

// `records(at:)`: the records no other record supersedes; every record read counts as durable.
std::expected<std::vector<CaptureSpool::Record>, ClipFileError> records(const fs::path& folder) {
    auto all = allRecords(folder, folder);
    if (!all) return all;
    std::set<Uuid> superseded;
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        for (const auto& record : *all) {
            state.durableDates[record.id] = record.createdAt;
            // A record never supersedes itself: that would drop it and delete its samples.
            for (const Uuid& other : record.supersedes) {
                if (other != record.id) superseded.insert(other);
            }
        }
    }
    std::erase_if(*all, [&](const CaptureSpool::Record& record) { return superseded.contains(record.id); });
    return all;
}

// Room a write into a spool folder needs past its bytes: blocks for the folder's names and the
// file system's own.
constexpr std::uint64_t homeMarginBytes = 64 * 1024;

// Writes `record`, found in the overflow folder `place`, and its sample file into the spool
// folder `folder` under the same names (a replay that listed it reads its samples from either
// place), replacing the spool folder's older record of it, then removes it from `place`. Only
// into the room the disk itself has, with plain writes: a capture safe in the runtime folder
// never takes the reserve's slots, which are kept for captures with nowhere else to go. Whether
// it is home.
bool bringHome(const CaptureSpool::Record& record, const fs::path& place, const fs::path& folder) {
    auto bytes = readPrivateFile(place / record.pcm, CaptureSpool::maximumSampleFileBytes);
    auto text = record.encode();
    if (!bytes || !text) return false;
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    if (!room || *room < bytes->size() + text->size() + homeMarginBytes) return false;
    const std::optional<CaptureSpool::Record> older = existingRecord(folder, record.id);
    // A sample file of this name at home that the home record does not name is a copy an
    // earlier try left: it may go.
    auto withoutCopy = [&] {
        const std::optional<CaptureSpool::Record> now = existingRecord(folder, record.id);
        if (!now || now->pcm != record.pcm) deleteIgnoringErrors(folder / record.pcm);
        return false;
    };
    if (!DurableIO::write(*bytes, folder / record.pcm)) return withoutCopy();
    if (!DurableIO::write(*text, recordFile(folder, record.id))) return withoutCopy();
    forgetWritten(record.id);
    if (older && isUsableSampleName(older->pcm) && older->pcm != record.pcm) discard(folder, folder / older->pcm);
    for (const fs::path& file : {recordFile(place, record.id), place / record.pcm}) deleteIgnoringErrors(file);
    forgetOverflowed(record.id);
    return true;
}

// The overflow folder of `folder` in a listing, with its records (damaged ones set aside home).
struct OverflowListing {
    fs::path place;
    std::vector<CaptureSpool::Record> records;
};

// Lists the overflow folder of `folder` when there is one, after settling what a kill left in it.
// On `queue`.
std::optional<OverflowListing> listOverflow(const fs::path& folder) {
    noteRefusal();
    const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder);
    if (!place) return std::nullopt;
    settleTemporaries(*place);
    auto kept = allRecords(*place, folder);
    if (!kept) return std::nullopt;
    return OverflowListing{*place, std::move(*kept)};
}

// Says how many of the captures an earlier run's ledger of `folder` kept in the overflow folder
// this first listing did not find there (a logout empties the runtime folder), once, and counts
// them as lost. On `queue`.
void sayOverflowLost(const fs::path& folder, std::int64_t found) {
    Spool& state = spool();
    auto entry = state.reserves.find(folder);
    if (entry == state.reserves.end() || entry->second.earlierOverflowed < 0) return;
    const std::int64_t missing = entry->second.earlierOverflowed - found;
    entry->second.earlierOverflowed = -1;
    if (missing <= 0) return;
    // Why: the runtime folder is refused now, or gone, or was emptied (a logout).
    const std::string refusal = CaptureSpoolOverflow::refusal();
    const std::string reason = !refusal.empty()                                        ? "runtime-folder-refused"
                               : CaptureSpoolOverflow::runtimeFolder().empty() ? "runtime-folder-missing"
                                                                                     : "runtime-folder-emptied";
    Log::line("capture-spool-lost", {{"count", missing}, {"reason", reason}, {"folder", folder.native()}});
    std::lock_guard guard(state.lock);
    state.lost += missing;
    state.lostReason = reason;
}

// Brings the overflow folder's records into a listing of `folder`: each is written home when the
// spool folder's disk has room for it (then removed from the overflow folder), this run's too (a
// power loss takes the runtime folder), unless a click's first write of it may still be under
// way; else it stays there. Every record kept there replaces the spool folder's record of the
// same capture in `found` (it is the newer). Then drops what the records together supersede, and
// deletes the overflow folder's sample files that no record names. On `queue`.
void mergeOverflow(const fs::path& folder, OverflowListing& overflow, std::vector<CaptureSpool::Record>& found) {
    const fs::path& place = overflow.place;
    Spool& state = spool();
    std::set<std::string> named;
    for (CaptureSpool::Record& record : overflow.records) {
        {
            std::lock_guard guard(state.lock);
            state.durableDates[record.id] = record.createdAt;
        }
        const bool home = !writtenAtOnce(record.id.uuidString()) && bringHome(record, place, folder);
        if (!home) {
            noteOverflowed(record.id, place, folder);
            named.insert(record.pcm);
        }
        std::erase_if(found, [&](const CaptureSpool::Record& other) { return other.id == record.id; });
        found.push_back(std::move(record));
    }
    bringRejectedHome(place, folder);
    std::set<Uuid> superseded;
    for (const CaptureSpool::Record& record : found) {
        for (const Uuid& other : record.supersedes) {
            if (other != record.id) superseded.insert(other);
        }
    }
    std::erase_if(found, [&](const CaptureSpool::Record& record) { return superseded.contains(record.id); });
    std::ranges::sort(found, {}, [](const CaptureSpool::Record& record) { return record.id.uuidString(); });
    if (auto entries = DurableIO::contentsIfPresent(place)) {
        for (const fs::path& entry : *entries) {
            const std::string name = entry.filename().native();
            if (entry.extension() == ".pcm" && !named.contains(name) && !writtenAtOnce(name)) deleteIgnoringErrors(entry);
        }
    }
}

// When this process started, give or take: files written before are earlier runs'.
const fs::file_time_type processStarted = fs::file_time_type::clock::now() - std::chrono::seconds(2);

// The clips root whose captures the spool folder `folder` keeps (see `CaptureSpool::folder`); none
// for a folder of no clips root.
std::optional<fs::path> clipsRootOf(const fs::path& folder) {
    if (folder == CaptureSpool::folder(CaptureLayout::defaultClipsRoot())) return CaptureLayout::defaultClipsRoot();
    if (folder.filename() == ".capture-staging") return folder.parent_path();
    return std::nullopt;
}

// Removes the staged clips ("<ID>.flac" in a clip folder's ".capture-staging") that an earlier
// run's saves left for captures of `folder` this listing did not find (`found`: the identifiers
// of every record it read): nothing will finish them, and those of captures a logout took are
// empty files naming what is gone. Files of this run, and of captures it knows, stay. Once a run,
// at the first listing. On `queue`.
void removeStagedClipsOfGoneCaptures(const fs::path& folder, const std::set<Uuid>& found) {
    const std::optional<fs::path> root = clipsRootOf(folder);
    if (!root) return;
    std::int64_t removed = 0;
    for (const fs::path& clipFolder : CaptureLayout::clipFolders(*root)) {
        const fs::path staging = clipFolder / ".capture-staging";
        if (staging == folder) continue;
        auto entries = DurableIO::contentsIfPresent(staging);
        if (!entries) continue;
        for (const fs::path& entry : *entries) {
            if (entry.extension() != ".flac") continue;
            const auto id = Uuid::parse(entry.stem().native());
            if (!id || found.contains(*id)) continue;
            {
                Spool& state = spool();
                std::lock_guard guard(state.lock);
                if (state.durableDates.contains(*id) || state.outstanding.contains(*id)) continue;
            }
            std::error_code error;
            const auto written = fs::last_write_time(entry, error);
            if (error || written >= processStarted || !fs::is_regular_file(fs::symlink_status(entry, error))) continue;
            if (systemCalls().unlink(entry.c_str()) == 0) ++removed;
        }
    }
    if (removed > 0) Log::line("capture-spool-staged-removed", {{"count", removed}, {"folder", folder.native()}});
}

}  // namespace

// --- Record ---------------------------------------------------------------------------------

std::expected<std::string, ClipFileError> CaptureSpool::Record::encode() const {
    json::Value object = json::Value::object();
    object["id"] = id.uuidString();
    object["payload"] = base64::encode(payload);
    object["pcm"] = pcm;
    json::Value list = json::Value::array();
    for (const Uuid& identifier : supersedes) list.push_back(identifier.uuidString());
    object["supersedes"] = std::move(list);
    object["createdAt"] = referenceDateSeconds(createdAt);
    object["run"] = run.uuidString();
    auto text = json::compact(object);
    if (!text) return std::unexpected(ClipFileError::file(ClipFileError::fileWriteInapplicableStringEncoding));
    return std::move(*text);
}

std::expected<CaptureSpool::Record, json::DecodeError> CaptureSpool::Record::decode(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(json::DecodeError{"", value.error().message});
    if (auto object = json::requireObject(*value); !object) return std::unexpected(object.error());
    auto uuidAt = [&](std::string_view key) -> std::expected<Uuid, json::DecodeError> {
        auto string = json::requireString(*value, key);
        if (!string) return std::unexpected(string.error());
        auto parsed = Uuid::parse(*string);
        if (!parsed) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
        return *parsed;
    };
    auto id = uuidAt("id");
    if (!id) return std::unexpected(id.error());
    auto run = uuidAt("run");
    if (!run) return std::unexpected(run.error());

    auto encodedPayload = json::requireString(*value, "payload");
    if (!encodedPayload) return std::unexpected(encodedPayload.error());
    // Refused by its encoded length, before anything is decoded.
    if (static_cast<std::int64_t>(encodedPayload->size()) / 4 * 3 > maximumPayloadBytes + 2) {
        return std::unexpected(json::DecodeError{"payload", "larger than 8 MiB"});
    }
    auto payload = base64::decode(*encodedPayload);
    if (!payload || static_cast<std::int64_t>(payload->size()) > maximumPayloadBytes) {
        return std::unexpected(json::DecodeError{"payload", payload ? "larger than 8 MiB" : "expected Base64"});
    }
    auto pcm = json::requireString(*value, "pcm");
    if (!pcm) return std::unexpected(pcm.error());

    auto list = json::requireArray(*value, "supersedes");
    if (!list) return std::unexpected(list.error());
    std::vector<Uuid> supersedes;
    for (const json::Value& element : **list) {
        auto string = json::asString(element, "supersedes");
        if (!string) return std::unexpected(string.error());
        auto parsed = Uuid::parse(*string);
        if (!parsed) return std::unexpected(json::DecodeError{"supersedes", "expected a UUID"});
        supersedes.push_back(*parsed);
    }
    auto seconds = json::requireDouble(*value, "createdAt");
    if (!seconds) return std::unexpected(seconds.error());
    auto createdAt = dateFromReferenceSeconds(*seconds);
    if (!createdAt) return std::unexpected(json::DecodeError{"createdAt", "date out of range"});

    return Record{*id, std::move(*payload), std::move(*pcm), std::move(supersedes), *createdAt, *run};
}

json::Value CaptureSpool::Status::toJSON() const {
    json::Value object = json::Value::object();
    object["unjournaled"] = unjournaled;
    object["pending"] = pending;
    object["unavailableRoots"] = unavailableRoots;
    object["byKind"] = json::Value{{"capture", pending}};
    object["oldestAgeSeconds"] = oldestAgeSeconds;
    object["rejected"] = rejected;
    object["dropped"] = dropped;
    object["reserveBytes"] = reserveBytes;
    object["reserveShort"] = reserveShort;
    object["reserveUnavailable"] = reserveUnavailable;
    object["reserveUnavailableReason"] = reserveUnavailableReason;
    object["lost"] = lost;
    object["lostReason"] = lostReason;
    object["candidatesWaiting"] = candidatesWaiting;
    object["overflowRefused"] = overflowRefused;
    object["overflowRefusedReason"] = overflowRefusedReason;
    return object;
}

// --- operations -----------------------------------------------------------------------------

fs::path CaptureSpool::folder(const fs::path& clipsRoot) {
    if (clipsRoot == CaptureLayout::defaultClipsRoot()) return TestRun::applicationSupport() / "Burlix" / "CaptureStaging";
    return clipsRoot / ".capture-staging";
}

void CaptureSpool::begin(const Uuid& id, PayloadProvider payload, std::span<const float> samples,
                         std::vector<Uuid> supersedes, const fs::path& folder, Priority priority) {
    notePriority(id, priority);
    // Only a copy of the samples is made here; they become bytes on the queue.
    submit(id, folder, [id, payload = std::move(payload), samples = std::vector<float>(samples.begin(), samples.end()),
                supersedes = std::move(supersedes), folder]() -> Result {
        if (auto prepared = prepare(folder); !prepared) return prepared;
        // The provider runs now, on the queue, so the payload describes the capture as it is at
        // the moment of the write.
        auto archive = payload();
        if (!archive) return std::unexpected(archive.error());
        return replace(id, *archive, samples, supersedes, folder);
    });
}

std::expected<void, ClipFileError> CaptureSpool::writeAtOnce(const Uuid& id, std::string_view payload,
                                                             std::span<const float> samples, const fs::path& folder,
                                                             Priority priority) {
    notePriority(id, priority);
    return charged([&]() -> Result {
        if (auto prepared = prepare(folder); !prepared) return prepared;
        Spool& state = spool();
        const Record record{id, std::string(payload), id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm", {},
                            state.clock.load(std::memory_order_acquire)->now(), state.run};
        auto text = record.encode();
        if (!text) return std::unexpected(text.error());
        {
            std::lock_guard guard(state.lock);
            state.writtenAtOnce.insert(id);
        }
        const SystemCalls& calls = systemCalls();
        // Writes `bytes` to the new file `path`: no sync, as a kill does not need one. A disk
        // without room for it gives a slot of the folder's reserve instead, which becomes the file
        // at `target`; whether it did.
        auto writeNew = [&](const fs::path& path, std::string_view bytes, const fs::path& target,
                            CaptureSpoolReserve::Tail tail) -> std::expected<bool, ClipFileError> {
            std::expected<void, PosixError> written;
            {
                UniqueFd fd(calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!fd) {
                    written = std::unexpected(PosixError::last());
                } else {
                    written = DurableIO::writeAll(bytes, fd.get());
                    if (!written) deleteIgnoringErrors(path);
                }
            }
            if (written) return false;
            // Without a sync no folder is synced either, so the slot is at `target` or the write failed.
            if (!wantsRoom(written.error()) || !mayTakeSlot(id, folder) ||
                !CaptureSpoolReserve::write(folder, bytes, target, CaptureSpoolReserve::Placement::newFile, false, tail)) {
                return posixFailure(written.error());
            }
            noteSpent(id, folder);
            return true;
        };
        const fs::path sampleFile = folder / record.pcm;
        // The durable writer's name for a temporary: a kill before the rename leaves one that
        // the next listing settles. Claimed, so that a listing on the queue meanwhile leaves it
        // to this write.
        const DurableIO::TemporaryClaim claim(folder);
        const fs::path& temporary = claim.path();
        std::string scratch;
        Result written;
        if (auto samplesWritten = writeNew(sampleFile, sampleBytes(samples, scratch), sampleFile, CaptureSpoolReserve::Tail::none); !samplesWritten) {
            written = std::unexpected(samplesWritten.error());
        }
        if (written) {
            auto recordWritten = writeNew(temporary, *text, recordFile(folder, id), CaptureSpoolReserve::Tail::spaces);
            // A record written into a slot is in place already.
            if (!recordWritten) {
                written = std::unexpected(recordWritten.error());
            } else if (!*recordWritten && calls.rename(temporary.c_str(), recordFile(folder, id).c_str()) != 0) {
                written = posixFailure(PosixError::last());
            }
        }
        if (!written) {
            deleteIgnoringErrors(temporary);
            discard(folder, sampleFile);
            // Neither room nor a slot on the disk: the overflow folder, where there is one (its
            // sample file, written first, is spared by a listing meanwhile as this one was).
            if (wantsRoom(written.error())) {
                written = overflow(id, record.payload, std::vector<float>(samples.begin(), samples.end()), {}, folder,
                                   written, true);
                // The ledger counts it among the captures a logout would take.
                if (written) state.queue.async([] { charged([] { updateLedgers(); }); });
            }
            if (!written) {
                std::lock_guard guard(state.lock);
                state.writtenAtOnce.erase(id);
            }
            return written;
        }
        noteWritten(record, recordFile(folder, id));
        std::lock_guard guard(state.lock);
        state.durableDates[id] = record.createdAt;
        return {};
    });
}

void CaptureSpool::abandon(const Uuid& id, const fs::path& folder) {
    submit(id, folder, [id, folder] { return remove(id, folder); });
}

void CaptureSpool::append(const Uuid& id, std::span<const float> samples, std::int64_t offset, const fs::path& folder) {
    submit(id, folder, [id, samples = std::vector<float>(samples.begin(), samples.end()), offset, folder] {
        return appendSamples(id, samples, offset, folder);
    });
}

void CaptureSpool::release(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.released.insert(id);
}

void CaptureSpool::admitted(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    ++state.outstanding[id];
}

std::expected<void, ClipFileError> CaptureSpool::finalize(const Uuid& id, std::string payload,
                                                          std::span<const float> samples, std::vector<Uuid> supersedes,
                                                          const fs::path& folder) {
    std::vector<float> complete(samples.begin(), samples.end());
    Spool& state = spool();
    return state.queue.sync([&]() -> Result {
        return charged([&]() -> Result {
            useFolder(folder);
            retry();
            // The complete capture supersedes whatever of it is still waiting.
            std::erase_if(state.failed, [&](const auto& entry) {
                if (entry.first != id) return false;
                completed(id);
                return true;
            });
            Result written = replace(id, payload, complete, supersedes, folder);
            if (!written) {
                state.failed.emplace_back(id, [id, payload, complete, supersedes, folder] {
                    return replace(id, payload, complete, supersedes, folder);
                });
                state.failures.insert_or_assign(id, std::pair{folder, std::optional(written.error())});
                bound();
                updateLedgers();
                return written;
            }
            completed(id);
            updateLedgers();
            return {};
        });
    });
}

std::expected<void, ClipFileError> CaptureSpool::finish(const Uuid& id, const std::vector<Uuid>& supersedes,
                                                        const fs::path& folder) {
    return spool().queue.sync([&]() -> Result {
        return charged([&]() -> Result {
            for (const Uuid& superseded : supersedes) {
                if (auto removed = remove(superseded, folder); !removed) return removed;
            }
            return remove(id, folder);
        });
    });
}

void CaptureSpool::reject(const Uuid& id, const fs::path& folder, std::string_view reason) {
    spool().queue.sync([&] {
        charged([&] {
            const fs::path place = placeOf(id, folder);
            const fs::path record = recordFile(place, id);
            struct stat status {};
            if (systemCalls().lstat(record.c_str(), &status) != 0) return;
            setAside(place, record, reason, folder);
            if (systemCalls().lstat(record.c_str(), &status) == 0) return;  // could not be moved: still pending
            // An older record of the capture at home is read from home again.
            forgetOverflowed(id);
            Spool& state = spool();
            std::lock_guard guard(state.lock);
            state.durableDates.erase(id);
            state.released.erase(id);
        });
    });
}

std::expected<CaptureSpool::Record, ClipFileError> CaptureSpool::storedRecord(const Uuid& id, const fs::path& folder) {
    return spool().queue.sync([&]() -> std::expected<Record, ClipFileError> {
        return charged([&]() -> std::expected<Record, ClipFileError> {
            retry();
            if (hasPending(id)) return fileFailure(ClipFileError::fileWriteUnknown);
            const fs::path place = placeOf(id, folder);
            if (auto prepared = prepare(place); !prepared) return std::unexpected(prepared.error());
            return storedOnDisk(place, id);
        });
    });
}

std::expected<std::string, ClipFileError> CaptureSpool::payload(const Uuid& id, const fs::path& folder) {
    auto record = storedRecord(id, folder);
    if (!record) return std::unexpected(record.error());
    return std::move(record->payload);
}

std::expected<std::vector<CaptureSpool::Record>, ClipFileError> CaptureSpool::recoveryRecords(const fs::path& folder,
                                                                                              bool includeCurrentRun) {
    return spool().queue.sync([&]() -> std::expected<std::vector<Record>, ClipFileError> {
        return charged([&]() -> std::expected<std::vector<Record>, ClipFileError> {
            if (auto prepared = prepare(folder); !prepared) return std::unexpected(prepared.error());
            // Work that waits for room is written first: a record it completes is listed whole,
            // and a released capture whose work no longer waits is listed at all.
            retry();
            // The listing at launch is where a folder's reserve and ledger are first made.
            useFolder(folder);
            keepReserves();
            Folder& used = spool().reserves[folder];
            if (!used.listed) {
                used.listed = true;
                if (used.reserveBytes < reserveBytes) {
                    Log::line("capture-spool-reserve-short",
                              {{"folder", folder.native()}, {"bytes", used.reserveBytes}, {"wanted", reserveBytes},
                               {"room", static_cast<std::int64_t>(DurableIO::roomOnDisk(folder).value_or(0))}});
                }
            }
            openLedger(folder, used);
            settleTemporaries(folder);
            auto found = records(folder);
            if (!found) return found;
            // Listed before the sweep: a capture kept in the overflow folder has its siblings'
            // audio here, written by its save's tries.
            std::optional<OverflowListing> overflow = listOverflow(folder);
            std::set<std::string> kept;
            std::vector<std::string> siblingPrefixes;
            for (const Record& record : *found) {
                kept.insert(record.pcm);
                siblingPrefixes.push_back(record.id.uuidString() + "-sibling");
            }
            if (overflow) {
                for (const Record& record : overflow->records) siblingPrefixes.push_back(record.id.uuidString() + "-sibling");
            }
            if (auto entries = DurableIO::contentsIfPresent(folder)) {
                for (const fs::path& entry : *entries) {
                    if (entry.extension() != ".pcm") continue;
                    const std::string name = entry.filename().native();
                    if (kept.contains(name)) continue;
                    if (writtenAtOnce(name)) continue;
                    if (std::ranges::any_of(siblingPrefixes, [&](const auto& prefix) { return name.starts_with(prefix); })) {
                        continue;
                    }
                    // A sample file whose record never came (a kill between the two) may sit in a
                    // slot: its room goes back to the reserve, not to the disk.
                    discard(folder, entry);
                }
            }
            sayOverflowLost(folder, overflow ? std::int64_t(overflow->records.size()) : 0);
            std::set<Uuid> read;
            for (const Record& record : *found) read.insert(record.id);
            if (overflow) {
                for (const Record& record : overflow->records) read.insert(record.id);
                mergeOverflow(folder, *overflow, *found);
            }
            updateLedgers();
            if (Folder& entry = spool().reserves[folder]; !entry.stagedSwept) {
                entry.stagedSwept = true;
                removeStagedClipsOfGoneCaptures(folder, read);
            }
            if (!includeCurrentRun) {
                std::set<Uuid> released;
                {
                    std::lock_guard guard(spool().lock);
                    released = spool().released;
                }
                std::erase_if(*found, [&](const Record& record) {
                    return record.run == spool().run && (!released.contains(record.id) || hasPending(record.id));
                });
            }
            return found;
        });
    });
}

std::expected<std::vector<float>, ClipFileError> CaptureSpool::samples(const Record& record, const fs::path& folder) {
    const fs::path place = placeOf(record.id, folder);
    if (auto prepared = prepare(place); !prepared) return std::unexpected(prepared.error());
    if (!isUsableSampleName(record.pcm)) return fileFailure(ClipFileError::fileReadCorruptFile);
    auto bytes = readPrivateFile(place / record.pcm, maximumSampleFileBytes);
    if (!bytes) return posixFailure(bytes.error());
    return samplesFromBytes(*bytes);
}

std::int64_t CaptureSpool::checkpoint() {
    Spool& state = spool();
    return state.queue.sync([&] {
        return charged([&] {
            retry();
            std::set<std::string> roots;
            {
                std::lock_guard guard(state.lock);
                roots = state.unavailableRoots;
            }
            for (const std::string& root : roots) (void)prepare(fs::path(root));
            std::lock_guard guard(state.lock);
            return static_cast<std::int64_t>(std::max(state.outstanding.size(), state.unavailableRoots.size()));
        });
    });
}

CaptureSpool::Status CaptureSpool::status() {
    Spool& state = spool();
    const Clock::Date now = state.clock.load(std::memory_order_acquire)->now();
    std::lock_guard guard(state.lock);
    Status status;
    status.unjournaled = static_cast<std::int64_t>(std::max(state.outstanding.size(), state.unavailableRoots.size()));
    status.pending = static_cast<std::int64_t>(state.durableDates.size());
    status.unavailableRoots = static_cast<std::int64_t>(state.unavailableRoots.size());
    status.rejected = state.rejected;
    status.dropped = state.dropped;
    status.reserveBytes = state.reserveHeld;
    status.reserveShort = state.reserveShort;
    status.reserveUnavailable = state.reserveUnavailable;
    status.reserveUnavailableReason = state.reserveUnavailableReason;
    status.lost = state.lost;
    status.lostReason = state.lostReason;
    status.candidatesWaiting = state.candidatesWaiting;
    status.overflowRefused = state.overflowRefusal.empty() ? 0 : 1;
    status.overflowRefusedReason = state.overflowRefusal;
    if (!state.durableDates.empty()) {
        const auto oldest = std::ranges::min_element(state.durableDates, {}, [](const auto& entry) { return entry.second; });
        const double age = std::chrono::duration<double>(now - oldest->second).count();
        status.oldestAgeSeconds = age > 0 ? age : 0;
    }
    return status;
}

std::expected<void, ClipFileError> CaptureSpool::prepare(const fs::path& folder) {
    auto prepared = PrivatePersistenceDirectory::prepare(folder);
    const std::string root = PrivatePersistenceDirectory::systemPath(folder).native();
    Spool& state = spool();
    {
        std::lock_guard guard(state.lock);
        if (prepared) {
            state.unavailableRoots.erase(root);
        } else {
            state.unavailableRoots.insert(root);
        }
    }
    if (!prepared) return posixFailure(prepared.error());
    return {};
}

const Uuid& CaptureSpool::runID() { return spool().run; }

void CaptureSpool::setClock(const Clock& clock) { spool().clock.store(&clock, std::memory_order_release); }

}  // namespace burlix
