// Where a capture's files go: the disk's own room; a slot of the folder's reserve when the disk
// refuses a write for want of room (a candidate only while the reserve holds more than its mark);
// the overflow folder in the runtime folder when no slot takes it, under its cap; else memory, as
// work pending on the queue. Also the reserve kept for that (grown only from room beyond what the
// waiting captures need) and the way home from the overflow folder, into the disk's own room. The
// listing's sweep (CaptureSpoolListing.cpp) spares what these writes may still be placing.
#include "Burlix/clips/CaptureSpoolState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/persistence/DurableIO.h"
#include "Platform/Log.h"

namespace burlix::capture_spool {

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

// The records in `folder`: the files named "<ID>.json".
std::uint64_t recordsIn(const fs::path& folder) {
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return 0;
    return std::uint64_t(std::ranges::count_if(*entries, [](const fs::path& entry) {
        return entry.extension() == ".json" && Uuid::parse(entry.stem().native()).has_value();
    }));
}

// The room on the disk of the spool folder `folder` that the captures waiting need before the
// reserve may have any: the files of those kept in its overflow folder (a capture of this run or
// of an earlier one, which a listing may not have seen yet) and a sample slot for each capture of
// `folder` whose work waits in memory with nothing on disk, to come home; with `clips`, also the
// clip of every capture whose record is in the folder, in its overflow folder or in memory (a
// clip is written from wherever its capture is, and frees the capture's files only once written).
// On `queue`.
std::uint64_t waitingBytes(const fs::path& folder, bool clips) {
    const std::uint64_t clip = clips ? std::uint64_t(clipRoomPerCapture) : 0;
    Spool& state = spool();
    std::uint64_t bytes = 0;
    {
        std::lock_guard guard(state.lock);
        for (const auto& [id, failure] : state.failures) {
            if (failure.first == folder && !state.durableDates.contains(id)) bytes += CaptureSpoolReserve::slotBytes + clip;
        }
    }
    if (clips) bytes += recordsIn(folder) * clip;
    const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder);
    if (!place) return bytes;
    bytes += std::uint64_t(CaptureSpoolOverflow::heldBytes(*place));
    return clips ? bytes + recordsIn(*place) * clip : bytes;
}

// Whether saves wait for room (`CaptureSpoolReserve::noteSavesHeldForRoom`) on the disk of `folder`.
bool savesWaitForRoom(const fs::path& folder) {
    const CaptureSpoolReserve::SavesHeld saves = CaptureSpoolReserve::savesHeldForRoom();
    if (saves.held <= 0) return false;
    struct stat home {};
    struct stat there {};
    return ::stat(folder.c_str(), &home) == 0 && ::stat(saves.folder.c_str(), &there) == 0 && home.st_dev == there.st_dev;
}

// Whether the disk of `folder` lacks the room its waiting captures need (`waitingBytes`), for a
// file the spool is done with: asked only while the reserve is short of its target, the one case
// in which the file would be taken back rather than deleted. The clips of the captures on disk
// count only while saves wait for room there: on a disk another program keeps full, a file given
// to the disk for a clip no save is waiting to write would be that program's. On `queue`.
bool waitingWantRoom(const fs::path& folder) {
    if (CaptureSpoolReserve::heldBytes(folder) >= CaptureSpoolReserve::target(folder)) return false;
    const std::uint64_t need = waitingBytes(folder, savesWaitForRoom(folder));
    if (need == 0) return false;
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    return !room || *room < need;
}

// Whether the disk of `folder`, where saves wait for room, lacks the room the waiting captures
// need (`waitingBytes`); if so, gives slots of its reserve back to the disk for them, as far as
// `CaptureSpoolReserve::roomToGiveForSaves` allows.
bool giveBackForSaves(const fs::path& folder) {
    const std::uint64_t need = waitingBytes(folder, true);
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    if (!room || *room >= need) return false;
    const std::optional<std::int64_t> bytes = CaptureSpoolReserve::roomToGiveForSaves(std::int64_t(need - *room), clipRoomPerCapture);
    if (!bytes) return true;
    // The two sample slots of the least reserve stay, for the first writes of the next pops.
    const std::int64_t freed = CaptureSpoolReserve::giveBack(folder, *bytes, 2);
    if (freed == 0) return true;
    CaptureSpoolReserve::gaveForSaves();
    Log::line("capture-spool-reserve-given", {{"folder", folder.native()}, {"bytes", freed},
                                              {"held", CaptureSpoolReserve::savesHeldForRoom().held}});
    return true;
}

// Makes or grows the reserve of `folder` as far as its disk's room allows; the bytes it holds.
// The room that waiting captures need (`waitingBytes`) is theirs: the reserve grows only from the
// room beyond it, and not at all while saves wait for room on its disk; it gives slots back to
// those instead. The run's first look at the folder also sets what the reserve should hold from
// what earlier runs left, whatever the room.
std::int64_t makeReserve(const fs::path& folder) {
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    if (!CaptureSpoolReserve::unavailable(folder).empty()) return CaptureSpoolReserve::heldBytes(folder);
    if (savesWaitForRoom(folder) && giveBackForSaves(folder)) return CaptureSpoolReserve::heldBytes(folder);
    const std::int64_t allocated = CaptureSpoolReserve::heldBytes(folder);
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
    const std::uint64_t need = waitingBytes(folder, true);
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
// its reserve: a capture of the first priority always may; a candidate only where it holds slots
// already (its next versions give its earlier files back). Said once when candidates start giving
// way, again after a candidate's write found room on the disk. Any thread.
bool mayTakeSlot(const Uuid& id, const fs::path& folder) {
    Spool& state = spool();
    bool starts = false;
    {
        std::lock_guard guard(state.lock);
        if (!state.candidates.contains(id) || state.inReserve.contains(id)) return true;
        starts = state.givingWay.insert(folder).second;
    }
    if (starts) {
        Log::line("capture-spool-candidates-wait",
                  {{"folder", folder.native()}, {"reserveBytes", CaptureSpoolReserve::heldBytes(folder)}});
    }
    return false;
}

// A candidate's write found room on the disk of `folder`: the next that gives way is said again.
void noteRoomForCandidates(const Uuid& id, const fs::path& folder) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    if (!state.givingWay.empty() && state.candidates.contains(id)) state.givingWay.erase(folder);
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
    noteRoomForCandidates(id, folder);
    return {};
}

// Writes `bytes` to the new file `path` for a click's first record of `id` (`writeAtOnce`, off the
// queue): no sync, as a kill does not need one. A disk without room for it gives a slot of the
// folder's reserve instead, which becomes the file at `target`; whether it did. Any thread.
std::expected<bool, ClipFileError> writeNewAtOnce(const Uuid& id, const fs::path& folder, const fs::path& path,
                                                  std::string_view bytes, const fs::path& target,
                                                  CaptureSpoolReserve::Tail tail) {
    std::expected<void, PosixError> written;
    {
        UniqueFd fd(systemCalls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            written = std::unexpected(PosixError::last());
        } else {
            written = DurableIO::writeAll(bytes, fd.get());
            if (!written) deleteIgnoringErrors(path);
        }
    }
    if (written) {
        noteRoomForCandidates(id, folder);
        return false;
    }
    // Without a sync no folder is synced either, so the slot is at `target` or the write failed.
    if (!wantsRoom(written.error()) || !mayTakeSlot(id, folder) ||
        !CaptureSpoolReserve::write(folder, bytes, target, CaptureSpoolReserve::Placement::newFile, false, tail)) {
        return posixFailure(written.error());
    }
    noteSpent(id, folder);
    return true;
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

// Says once per reason and run that the runtime folder is not trusted with the captures of the
// spool folder `folder`, and keeps the reason for `status`. Any thread.
void noteRefusal(const fs::path& folder) {
    const std::string refusal = CaptureSpoolOverflow::refusal(folder);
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
                const std::vector<Uuid>& supersedes, const fs::path& folder, Result failure, bool atOnce) {
    const std::optional<fs::path> place = CaptureSpoolOverflow::folderFor(folder);
    if (!place) {
        noteRefusal(folder);
        return failure;
    }
    // A candidate leaves the overflow folder's last half to other captures: its claim must fit
    // with that half still free, of the cap or of a runtime folder smaller than the cap.
    const auto claim = CaptureSpoolOverflow::claim(*place, overflowBytes(samples.size(), payload.size()),
                                                   isCandidate(id) ? CaptureSpoolOverflow::Share::firstHalf
                                                                   : CaptureSpoolOverflow::Share::whole);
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

// Room a write into a spool folder needs past its bytes: blocks for the folder's names and the
// file system's own.
constexpr std::uint64_t homeMarginBytes = 64 * 1024;

// Writes `record`, found in the overflow folder `place`, and its sample file into the spool
// folder `folder` under the same names (a replay that listed it reads its samples from either
// place), replacing the spool folder's older record of it, then removes it from `place`. Only
// into the room the disk itself has, with plain writes: a capture safe in the runtime folder
// never takes the reserve's slots, which are kept for captures with nowhere else to go, and never
// the `leaving` bytes the caller keeps for other writes. Whether it is home.
bool bringHome(const CaptureSpool::Record& record, const fs::path& place, const fs::path& folder, std::uint64_t leaving) {
    auto bytes = readPrivateFile(place / record.pcm, CaptureSpool::maximumSampleFileBytes);
    auto text = record.encode();
    if (!bytes || !text) return false;
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    if (!room || *room < bytes->size() + text->size() + homeMarginBytes + leaving) return false;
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

}  // namespace burlix::capture_spool
