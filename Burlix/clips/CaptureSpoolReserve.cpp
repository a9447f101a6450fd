#include "Burlix/clips/CaptureSpoolReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/persistence/DurableIO.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

constexpr const char* slotPrefix = "slot-";
// The one reserve file of earlier versions, which could only be given back whole.
constexpr const char* formerReserveName = "space";
// Folders whose reserves are remembered: the program writes to one or two.
constexpr std::size_t maximumFolders = 64;
// The size the spool folder's own table of entries is grown to while the disk has room: a
// folder whose entries fill their blocks needs a new block to take one more name, and a slot
// renamed into it on a full disk would fail for want of it. 16 KiB holds about 180 names of the
// spool's longest kind ("<UUID>-<UUID>.pcm") with 1 KiB blocks, far more than a reserve's slots.
constexpr std::int64_t folderTableBytes = 16 * 1024;
// Names made only to grow that table, and removed at once: the folder's blocks stay on ext4.
constexpr const char* entryRoomPrefix = ".entry-room-";
// The temporary name of a file made again to be overwritten in place, until it is renamed into
// place: never listed as a slot while it is being made.
constexpr const char* remadePrefix = ".remade-";
// Names made with them and kept for good, one in every few, as empty folders (no listing of the
// spool's files sees them): XFS keeps a small folder's names in its inode and gives the folder's
// blocks back when the names fit there again, and a rename into such a folder on a full disk then
// needs a block it cannot have. A name kept in each block holds the blocks. Made once in a
// folder's life: a folder that has them makes no more.
constexpr const char* entryKeptPrefix = ".entry-kept-";
constexpr std::size_t keptEvery = 16;
// The allocation unit a fresh slot made for a last-resort write is rounded to.
constexpr std::int64_t blockBytes = 4096;
// The most slots one run makes in a folder: a whole reserve of pairs with some to spare, and as
// many again for the reserve's regrowth once its slots were spent and their files done with.
// Whatever the file system answers (a slot whose blocks it takes back, made again and again),
// a run never makes more.
constexpr int maximumSlotsPerRun = CaptureSpoolReserve::maximumSlotsPerRun;
static_assert(maximumSlotsPerRun ==
              2 * int(CaptureSpool::reserveBytes / (CaptureSpoolReserve::slotBytes + CaptureSpoolReserve::recordSlotBytes)) + 8);
// The sample slots a last-resort join never gives away: the first writes of the next few pops
// (a clicked pop spends one or two sample slots before its earlier versions come back).
constexpr std::int64_t keptSampleSlots = 8;

struct Reserve {
    std::optional<std::int64_t> held;  // the usable slots' allocated bytes; none until counted
    std::uint64_t changes = 0;         // bumped whenever `held` is forgotten, so a count taken meanwhile is not kept
    std::int64_t target = 0;           // the most the reserve held or was made to hold in this run
    std::int64_t sampleSlots = 0;      // usable sample slots and record slots, counted with `held`
    std::int64_t recordSlots = 0;
    bool adopted = false;              // whether the run's first look at the folder is done
    bool joinLost = false;             // whether slots given back for a long write went to someone else
    bool fileSystemChecked = false;    // whether the folder's file system was looked at in this run
    bool entriesGrown = false;         // whether the folder's table of entries was grown in this run
    int unspent = 0;                   // fresh slots made in this run that no write spent since, at most `maximumSlotsPerRun`
    std::set<fs::path> refused;        // slots that refused a write for want of room after taking some of it
    std::set<std::string> spoilers;    // the writers (`writerOf`) whose bytes a slot refused that way
    std::set<fs::path> copied;         // slots the file system copies on write, until they are made again
    bool copiedLooked = false;         // whether the run looked for slots copied on write in the folder
    std::string unavailable;           // why no slot can be made in this folder in this run; empty: they can
};

// Saves that wait for room on a disk, and the slots given back for them.
struct HeldSaves {
    std::int64_t held = 0;       // saves held for want of room now
    fs::path folder;             // the folder whose disk refused them
    std::uint64_t reports = 0;   // the reports of saves held for room in this run
    // The give-back that waits to be seen followed by a save: the saves held then, and the
    // reports made by then.
    std::optional<std::pair<std::int64_t, std::uint64_t>> given;
    bool progressed = false;     // a save followed a give-back: the next give all the clips need
    bool lost = false;           // a give-back went to another program: none again in this run
};

struct State {
    std::mutex lock;
    std::map<fs::path, Reserve> reserves;  // guarded by lock
    std::set<fs::path> claimed;            // guarded by lock: slots a write is filling now
    HeldSaves saves;                       // guarded by lock
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

fs::path reserveFolder(const fs::path& spoolFolder) { return spoolFolder / CaptureSpool::reserveFolderName; }

// The space allocated to a file: what a write into it may fill without a new block.
std::int64_t allocatedBytes(const struct stat& status) { return std::int64_t(status.st_blocks) * 512; }

// The space past its length a slot needs to count: more than a file written in free room has.
constexpr std::int64_t spareBytes = 4096;

// A file a slot write may change: a plain file of this user that no other name leads to (a
// backup's hard link would otherwise see its copy rewritten).
bool isWritable(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// A slot the next writes can use: one that takes any write from its own length up to a whole
// slot. A file whose blocks are about its own length (written in free room), or one longer than
// a slot, takes only writes of about its length and is not counted.
bool isUsable(const struct stat& status) {
    const std::int64_t allocated = allocatedBytes(status);
    return isWritable(status) && status.st_size <= CaptureSpoolReserve::slotBytes &&
           allocated >= CaptureSpoolReserve::recordSlotBytes && allocated - status.st_size >= spareBytes;
}

// Whether a usable slot is a sample slot (else a record slot).
bool isSampleSlot(std::int64_t allocated) { return allocated >= CaptureSpoolReserve::slotBytes; }

struct Slot {
    fs::path path;
    std::int64_t length = 0;
    std::int64_t allocated = 0;
    bool usable = false;
};

// The slots of the reserve as they are on disk; none when the folder cannot be listed. Those the
// run set aside (`refused`, `copied`) only with `all`.
std::vector<Slot> listSlots(const fs::path& spoolFolder, bool all = false) {
    std::vector<Slot> slots;
    auto entries = DurableIO::contentsIfPresent(reserveFolder(spoolFolder));
    if (!entries) return slots;
    for (const fs::path& entry : *entries) {
        if (!entry.filename().native().starts_with(slotPrefix)) continue;
        struct stat status {};
        if (systemCalls().lstat(entry.c_str(), &status) != 0 || !isWritable(status)) continue;
        slots.push_back({entry, std::int64_t(status.st_size), allocatedBytes(status), isUsable(status)});
    }
    // A slot that refused a write for want of room after taking part of it holds bytes no write
    // asked for, in blocks the file system may not let it overwrite, and one the file system
    // copies on write takes no write on a full disk: neither takes writes nor is counted.
    if (all) return slots;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    const auto found = shared.reserves.find(spoolFolder);
    if (found == shared.reserves.end() || (found->second.refused.empty() && found->second.copied.empty())) return slots;
    std::erase_if(slots, [&](const Slot& slot) {
        return found->second.refused.contains(slot.path) || found->second.copied.contains(slot.path);
    });
    return slots;
}

struct Counts {
    std::int64_t held = 0;
    std::int64_t sampleSlots = 0;
    std::int64_t recordSlots = 0;
};

Counts countUsable(const std::vector<Slot>& slots) {
    Counts counts;
    for (const Slot& slot : slots) {
        if (!slot.usable) continue;
        counts.held += slot.allocated;
        ++(isSampleSlot(slot.allocated) ? counts.sampleSlots : counts.recordSlots);
    }
    return counts;
}

Reserve& reserveOf(State& shared, const fs::path& spoolFolder) {
    if (shared.reserves.size() >= maximumFolders && !shared.reserves.contains(spoolFolder)) shared.reserves.clear();
    return shared.reserves[spoolFolder];
}

// Counts the reserve again from the disk at its next use.
void forgetHeld(const fs::path& spoolFolder) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    Reserve& reserve = reserveOf(shared, spoolFolder);
    reserve.held.reset();
    ++reserve.changes;
}

fs::path newSlotName(const fs::path& spoolFolder) {
    return reserveFolder(spoolFolder) / (std::string(slotPrefix) + Uuid::random().uuidString());
}

bool makeReserveFolder(const fs::path& spoolFolder) {
    return ::mkdir(reserveFolder(spoolFolder).c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes all of `bytes` at the start of the file open at `fd` (opened without truncating or
// appending: its offset is 0), in place. `landed` tells, after a failure, whether some of them
// reached the file.
std::expected<void, PosixError> writeInPlace(int fd, std::string_view bytes, bool& landed) {
    const SystemCalls& calls = systemCalls();
    std::size_t done = 0;
    landed = false;
    while (done < bytes.size()) {
        const ssize_t wrote = calls.write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(PosixError::last());
        if (wrote == 0) return std::unexpected(PosixError{EIO});
        done += static_cast<std::size_t>(wrote);
        landed = true;
    }
    return {};
}

// Whether the file open at `fd`, `length` bytes long, holds exactly `bytes`: what a write into
// its slot left there before its rename failed.
bool holdsExactly(int fd, std::int64_t length, std::string_view bytes) {
    if (length != static_cast<std::int64_t>(bytes.size())) return false;
    std::string contents(bytes.size(), '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::pread(fd, contents.data() + filled, contents.size() - filled, off_t(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return contents == bytes;
}

bool claim(const fs::path& slot) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    return shared.claimed.insert(slot).second;
}

void unclaim(const fs::path& slot) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    shared.claimed.erase(slot);
}

// Whether a slot of `length` bytes with `allocated` bytes of space takes a write of `bytes`.
bool takes(std::int64_t length, std::int64_t allocated, std::int64_t bytes, CaptureSpoolReserve::Tail tail) {
    if (allocated < bytes) return false;
    return length <= bytes || tail == CaptureSpoolReserve::Tail::spaces;
}

// The slots that seem to take `bytes` bytes, the one with the least space first and, among
// equals, the longest no longer than the bytes (so short writes keep the emptier slots), then
// the shortest of those a padded write would lengthen.
std::vector<Slot> candidatesFor(const fs::path& spoolFolder, std::int64_t bytes, CaptureSpoolReserve::Tail tail) {
    std::vector<Slot> slots = listSlots(spoolFolder);
    std::erase_if(slots, [&](const Slot& slot) { return !takes(slot.length, slot.allocated, bytes, tail); });
    const auto key = [&](const Slot& slot) {
        const bool longer = slot.length > bytes;
        return std::tuple(slot.allocated, longer, longer ? slot.length : -slot.length);
    };
    std::ranges::sort(slots, [&](const Slot& a, const Slot& b) { return key(a) < key(b); });
    return slots;
}

// Free slots to give up for `bytes`, claimed: files that take no write of the next pops first (a
// long capture's earlier sample file, swapped out of its place by the write before), then sample
// slots, the largest first; record slots and the last `keptSlots` usable sample slots are never
// given, nor slots another write is filling now (those are that write's, not the next pops'). What
// they hold together may fall short of `bytes`.
struct GivenSlots {
    std::vector<fs::path> paths;
    std::int64_t bytes = 0;
};
GivenSlots claimSlotsToGive(const fs::path& spoolFolder, std::int64_t bytes, std::int64_t keptSlots) {
    std::vector<Slot> slots = listSlots(spoolFolder);
    std::erase_if(slots, [](const Slot& slot) { return slot.usable && !isSampleSlot(slot.allocated); });
    std::ranges::sort(slots, [](const Slot& a, const Slot& b) {
        if (a.usable != b.usable) return !a.usable;
        return a.allocated > b.allocated;
    });
    GivenSlots given;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    std::int64_t usableLeft = std::ranges::count_if(
        slots, [&](const Slot& slot) { return slot.usable && !shared.claimed.contains(slot.path); });
    for (const Slot& slot : slots) {
        if (given.bytes >= bytes) break;
        if (slot.usable && usableLeft <= keptSlots) break;
        if (!shared.claimed.insert(slot.path).second) continue;
        given.paths.push_back(slot.path);
        given.bytes += slot.allocated;
        if (slot.usable) --usableLeft;
    }
    return given;
}

// The last resort for a write that no slot takes: deletes free slots that together hold at
// least `bytes` (as `claimSlotsToGive` chooses them, the last `keptSampleSlots` kept), and makes
// at once, in their room, one fresh slot holding all of it. So a capture that grows past slot
// after slot spends about its own length of the reserve, and the next pops still find theirs. The
// new slot, claimed; none when the slots are too few or the disk gave their room to someone else
// first.
std::optional<fs::path> joinSlots(const fs::path& spoolFolder, std::int64_t bytes) {
    if (bytes <= CaptureSpoolReserve::slotBytes) return std::nullopt;
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        if (reserveOf(shared, spoolFolder).joinLost) return std::nullopt;
    }
    const GivenSlots chosen = claimSlotsToGive(spoolFolder, bytes, keptSampleSlots);
    if (chosen.bytes < bytes) {
        for (const fs::path& path : chosen.paths) unclaim(path);
        return std::nullopt;
    }
    const std::vector<fs::path>& given = chosen.paths;
    const std::int64_t freed = chosen.bytes;
    const fs::path fresh = newSlotName(spoolFolder);
    (void)claim(fresh);
    const SystemCalls& calls = systemCalls();
    for (const fs::path& path : given) {
        (void)calls.unlink(path.c_str());
        unclaim(path);
    }
    forgetHeld(spoolFolder);
    const UniqueFd fd(calls.open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Overwritten in place on btrfs, as every slot: a long capture's appends rewrite it.
    if (fd) (void)overwriteInPlace(fd.get());
    const std::int64_t least = (bytes + blockBytes - 1) / blockBytes * blockBytes;
    // All the room given back if it can be had, else what the write needs; checked, as a slot is.
    struct stat status {};
    if (fd &&
        (calls.fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(freed)) == 0 ||
         calls.fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(least)) == 0) &&
        calls.fstat(fd.get(), &status) == 0 && allocatedBytes(status) >= bytes) {
        return fresh;
    }
    (void)calls.unlink(fresh.c_str());
    unclaim(fresh);
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        reserveOf(shared, spoolFolder).joinLost = true;
    }
    Log::line("capture-spool-reserve-join-lost", {{"folder", spoolFolder.native()}, {"bytes", bytes}, {"given", freed}});
    return std::nullopt;
}

// How one slot took (or did not take) a write.
enum class Attempt { placed, skipped, failed };

// Who a write into `target` is for: the capture whose identifier begins the file's name ("<ID>.json",
// "<ID>-<UUID>.pcm"), so that its retries, under new sample file names, are known as the same
// writer; else the file's name.
std::string writerOf(const fs::path& target) {
    const std::string name = target.filename().native();
    if (name.size() >= 36 && Uuid::parse(std::string_view(name).substr(0, 36))) return name.substr(0, 36);
    return name;
}

// Removes `slot`, which refused a write for the writer of `target` for want of room after some of
// it landed: it holds bytes no write asked for, in blocks the file system would not let it
// overwrite, and a later run would count it as whole. That writer's later writes (its retries,
// every second) take no other slot in this run: each would spoil one more the same way. Said
// once per slot.
void setAside(const fs::path& spoolFolder, const fs::path& slot, std::int64_t length, const fs::path& target) {
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        reserve.spoilers.insert(writerOf(target));
        if (!reserve.refused.insert(slot).second) return;
    }
    (void)systemCalls().unlink(slot.c_str());
    forgetHeld(spoolFolder);
    Log::line("capture-spool-reserve-refused",
              {{"folder", spoolFolder.native()}, {"slot", slot.filename().native()}, {"bytes", length}});
}

// Writes `bytes` into the claimed `slot` and puts it at `target`. A slot that is gone, or that no
// longer takes the bytes as it is now (another write swapped a longer file to its name since it
// was listed, or something linked it), is skipped.
Attempt writeInto(const fs::path& spoolFolder, const fs::path& slot, std::string_view bytes, const fs::path& target,
                  CaptureSpoolReserve::Placement placement, bool durable, CaptureSpoolReserve::Tail tail,
                  std::optional<CaptureSpoolReserve::Failure>& failure) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    {
        const UniqueFd fd(systemCalls().open(slot.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd) {
            if (errno == ENOENT || errno == ELOOP) return Attempt::skipped;
            failure = CaptureSpoolReserve::Failure{PosixError::last()};
            return Attempt::failed;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            failure = CaptureSpoolReserve::Failure{PosixError::last()};
            return Attempt::failed;
        }
        if (!isWritable(status) || !takes(std::int64_t(status.st_size), allocatedBytes(status), length, tail)) {
            return Attempt::skipped;
        }
        // A record in a longer slot covers the slot's old bytes with spaces, within its blocks.
        std::string padded;
        if (std::int64_t(status.st_size) > length) {
            padded.reserve(static_cast<std::size_t>(status.st_size));
            padded.append(bytes).append(static_cast<std::size_t>(status.st_size - length), ' ');
            bytes = padded;
        }
        // Bytes that a failed rename left in this slot are not written again.
        // A slot whose blocks the file system took back after all (XFS trims blocks past a file's
        // end when it runs short) refuses for want of room before a byte lands: the next slot may
        // still take the bytes. One that refuses after some landed (a short write, or a sync that
        // finds no room for them) is spoilt: it is set aside for the run, and the bytes go to no
        // other slot, which they would spoil the same way.
        if (!holdsExactly(fd.get(), std::int64_t(status.st_size), bytes)) {
            bool landed = false;
            if (auto written = writeInPlace(fd.get(), bytes, landed); !written) {
                failure = CaptureSpoolReserve::Failure{written.error()};
                if (!CaptureSpoolReserve::wantsRoom(written.error())) return Attempt::failed;
                if (!landed) return Attempt::skipped;
                setAside(spoolFolder, slot, std::int64_t(status.st_size), target);
                return Attempt::failed;
            }
        }
        if (durable) {
            if (auto synced = DurableIO::sync(fd.get()); !synced) {
                failure = CaptureSpoolReserve::Failure{synced.error()};
                if (CaptureSpoolReserve::wantsRoom(synced.error())) {
                    setAside(spoolFolder, slot, std::int64_t(status.st_size), target);
                }
                return Attempt::failed;
            }
        }
    }
    // A record replaced here is swapped into the slot's place, and so becomes a slot itself.
    std::expected<void, PosixError> placed = std::unexpected(PosixError{ENOENT});
    if (placement == CaptureSpoolReserve::Placement::replacingFile) placed = exchangePaths(slot, target);
    if (!placed && placed.error().code == ENOENT) placed = moveWithoutReplacing(slot, target);
    forgetHeld(spoolFolder);
    if (!placed) {
        failure = CaptureSpoolReserve::Failure{placed.error()};
        return Attempt::failed;
    }
    if (durable) {
        if (auto synced = DurableIO::syncDirectory(target.parent_path()); !synced) {
            failure = CaptureSpoolReserve::Failure{synced.error(), true};
            return Attempt::failed;
        }
        (void)DurableIO::syncDirectory(reserveFolder(spoolFolder));
    }
    return Attempt::placed;
}

// Grows the table of entries of `spoolFolder` to `folderTableBytes` by making empty files with
// long names and removing them: on ext4 a folder keeps the blocks its entries once took. Does
// nothing once the folder is that large; stops at the first file the disk refuses. On a file
// system whose folders hold no blocks (tmpfs) the size falls back, and the files made are few.
// Whether the table is as large as it gets here: false when the disk refused a name for want of
// room (or the folder could not be looked at), so that a later look with room tries again.
bool makeRoomForEntries(const fs::path& spoolFolder) {
    const SystemCalls& calls = systemCalls();
    struct stat status {};
    if (calls.lstat(spoolFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    bool keeps = true;
    if (auto entries = DurableIO::contentsIfPresent(spoolFolder)) {
        keeps = std::ranges::none_of(*entries, [](const fs::path& entry) {
            return entry.filename().native().starts_with(entryKeptPrefix);
        });
    }
    std::vector<fs::path> made;
    constexpr std::size_t maximumFiles = 200;
    bool refused = false;
    while (status.st_size < folderTableBytes && made.size() < maximumFiles) {
        const bool kept = keeps && made.size() % keptEvery == keptEvery - 1;
        const fs::path name = spoolFolder / (std::string(kept ? entryKeptPrefix : entryRoomPrefix) +
                                             Uuid::random().uuidString() + "-" + Uuid::random().uuidString());
        if (kept) {
            if (calls.mkdir(name.c_str(), 0700) != 0) {
                refused = CaptureSpoolReserve::wantsRoom(PosixError::last());
                break;
            }
        } else {
            const UniqueFd fd(calls.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                refused = CaptureSpoolReserve::wantsRoom(PosixError::last());
                break;
            }
        }
        made.push_back(name);
        if (calls.lstat(spoolFolder.c_str(), &status) != 0) break;
    }
    for (const fs::path& name : made) {
        if (!name.filename().native().starts_with(entryKeptPrefix)) (void)calls.unlink(name.c_str());
    }
    return !refused || status.st_size >= folderTableBytes;
}

// Removes the names an interrupted `makeRoomForEntries` left.
void removeEntryRoomLeftovers(const std::vector<fs::path>& entries) {
    for (const fs::path& entry : entries) {
        if (entry.filename().native().starts_with(entryRoomPrefix)) (void)::unlink(entry.c_str());
    }
}

// The reserve's usable slots: counted from the folder once, then kept up to date by the
// operations (any that cannot keep the count forgets it, and the next use counts again).
Counts counted(const fs::path& spoolFolder) {
    State& shared = state();
    std::uint64_t changes = 0;
    {
        std::lock_guard guard(shared.lock);
        const Reserve& reserve = reserveOf(shared, spoolFolder);
        // Where no slot can be made, none that is there is of use either.
        if (!reserve.unavailable.empty()) return {};
        if (reserve.held) return {*reserve.held, reserve.sampleSlots, reserve.recordSlots};
        changes = reserve.changes;
    }
    const Counts counts = countUsable(listSlots(spoolFolder));
    std::lock_guard guard(shared.lock);
    Reserve& reserve = reserveOf(shared, spoolFolder);
    // A write that changed the reserve while it was being counted leaves the count to the next use.
    if (reserve.changes == changes) {
        reserve.held = counts.held;
        reserve.sampleSlots = counts.sampleSlots;
        reserve.recordSlots = counts.recordSlots;
    }
    reserve.target = std::max(reserve.target, counts.held);
    return counts;
}

// Notes that no slot can be made in `spoolFolder` in this run, and says why once.
void markUnavailable(const fs::path& spoolFolder, std::string_view reason, std::int64_t asked, std::int64_t got) {
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        if (!reserve.unavailable.empty()) return;
        reserve.unavailable = std::string(reason);
    }
    Log::line("capture-spool-reserve-unavailable",
              {{"folder", spoolFolder.native()}, {"reason", reason}, {"asked", asked}, {"allocated", got}});
}

// Looks once a run at the file system of `spoolFolder`: on btrfs with data and metadata mixed, a
// full disk has no room for the rename that puts a slot in its file's place, so no slot there
// can ever be used; the folder has no reserve, said as any other file system that has none.
void checkFileSystem(const fs::path& spoolFolder) {
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        if (reserve.fileSystemChecked) return;
        reserve.fileSystemChecked = true;
    }
    const UniqueFd fd(::open(spoolFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && mixesDataAndMetadata(fd.get())) {
        markUnavailable(spoolFolder, "mixed-data-and-metadata", CaptureSpoolReserve::slotBytes, 0);
        // Slots an earlier build made here can never take a file's place: their room goes back to
        // the disk. Files they became, captures' records and samples, stay.
        for (const Slot& slot : listSlots(spoolFolder, true)) {
            if (!claim(slot.path)) continue;
            (void)systemCalls().unlink(slot.path.c_str());
            unclaim(slot.path);
        }
        return;
    }
    if (fd) return;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    reserveOf(shared, spoolFolder).fileSystemChecked = false;
}

// Removes the slots that hold nothing and no blocks: made by a run on a file system whose
// fallocate reserved less than it was asked for, or whose blocks the file system took back
// (XFS trims blocks past a file's end when it runs short), they only slow every listing down.
void removeEmptySlots(const fs::path& spoolFolder) {
    auto entries = DurableIO::contentsIfPresent(reserveFolder(spoolFolder));
    if (!entries) return;
    for (const fs::path& entry : *entries) {
        // What a kill left of a file being made again (`remakeInPlace`).
        if (entry.filename().native().starts_with(remadePrefix)) (void)systemCalls().unlink(entry.c_str());
        if (!entry.filename().native().starts_with(slotPrefix)) continue;
        struct stat status {};
        if (systemCalls().lstat(entry.c_str(), &status) != 0 || !isWritable(status)) continue;
        if (status.st_size != 0 || allocatedBytes(status) >= CaptureSpoolReserve::recordSlotBytes) continue;
        // One a write is filling now is that write's.
        if (!claim(entry)) continue;
        (void)systemCalls().unlink(entry.c_str());
        unclaim(entry);
    }
}

// Grows the spool folder's table of entries once in the run (see `makeRoomForEntries`): a try
// that the disk refused for want of room (a first look on a full disk) does not count as that once.
void growEntryTable(const fs::path& spoolFolder) {
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        if (reserveOf(shared, spoolFolder).entriesGrown) return;
    }
    if (!makeRoomForEntries(spoolFolder)) return;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    reserveOf(shared, spoolFolder).entriesGrown = true;
}

// Makes again the slots of `spoolFolder` that the file system would copy on write (made by an
// earlier version, before slots were marked to be overwritten in place: on a full btrfs disk
// their blocks take no write), as empty slots of the same room. Those the disk has no room for
// now are set aside (`copied`: neither counted nor written into) and made again by a later look
// with room (`grow`); the first look finds them, a later one looks only at those set aside. A
// slot a write holds is left alone.
void remakeCopiedSlots(const fs::path& spoolFolder) {
    if (!CaptureSpoolReserve::unavailable(spoolFolder).empty()) return;
    std::set<fs::path> known;
    bool first = false;
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        first = !reserve.copiedLooked;
        reserve.copiedLooked = true;
        known = reserve.copied;
    }
    if (!first && known.empty()) return;
    int remade = 0;
    bool room = true;
    std::set<fs::path> left;
    for (const Slot& slot : listSlots(spoolFolder, true)) {
        if (!first && !known.contains(slot.path)) continue;
        if (slot.allocated < CaptureSpoolReserve::recordSlotBytes || !claim(slot.path)) continue;
        bool copied = false;
        {
            const UniqueFd fd(systemCalls().open(slot.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
            copied = fd && copiedOnWrite(fd.get());
        }
        // Once the disk refused one, the others wait for a look with room.
        room = room && (!copied || CaptureSpoolReserve::remakeInPlace(slot.path, "", slot.allocated));
        unclaim(slot.path);
        if (copied && room) ++remade;
        if (copied && !room) left.insert(slot.path);
    }
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        reserveOf(shared, spoolFolder).copied = std::move(left);
    }
    forgetHeld(spoolFolder);
    if (remade == 0) return;
    Log::line("capture-spool-reserve-remade", {{"folder", spoolFolder.native()}, {"slots", remade}});
}

}  // namespace

bool CaptureSpoolReserve::remakeInPlace(const fs::path& path, std::string_view bytes, std::int64_t allocated) {
    const SystemCalls& calls = systemCalls();
    const fs::path made = path.parent_path() / (std::string(remadePrefix) + Uuid::random().uuidString());
    bool done = false;
    {
        const UniqueFd fd(calls.open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return false;
        // Asked while the file is empty: btrfs takes the mark only then.
        (void)overwriteInPlace(fd.get());
        struct stat status {};
        bool landed = false;
        done = (allocated <= 0 || (calls.fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(allocated)) == 0 &&
                                   calls.fstat(fd.get(), &status) == 0 && allocatedBytes(status) >= allocated)) &&
               writeInPlace(fd.get(), bytes, landed) && DurableIO::sync(fd.get());
    }
    if (done && calls.rename(made.c_str(), path.c_str()) == 0) {
        (void)DurableIO::syncDirectory(path.parent_path());
        return true;
    }
    (void)calls.unlink(made.c_str());
    return false;
}

std::int64_t CaptureSpoolReserve::heldBytes(const fs::path& spoolFolder) { return counted(spoolFolder).held; }

void CaptureSpoolReserve::adopt(const fs::path& spoolFolder, std::int64_t largestBytes) {
    State& shared = state();
    {
        std::lock_guard guard(shared.lock);
        if (reserveOf(shared, spoolFolder).adopted) return;
    }
    auto entries = DurableIO::contentsIfPresent(spoolFolder);
    if (!entries) return;
    checkFileSystem(spoolFolder);
    (void)::unlink((reserveFolder(spoolFolder) / formerReserveName).c_str());
    removeEntryRoomLeftovers(*entries);
    removeEmptySlots(spoolFolder);
    remakeCopiedSlots(spoolFolder);
    growEntryTable(spoolFolder);
    // Files an earlier run wrote into slots come back to the reserve once the spool is done with
    // them: they count towards what it should hold.
    std::int64_t lent = 0;
    for (const fs::path& entry : *entries) {
        struct stat status {};
        if (::lstat(entry.c_str(), &status) == 0 && isUsable(status)) lent += allocatedBytes(status);
    }
    const std::int64_t held = heldBytes(spoolFolder);
    std::lock_guard guard(shared.lock);
    Reserve& reserve = reserveOf(shared, spoolFolder);
    reserve.adopted = true;
    reserve.target = std::max(reserve.target, std::min(largestBytes, held + lent));
}

std::int64_t CaptureSpoolReserve::target(const fs::path& spoolFolder) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    return reserveOf(shared, spoolFolder).target;
}

std::int64_t CaptureSpoolReserve::unpairedSampleSlots(const fs::path& spoolFolder) {
    const Counts counts = counted(spoolFolder);
    return std::max<std::int64_t>(0, counts.sampleSlots - counts.recordSlots);
}

std::string CaptureSpoolReserve::unavailable(const fs::path& spoolFolder) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    return reserveOf(shared, spoolFolder).unavailable;
}

std::int64_t CaptureSpoolReserve::grow(const fs::path& spoolFolder, std::int64_t wantedBytes) {
    State& shared = state();
    checkFileSystem(spoolFolder);
    {
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        reserve.target = std::max(reserve.target, wantedBytes);
        if (!reserve.unavailable.empty()) return 0;
    }
    if (!makeReserveFolder(spoolFolder)) return heldBytes(spoolFolder);
    // Slots copied on write that the first look had no room to make again: made now, with room.
    remakeCopiedSlots(spoolFolder);
    const Counts counts = counted(spoolFolder);
    std::int64_t held = counts.held;
    std::int64_t sampleSlots = counts.sampleSlots;
    std::int64_t recordSlots = counts.recordSlots;
    const SystemCalls& calls = systemCalls();
    // Slots whose blocks the file system took back are not left to the next launch.
    removeEmptySlots(spoolFolder);
    // Sample slots and record slots in pairs: the kind there are fewer of is made next, so a
    // reserve made of sample slots alone (by earlier versions) gets its record slots too.
    while (held < wantedBytes || recordSlots < sampleSlots) {
        {
            // Fresh slots that no write spent count against the run's most, however many calls
            // made them: a file system that takes a slot's blocks back is not answered with new
            // slots for ever.
            std::lock_guard guard(shared.lock);
            if (reserveOf(shared, spoolFolder).unspent >= maximumSlotsPerRun) break;
        }
        const bool sample = sampleSlots <= recordSlots;
        const std::int64_t asked = sample ? slotBytes : recordSlotBytes;
        const fs::path slot = newSlotName(spoolFolder);
        const UniqueFd fd(calls.open(slot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) break;
        // On btrfs a written block is copied on its next write, which a full disk refuses: a slot's
        // blocks are overwritten in place instead.
        (void)overwriteInPlace(fd.get());
        // Blocks past the end: the slot's length stays 0, so it takes a write of any size up to them.
        const int allocated = calls.fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(asked));
        const int allocateError = errno;
        struct stat status {};
        if (allocated != 0 || calls.fstat(fd.get(), &status) != 0) {
            (void)calls.unlink(slot.c_str());
            if (allocated != 0 && (allocateError == EOPNOTSUPP || allocateError == ENOSYS || allocateError == EINVAL)) {
                markUnavailable(spoolFolder, "fallocate-unsupported", asked, 0);
            }
            break;
        }
        // A file system that answers yes and reserves less (or nothing, for a later write to find
        // taken) makes no slot worth the name: one such slot ends the reserve's growth for the run,
        // whatever it reports for the next one.
        if (allocatedBytes(status) < asked) {
            (void)calls.unlink(slot.c_str());
            markUnavailable(spoolFolder, "fallocate-reserves-nothing", asked, allocatedBytes(status));
            break;
        }
        held += allocatedBytes(status);
        ++(sample ? sampleSlots : recordSlots);
        std::lock_guard guard(shared.lock);
        ++reserveOf(shared, spoolFolder).unspent;
    }
    growEntryTable(spoolFolder);
    // Counted again: a click's slot write may have spent a slot meanwhile.
    forgetHeld(spoolFolder);
    return heldBytes(spoolFolder);
}

std::expected<void, CaptureSpoolReserve::Failure> CaptureSpoolReserve::write(const fs::path& spoolFolder,
                                                                            std::string_view bytes,
                                                                            const fs::path& target,
                                                                            Placement placement, bool durable,
                                                                            Tail tail) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (!unavailable(spoolFolder).empty()) return std::unexpected(Failure{PosixError{ENOSPC}});
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        if (reserveOf(shared, spoolFolder).spoilers.contains(writerOf(target))) {
            return std::unexpected(Failure{PosixError{ENOSPC}});
        }
    }
    std::optional<Failure> failure;
    bool busy = false;  // a slot that takes the bytes is being filled by another write
    for (const Slot& candidate : candidatesFor(spoolFolder, length, tail)) {
        if (!claim(candidate.path)) {
            busy = true;
            continue;
        }
        const Attempt attempt = writeInto(spoolFolder, candidate.path, bytes, target, placement, durable, tail, failure);
        unclaim(candidate.path);
        if (attempt == Attempt::placed) {
            State& shared = state();
            std::lock_guard guard(shared.lock);
            int& unspent = reserveOf(shared, spoolFolder).unspent;
            unspent = std::max(0, unspent - 1);
            return {};
        }
        if (attempt == Attempt::failed) return std::unexpected(*failure);
    }
    // Slots are given back only for bytes no slot takes, not while one that does is in use.
    const std::optional<fs::path> joined = busy ? std::nullopt : joinSlots(spoolFolder, length);
    if (!joined) return std::unexpected(Failure{PosixError{ENOSPC}});
    const Attempt attempt = writeInto(spoolFolder, *joined, bytes, target, placement, durable, tail, failure);
    unclaim(*joined);
    if (attempt == Attempt::placed) return {};
    return std::unexpected(failure.value_or(Failure{PosixError{ENOSPC}}));
}

std::int64_t CaptureSpoolReserve::giveBack(const fs::path& spoolFolder, std::int64_t bytes, std::int64_t keptSlots) {
    if (bytes <= 0) return 0;
    const GivenSlots chosen = claimSlotsToGive(spoolFolder, bytes, keptSlots);
    const std::vector<fs::path>& given = chosen.paths;
    const std::int64_t freed = chosen.bytes;
    for (const fs::path& path : given) {
        (void)systemCalls().unlink(path.c_str());
        unclaim(path);
    }
    if (!given.empty()) forgetHeld(spoolFolder);
    return freed;
}

void CaptureSpoolReserve::noteSavesHeldForRoom(std::int64_t held, const fs::path& folder) {
    State& shared = state();
    bool lost = false;
    {
        std::lock_guard guard(shared.lock);
        HeldSaves& saves = shared.saves;
        if (held <= 0) {
            // The saves went through: what was given back reached them.
            if (saves.given) saves.progressed = true;
            saves.given.reset();
            saves.held = 0;
            saves.folder.clear();
            return;
        }
        ++saves.reports;
        saves.held = held;
        saves.folder = folder;
        if (saves.given) {
            if (held < saves.given->first) {
                saves.progressed = true;
                saves.given.reset();
            } else if (saves.reports >= saves.given->second + 2) {
                // Two tries since, and no save went through: the room went to someone else.
                saves.lost = true;
                saves.given.reset();
                lost = true;
            }
        }
    }
    if (lost) Log::line("capture-spool-reserve-given-lost", {{"folder", folder.native()}, {"held", held}});
}

CaptureSpoolReserve::SavesHeld CaptureSpoolReserve::savesHeldForRoom() {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    return {shared.saves.held, shared.saves.folder};
}

std::optional<std::int64_t> CaptureSpoolReserve::roomToGiveForSaves(std::int64_t lacking, std::int64_t firstBytes) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    if (shared.saves.lost || shared.saves.given || shared.saves.held <= 0) return std::nullopt;
    return shared.saves.progressed ? lacking : std::min(lacking, firstBytes);
}

void CaptureSpoolReserve::gaveForSaves() {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    shared.saves.given = std::pair(shared.saves.held, shared.saves.reports);
}

bool CaptureSpoolReserve::takeBack(const fs::path& spoolFolder, const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !isUsable(status)) return false;
    {
        // A file written into a slot an earlier version made copies on write (btrfs): it would
        // take no write on a full disk, and goes to the disk instead, from which fresh slots come.
        const UniqueFd fd(systemCalls().open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd || copiedOnWrite(fd.get())) return false;
    }
    const std::int64_t held = heldBytes(spoolFolder);
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        if (held >= reserveOf(shared, spoolFolder).target) return false;
    }
    if (!makeReserveFolder(spoolFolder) || !moveWithoutReplacing(file, newSlotName(spoolFolder))) return false;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    Reserve& reserve = reserveOf(shared, spoolFolder);
    if (reserve.held) {
        *reserve.held += allocatedBytes(status);
        ++(isSampleSlot(allocatedBytes(status)) ? reserve.sampleSlots : reserve.recordSlots);
    }
    return true;
}

}  // namespace burlix
