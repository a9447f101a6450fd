// The listing of a spool folder (at launch and every 5 s): the records at home and in the overflow
// folder, damaged ones set aside, what a killed write left settled, and the sweep of the sample
// files nothing names, which spares what the placement (CaptureSpoolPlacement.cpp) may still be
// writing: a click's first record off the queue, the siblings' audio of a capture kept elsewhere.
#include "Burlix/clips/CaptureSpoolState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Log.h"

namespace burlix::capture_spool {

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
// aside into the "rejected" folder of `home`, the spool folder `folder` belongs to, and counted in
// `damaged` when given.
std::expected<std::vector<CaptureSpool::Record>, ClipFileError> allRecords(const fs::path& folder, const fs::path& home,
                                                                          std::int64_t* damaged = nullptr) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return std::unexpected(prepared.error());
    auto entries = listFolder(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<CaptureSpool::Record> records;
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        const auto unusable = [&](std::string_view reason) {
            if (damaged) ++*damaged;
            setAside(folder, entry, reason, home);
        };
        auto text = readPrivateFile(entry, maximumRecordFileBytes);
        if (!text) {
            unusable(text.error().code == EFBIG ? "size" : "unreadable");
            continue;
        }
        auto record = CaptureSpool::Record::decode(*text);
        if (!record) {
            unusable("undecodable");
            continue;
        }
        // A record is found, finished and superseded by its name: one whose content names
        // another capture would be replayed for ever.
        if (record->id.uuidString() != entry.stem().native()) {
            unusable("identifier");
            continue;
        }
        if (const std::string reason = unusableBecause(folder, *record); !reason.empty()) {
            unusable(reason);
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

// The overflow folder of `folder` in a listing, with its records (damaged ones set aside home).
struct OverflowListing {
    fs::path place;
    std::vector<CaptureSpool::Record> records;
    std::int64_t damaged = 0;  // records found damaged there, set aside
};

// Lists the overflow folder of `folder` when there is one, after settling what a kill left in it.
// On `queue`.
std::optional<OverflowListing> listOverflow(const fs::path& folder) {
    noteRefusal(folder);
    const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder);
    if (!place) return std::nullopt;
    settleTemporaries(*place);
    std::int64_t damaged = 0;
    auto kept = allRecords(*place, folder, &damaged);
    if (!kept) return std::nullopt;
    return OverflowListing{*place, std::move(*kept), damaged};
}

// Brings the overflow folder's records into a listing of `folder`: each is written home when the
// spool folder's disk has room for it beyond what the clips of the captures listed need (then
// removed from the overflow folder), this run's too (a
// power loss takes the runtime folder), unless a click's first write of it may still be under
// way; else it stays there. Every record kept there replaces the spool folder's record of the
// same capture in `found` (it is the newer). Then drops what the records together supersede, and
// deletes the overflow folder's sample files that no record names. On `queue`.
void mergeOverflow(const fs::path& folder, OverflowListing& overflow, std::vector<CaptureSpool::Record>& found) {
    const fs::path& place = overflow.place;
    Spool& state = spool();
    std::set<std::string> named;
    // The clips of the captures listed are saved from wherever their files are, and each clip
    // frees its capture's files once it is written: the disk's room goes to those clips first.
    // Copies brought home meanwhile would take it (after a kill on a small disk kept full, the
    // runtime folder's captures filled the freed disk and no clip could be written).
    const std::uint64_t clipsNeed = (found.size() + overflow.records.size()) * std::uint64_t(clipRoomPerCapture);
    for (CaptureSpool::Record& record : overflow.records) {
        {
            std::lock_guard guard(state.lock);
            state.durableDates[record.id] = record.createdAt;
        }
        const bool home = !writtenAtOnce(record.id.uuidString()) && bringHome(record, place, folder, clipsNeed);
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
// empty files naming what is gone. Those of captures this run knows, and those a save of this run
// may be writing, stay. Once a run, at the first listing. On `queue`.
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
            // Not one a save of this run is writing; a staged clip of a killed run is removed
            // however recent (a kill and a restart within moments).
            if (AudioHash::removeUnlessBeingWritten(entry)) ++removed;
        }
    }
    if (removed > 0) Log::line("capture-spool-staged-removed", {{"count", removed}, {"folder", folder.native()}});
}

// The body of `CaptureSpool::recoveryRecords`: the pending work first, then the folder's reserve and
// ledger, what a kill left, the records at home and in the overflow folder, and the sweep of the
// sample files none of them names. On `queue`.
std::expected<std::vector<CaptureSpool::Record>, ClipFileError> listRecoveryRecords(const fs::path& folder,
                                                                                   bool includeCurrentRun) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return std::unexpected(prepared.error());
    // Work that waits for room is written first: a record it completes is listed whole,
    // and a released capture whose work no longer waits is listed at all.
    retry();
    // The listing at launch is where a folder's reserve and ledger are first made.
    useFolder(folder);
    keepReserves();
    Folder& used = spool().reserves[folder];
    if (!used.listed) {
        used.listed = true;
        if (used.reserveBytes < CaptureSpool::reserveBytes) {
            Log::line("capture-spool-reserve-short",
                      {{"folder", folder.native()}, {"bytes", used.reserveBytes}, {"wanted", CaptureSpool::reserveBytes},
                       {"room", static_cast<std::int64_t>(DurableIO::roomOnDisk(folder).value_or(0))}});
        }
    }
    openLedger(folder, used);
    // Clicks refused meanwhile are counted before the listing's long part.
    updateLedgers();
    settleTemporaries(folder);
    auto found = records(folder);
    if (!found) return found;
    // Listed before the sweep: a capture kept in the overflow folder has its siblings'
    // audio here, written by its save's tries.
    std::optional<OverflowListing> overflow = listOverflow(folder);
    std::set<std::string> kept;
    std::vector<std::string> siblingPrefixes;
    for (const CaptureSpool::Record& record : *found) {
        kept.insert(record.pcm);
        siblingPrefixes.push_back(record.id.uuidString() + "-sibling");
    }
    if (overflow) {
        for (const CaptureSpool::Record& record : overflow->records) siblingPrefixes.push_back(record.id.uuidString() + "-sibling");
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
    sayOverflowLost(folder, overflow ? std::int64_t(overflow->records.size()) : 0, overflow ? overflow->damaged : 0);
    std::set<Uuid> read;
    for (const CaptureSpool::Record& record : *found) read.insert(record.id);
    if (overflow) {
        for (const CaptureSpool::Record& record : overflow->records) read.insert(record.id);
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
        std::erase_if(*found, [&](const CaptureSpool::Record& record) {
            return record.run == spool().run && (!released.contains(record.id) || hasPending(record.id));
        });
    }
    return found;
}

}  // namespace burlix::capture_spool
