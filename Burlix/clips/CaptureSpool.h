#pragma once
// CaptureSpool: keeps every capture that the clip pipeline is still collecting or saving on disk,
// so that a crash, a forced quit or a failing disk loses no detection.
//
// Each in-flight capture owns one record file "<ID>.json" (compact JSON, which a record written
// into a reserve slot follows with spaces up to the slot's length: "id", "payload" in
// Base64, "pcm", "supersedes", "createdAt" in seconds since 2001, "run") and one sample file
// "<ID>-<UUID>.pcm" (raw little-endian 32-bit floats at 44.1 kHz, no header) in a private spool
// folder. The pipeline creates the record when a capture starts (`begin`; for a pop that clicks,
// `writeAtOnce` on the clicking thread before the click, which `begin` then replaces), grows its samples in
// place while post-trigger audio arrives (`append`), replaces it with the complete capture just
// before the clip is written (`admitted` + `finalize`) and removes it once the clip is durable
// (`finish`). Records an earlier run left behind come back through `recoveryRecords`, which
// first settles what a process killed in the middle of a write left: the durable writer's
// temporary file of a whole record becomes that record, any other temporary file is removed.
//
// A process-wide service: static operations over one shared state. All disk work runs on one
// serial queue ("capture-spool"); `lock` guards the bookkeeping only and is never held across
// disk I/O. `begin` and `append` never wait for the disk: they count the admission on the
// caller's thread and queue the work. Queued work that fails stays pending, in submission order,
// and blocks only the later operations of its own capture. New work runs as soon as its turn
// comes, ahead of the retries (a capture whose own work waits, behind it); failed work is tried
// again whenever `checkpoint` or a listing (`recoveryRecords`) runs, and when anything is
// submitted or `finalize` or `payload` runs once `retryIntervalSeconds` have passed since it was
// last tried as a whole. Failed work keeps its copy of
// the capture for the newest `maximumQueuedCaptures` captures only: an older capture's copies are
// given up (one log line "capture-spool-dropped", counted under "dropped"), what of it is on disk
// stays there, and it stays pending until its owner writes it complete again (`finalize`), so a
// disk that refuses writes for hours holds a bounded amount of audio here.
//
// A disk with no room at all must not keep captures in memory only: each spool folder holds a
// reserve (`CaptureSpoolReserve`), slot files of allocated space in its folder "reserve", at most
// `reserveBytes` together and at most half the room the disk has, and none when that would be
// under `minimumReserveBytes`; it is first made by the listing at launch, which logs
// "capture-spool-reserve-short" when it is smaller than `reserveBytes`, and grows while the
// disk's room allows (back towards the most it held in this run, too, with half the room there
// is). A file system whose slots cannot hold what they ask for gives the folder no reserve
// ("capture-spool-reserve-unavailable", counted under "reserveUnavailable"). A record or sample file the disk refuses for want of room is written into a
// slot, in blocks the slot already holds, and the slot takes its name (one log line
// "capture-spool-reserve-spent" per capture): the reserve is spent without ever being given back
// to the disk, where another process could take the room first. An append the disk refuses
// writes the whole sample file into a slot, swapped in place of the old one. Only a file longer
// than every slot has slots given back for it, as a last resort (see `CaptureSpoolReserve`).
// Files the spool is done with go back into the reserve while it is short of what it held at its
// largest in this run, counting at the first look what earlier runs left in it and in the files
// they wrote into its slots, so a capture's earlier versions keep its slots in the reserve, in
// every run. Captures waiting to come home (in the overflow folder below, or in memory) come before
// the reserve: it grows only from the room beyond what they need, and while the disk lacks that,
// the files of a capture whose record goes are deleted, their room theirs. The reserve's last slots
// go to the captures that come first (`Priority`).
//
// A capture that its folder's disk refuses for want of room and no slot takes goes, whole, to the
// folder's overflow folder in the user's runtime folder (`CaptureSpoolOverflow`: a tmpfs that a
// full home disk does not touch; one log line "capture-spool-overflowed" per capture), and its
// later writes follow it there until its record goes; every write there stays under the folder's
// cap. A listing brings the overflowed records home (this run's too) once the disk itself has room
// for them, never into the reserve, and lists those it cannot bring home from where they are, in
// place of the spool folder's older record of the same capture; it lists the overflow folder before
// it sweeps the spool folder, so the siblings' audio of such a capture stays. Damaged records there
// are set aside into the spool folder's own "rejected". What is there survives a kill, not a power
// loss nor a logout: the ledger below also counts the captures kept there ("overflowed", brought
// up to date as soon as one comes or goes), and the next start says how many of them it did not
// find ("capture-spool-lost … reason=runtime-folder-emptied"; "reason=runtime-folder-record-damaged"
// for those whose records it found damaged there) and removes the staged clips of captures it did
// not find. A runtime folder refused for its mode, owner or a link (on the way to the overflow
// folder too) is said once a run ("capture-spool-overflow-refused") and in `status()`.
//
// Captures that neither a reserve nor an overflow folder could take live in memory only, and a
// kill loses them. So that the
// next start can say so, the spool keeps a small ledger in the same folder ("reserve/unspooled",
// made again at the run's first listing while the disk has room, marked to be overwritten in
// place on btrfs, and then only overwritten in place, which needs no new room): this run's
// identifier, the number of captures whose work waits with nothing of them on disk (once a write
// of that folder has failed, work still queued and not tried yet counts too; a capture its owner
// abandoned does not), and why. A click whose first record finds no place (`writeAtOnce`) counts
// itself there at once, on its own thread, and the work its folder has queued with it: the queue
// may be seconds away from trying it (a listing, a pass of retries). A
// ledger that takes no write (a full disk and one an earlier build made on btrfs) is said once
// ("capture-spool-ledger-unwritable"); the run's ledger is then kept in the overflow folder (its
// file "unspooled", on the runtime folder's tmpfs), and the home file, said, is removed. A listing
// that finds an earlier run's ledger with captures in it, at home or in the overflow folder (one
// run's two texts counted once, the later; a text the other names as said not again), logs
// "capture-spool-lost count=<N> reason=<why> folder=<folder>" and counts them under "lost".
//
// A record file that cannot be read or decoded, that is not named after the identifier it holds,
// or that names an unusable sample file (a name
// that is not one plain "*.pcm" file name, or a file over 64 MiB), or whose payload is over
// 8 MiB, is set aside with its sample files into the folder "rejected" inside the spool folder,
// logged once and counted under "rejected" in `status()`: one damaged file never blocks the
// others.
//
// Errors are `ClipFileError`s: POSIX codes for the platform's and the durable writer's failures,
// file error 512 for a positioning or write failure on a descriptor and for a payload read
// that must wait behind a pending operation, file error 259 for an unusable sample file name.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/clips/ClipFileError.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class CaptureSpool {
public:
    // One in-flight capture as its record file holds it.
    struct Record {
        Uuid id;                       // the capture's spool identifier
        std::string payload;           // opaque bytes: the pipeline's capture archive
        std::string pcm;               // name of the sample file in the same folder
        std::vector<Uuid> supersedes;  // records this one replaces (the calls of a merged sequence)
        Clock::Date createdAt;         // when this identifier's record was first written
        Uuid run;                      // the process that first wrote it

        // Compact JSON with exactly the six keys.
        std::expected<std::string, ClipFileError> encode() const;
        // Every key required with its type; other keys ignored; a payload over 8 MiB refused.
        static std::expected<Record, json::DecodeError> decode(std::string_view text);

        bool operator==(const Record&) const = default;
    };

    // Which captures keep the reserve's slots (and the overflow folder's last room) when the disk
    // is full. A pop that clicked is the user's; a detection that clicked nothing and is kept only
    // for study (filed under "Rejected" or "Blocked") gives way: such a capture takes no slot it
    // does not hold already, nor once the overflow folder is half full, and waits in memory
    // instead (counted under "candidatesWaiting", and in the ledger as any capture with nothing on
    // disk). Candidates can be many more than clicked pops (background noise makes them without
    // a pop), so a reserve they could share would be gone before the pops it is kept for. Said by
    // the spool from the capture's first write on (`writeAtOnce`, `begin`).
    enum class Priority {
        first,      // a clicked pop, a missed call, any capture that is not a candidate
        candidate,  // a detection that clicked nothing
    };

    // Makes a capture's payload at the moment its record is written (on the spool's queue).
    using PayloadProvider = std::function<std::expected<std::string, ClipFileError>()>;

    // Counters for the control server's "captures" entry.
    struct Status {
        std::int64_t unjournaled = 0;       // max(captures with admitted work, unavailable folders)
        std::int64_t pending = 0;           // records known to be on disk
        std::int64_t unavailableRoots = 0;  // folders whose last preparation failed
        std::int64_t rejected = 0;          // record files this process has set aside
        std::int64_t dropped = 0;           // captures whose queued copies this process gave up
        double oldestAgeSeconds = 0;        // age of the oldest record on disk; 0 when none or in the future
        std::int64_t reserveBytes = 0;      // room held in reserve by the folders in use
        std::int64_t reserveShort = 0;      // folders in use whose reserve is under `reserveBytes`
        std::int64_t reserveUnavailable = 0;      // folders in use where no slot can be made in this run
        std::string reserveUnavailableReason;     // why, for the last of them ("" when none)
        std::int64_t lost = 0;              // captures earlier runs lost with nothing on disk
        std::string lostReason;             // why the last of them were lost ("" when none)
        std::int64_t candidatesWaiting = 0; // candidates whose writes gave way and wait in memory now
        std::int64_t overflowRefused = 0;   // 1 while the runtime folder is not trusted with captures
        std::string overflowRefusedReason;  // why: "mode", "owner" or "link" ("" when it is, or there is none)

        // {"unjournaled", "pending", "unavailableRoots", "byKind": {"capture"}, "oldestAgeSeconds", "rejected",
        //  "dropped", "reserveBytes", "reserveShort", "reserveUnavailable", "reserveUnavailableReason",
        //  "lost", "lostReason", "candidatesWaiting", "overflowRefused", "overflowRefusedReason"}
        json::Value toJSON() const;
    };

    // Limits on what is read back from a spool folder.
    static constexpr std::int64_t maximumPayloadBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t maximumSampleFileBytes = 64 * 1024 * 1024;
    // The captures whose failed writes keep their copies in memory: as many as the clip pipeline
    // keeps held captures' audio for.
    static constexpr std::size_t maximumQueuedCaptures = 16;
    // How often failed work is tried again while new work comes. A write the disk refuses for
    // want of room costs the file system's search for room every time (tens of milliseconds on a
    // full btrfs) and a pop brings new work every few milliseconds: tried again at every
    // admission, sixteen refused captures made each pop cost about a second of the queue, behind
    // which new captures and the saves' looks at their captures waited.
    static constexpr double retryIntervalSeconds = 1;
    // The folder inside a spool folder that holds set-aside records and their sample files.
    static constexpr const char* rejectedFolderName = "rejected";
    // The folder inside a spool folder that holds its room reserve, and the reserve's size: 48
    // pairs of a sample slot and a record slot, room for 48 held pop captures (a pop's sample
    // file takes 141 KB and its record file about 1.5 KB, a slot each; its earlier versions come
    // back as slots). A disk with less room gets a smaller one, down to `minimumReserveBytes`:
    // two pairs, the first records of two captures.
    static constexpr const char* reserveFolderName = "reserve";
    static constexpr std::int64_t reserveBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t minimumReserveBytes = 2 * (160 + 8) * 1024;
    // The ledger's file in the reserve folder, and its fixed size.
    static constexpr const char* ledgerFileName = "unspooled";
    static constexpr std::size_t ledgerBytes = 256;

    // The spool folder of a clips root: "Burlix/CaptureStaging" in the Application Support folder
    // for the default clips root (`CaptureLayout::defaultClipsRoot()`), else the root plus
    // ".capture-staging". Pure.
    static std::filesystem::path folder(const std::filesystem::path& clipsRoot);

    // Admits `id`, then on the queue: prepares the folder, calls `payload` and writes the record
    // with a new sample file holding `samples`. Returns at once; failures stay pending.
    static void begin(const Uuid& id, PayloadProvider payload, std::span<const float> samples,
                      std::vector<Uuid> supersedes, const std::filesystem::path& folder,
                      Priority priority = Priority::first);
    // Writes the first record of the new capture `id` now, on the caller's thread, bypassing the
    // queue: a sample file with `samples`, then the record (written beside it and renamed into
    // place, so it is whole or absent), with plain writes and no sync. What reaches the kernel
    // this way survives the process being killed; the capture's next write on the queue
    // (`begin`, `finalize`) replaces it and syncs. Until then the listing's sweep leaves its
    // sample file alone. Fails, leaving nothing, when the folder cannot be prepared or a write
    // fails.
    static std::expected<void, ClipFileError> writeAtOnce(const Uuid& id, std::string_view payload,
                                                          std::span<const float> samples,
                                                          const std::filesystem::path& folder,
                                                          Priority priority = Priority::first);
    // Admits `id`, then on the queue: removes its record and sample files, as `finish` does, for
    // a capture that will never be saved. Returns at once; a failure stays pending.
    static void abandon(const Uuid& id, const std::filesystem::path& folder);
    // Admits `id`, then on the queue: writes `samples` into the record's sample file at sample
    // index `offset` (a gap reads back as zeros), in place, and syncs it. The record file is not
    // rewritten. Returns at once; failures stay pending.
    static void append(const Uuid& id, std::span<const float> samples, std::int64_t offset,
                       const std::filesystem::path& folder);
    // Counts one more operation of `id` as admitted. Callers of `finalize` call it first.
    static void admitted(const Uuid& id);

    // Replaces the record with the complete capture, now. The capture's own earlier operations
    // that are still pending are withdrawn (the complete capture holds everything they would
    // have written) and their counts settled, so a save never waits behind one that may never
    // succeed. A failure stays pending as a replace, retried later. Blocks on the queue.
    static std::expected<void, ClipFileError> finalize(const Uuid& id, std::string payload, std::span<const float> samples,
                                                       std::vector<Uuid> supersedes, const std::filesystem::path& folder);
    // Removes each superseded record in order (the first failure fails the call and keeps the
    // rest, the capture's own record included), then the record of `id`, with its sample and
    // "<ID>-sibling*" files. A missing record counts as removed. Blocks on the queue.
    static std::expected<void, ClipFileError> finish(const Uuid& id, const std::vector<Uuid>& supersedes,
                                                     const std::filesystem::path& folder);
    // Sets the record of `id` aside into the "rejected" folder with its sample files, as a
    // listing does with a damaged record: for a record that can never be replayed (`reason`
    // names why in the one log line). Counted under "rejected". Blocks on the queue.
    static void reject(const Uuid& id, const std::filesystem::path& folder, std::string_view reason);
    // The record on disk; file error 512 while an operation of `id` is pending (so a record it
    // returns holds everything admitted for `id`). Blocks on the queue.
    static std::expected<Record, ClipFileError> storedRecord(const Uuid& id, const std::filesystem::path& folder);
    // The payload of that record.
    static std::expected<std::string, ClipFileError> payload(const Uuid& id, const std::filesystem::path& folder);
    // Hands the record of `id`, a capture of this process whose owner gave up saving it (a save
    // that failed for no cause it waits out), to the replays: `recoveryRecords` lists it as if an
    // earlier run had left it, so the running program's replays retry it. Immediate; any thread.
    static void release(const Uuid& id);
    // The records to replay: those no other record supersedes, in name order, leaving out this
    // process's own unless `includeCurrentRun` (its released ones are listed once no work of
    // theirs is pending). First runs the pending work (a disk that has room again takes it), then
    // makes the folder's reserve and ledger, then turns each ".journal-*" temporary file that
    // holds a whole record whose sample file is there into that record and removes the other
    // ones (each logged once; those a write of this process still owns or has open are left
    // alone), then deletes every "*.pcm" file that belongs to
    // none of them (orphans of interrupted writes, superseded records' samples, siblings of gone
    // records). Fails only when the folder cannot be prepared or listed. Blocks on the queue.
    static std::expected<std::vector<Record>, ClipFileError> recoveryRecords(const std::filesystem::path& folder,
                                                                             bool includeCurrentRun);
    // The samples of a record's sample file (a trailing partial sample ignored). On the caller's
    // thread. File error 259 for an unusable name, EFBIG for a file over 64 MiB (before reading).
    static std::expected<std::vector<float>, ClipFileError> samples(const Record& record,
                                                                    const std::filesystem::path& folder);

    // Runs pending work and prepares the unavailable folders again; the number of captures (or
    // folders, whichever is larger) still not durable. 0: everything admitted is on disk. Blocks.
    static std::int64_t checkpoint();
    // The counters now. Immediate.
    static Status status();

    // Makes `folder` a private folder (0700, owned by the user, no symbolic links) and keeps
    // `unavailableRoots` up to date with the result. Any thread; used by the sibling recorder.
    static std::expected<void, ClipFileError> prepare(const std::filesystem::path& folder);
    // This process's run identifier, drawn on first use.
    static const Uuid& runID();

    // The clock for "createdAt" and ages; the system clock unless a test sets another (which
    // must outlive its use). Any thread: work already queued may still read the clock it replaces.
    static void setClock(const Clock& clock);

    CaptureSpool() = delete;
};

}  // namespace burlix
