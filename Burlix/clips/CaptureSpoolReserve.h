#pragma once
// CaptureSpoolReserve: the room a capture spool folder keeps for the moment its disk has none
// left, held so that it is spent without ever being given back to the disk first.
//
// The reserve is a set of slot files in the spool folder's "reserve" folder ("slot-<UUID>"). A
// fresh slot is an empty file with `slotBytes` (a sample slot) or `recordSlotBytes` (a record
// slot) of real blocks allocated past its end (fallocate with FALLOC_FL_KEEP_SIZE). A write that the disk refuses for want of room takes a slot instead
// (`write`): its bytes go into the slot from its start, within the blocks the slot already holds,
// and the slot is then renamed to the file's name. No step needs a free block, so another process
// that takes every byte the disk frees cannot take these. A slot never shrinks: cutting a file
// would give its blocks to the disk. So a slot takes a write of n bytes only when its length is
// at most n and its allocated space at least n, as the slot is when it is opened for the write.
//
// Usable slots are given back to the disk for saves held for want of room, whose clips the
// reserve would otherwise keep from the disk (`noteSavesHeldForRoom`, `giveBack`), and for a write
// longer than a slot (a long held sound's samples): as a last resort, when no slot takes the
// bytes but free slots together hold enough, they are deleted and one slot of their room is made
// at once for the write. Only what the write
// needs is given, files no pop can use first, then the largest sample slots; record slots and the
// last eight sample slots (the first writes of the next few pops) never are. Another process
// that takes every freed byte first wins that room, and the write then fails for want of room;
// after that, no slot of the folder is given back again in this run, so that such a process
// cannot drain the reserve one retry at a time.
//
// The reserve counts (`heldBytes`) the slots that the next writes can use: files of this user
// with no other link, holding at most a sample slot's bytes, with at least a record slot's space
// and at least `spareBytes` of it past their length (a file written in free room has its own
// length's blocks only, and takes no other write). A file the
// spool is done with (a replaced sample file, a finished capture's files) goes back into the
// reserve as a slot (`takeBack`) while the reserve holds less than its target and the file is
// such a slot; otherwise it is deleted. The target is the most the reserve held in this run, or
// was made to hold, or held with the files the spool folder had at the run's first look
// (`adopt`): what a run finds there, slots or the files earlier writes put in them, is the
// reserve of earlier runs. A record file replaced by a slot is swapped with it
// (RENAME_EXCHANGE), so the replaced record becomes a slot at once. Fresh slots are made from
// free room only (`grow`).
//
// What this needs of the file system: blocks allocated past a file's end that stay allocated
// until the file is cut or deleted, and writes into them that need no further block (ext4, tmpfs,
// XFS). A copy-on-write file system (btrfs) writes new blocks for every overwrite of a file that
// has been written once: there every slot is marked, while still empty, to be overwritten in
// place, and the run's first look makes again, while the disk has room, the slots an earlier
// version made without that mark (`remakeInPlace`); those it has no room for are neither counted
// nor written into, and are made again by the first growth with room. A file written into such a
// slot is not taken back (it is deleted). On btrfs with data and metadata mixed (small disks), a
// full disk has no room for the rename that puts a slot in place: no slot is made or counted
// there ("mixed-data-and-metadata"), and the slots an earlier version made there are deleted at
// the first look. A slot that refuses a write for want of room after part of it landed is removed
// (logged once, "capture-spool-reserve-refused"), so that no later run counts it, and the writes
// of the same capture (its retries) take no other slot in this run, which they would spoil the
// same way. Each new slot is checked for the blocks it really
// holds: a file system without fallocate, or one that answers yes and reserves nothing (OpenZFS
// checks the room and holds none), makes no slot, and the first slot short of what it asked for
// ends the folder's growth for the run (`unavailable` says why, logged once as
// "capture-spool-reserve-unavailable"). No loop here ends on what the file system reports: a run
// makes at most `maximumSlotsPerRun` fresh slots beyond those its writes spent, slots whose blocks
// the file system took back are removed at the next growth, and the table of entries below is
// grown once a run (a try the disk refused for want of room does not count). Renaming a slot into a folder whose entries fill their blocks
// needs a new block for the folder itself (ext4; with 1 KiB blocks, as on a small disk, a block
// holds eleven of the spool's names). So the spool folder's table of entries is grown while the
// disk has room (at the run's first look and whenever the reserve grows) to hold far more names
// than the reserve has slots. Should a rename still fail for want of room, the bytes stay in
// their slot, and a retry that finds them there whole renames it without writing them again.
//
// Any thread: the slots in use by a write are claimed under one lock, so that the record a click
// writes on its own thread and the spool's queue never take the same slot; the known sizes of the
// reserves and their targets sit behind the same lock.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Files.h"

namespace burlix {

class CaptureSpoolReserve {
public:
    // A sample slot's space: a clicked pop's sample file (0.35 s before its trigger and 0.45 s
    // after: 35,279 samples of 32 bits, 141,116 bytes) fits, with its post-trigger samples
    // appended in place, and so does any capture of up to 0.92 s.
    static constexpr std::int64_t slotBytes = 160 * 1024;
    // A record slot's space: a capture's record file (about 1.5 KB for a pop) fits several times.
    // The reserve is made of sample slots and record slots in pairs, one of each a capture, so
    // that a record does not hold a sample slot's space; a record longer than this takes a sample
    // slot.
    static constexpr std::int64_t recordSlotBytes = 8 * 1024;
    // The most fresh slots a run makes in a folder beyond those its writes spent: a whole
    // reserve of pairs with some to spare. Whatever the file system answers (a slot whose blocks
    // it takes back, made again and again), no more are made.
    static constexpr int maximumSlotsPerRun = 2 * int((8 * 1024 * 1024) / (slotBytes + recordSlotBytes)) + 8;

    // How a slot takes the place of its file.
    enum class Placement {
        newFile,        // nothing may exist at the target (RENAME_NOREPLACE)
        replacingFile,  // the target may exist: the slot is swapped with it, and it becomes the slot
    };

    // What may follow the bytes of a write in a slot that is longer than they are.
    enum class Tail {
        none,    // nothing: only a slot no longer than the bytes takes them (a sample file)
        spaces,  // spaces up to the slot's length, which a JSON reader skips (a record file)
    };

    // Why a `write` failed. `placed`: the bytes are at the target, whole and synced; only the sync
    // of the folders after the rename failed, so a power cut may still undo the rename.
    struct Failure {
        PosixError error;
        bool placed = false;
    };

    // Whether `error` is a refusal for want of room (ENOSPC, or EDQUOT for a quota): the failures
    // a slot can answer.
    static bool wantsRoom(const PosixError& error) { return error.code == ENOSPC || error.code == EDQUOT; }

    // The space the next writes can use in the reserve of `spoolFolder`: the blocks allocated to
    // its usable slots. Read from the folder once, then kept up to date by the operations below.
    static std::int64_t heldBytes(const std::filesystem::path& spoolFolder);
    // The run's first look at `spoolFolder` (later calls do nothing): removes the single reserve
    // file "space" that earlier versions kept, makes again the slots the file system would copy on
    // write, grows the folder's table of entries where the disk has room, and raises the target to what the reserve holds
    // together with the spool folder's files that would be usable slots, at most `largestBytes`.
    // Does nothing, and is done at a later call, while the folder cannot be listed.
    static void adopt(const std::filesystem::path& spoolFolder, std::int64_t largestBytes);
    // Adds fresh slots until the reserve holds at least `wantedBytes` and has a record slot for
    // each sample slot, or the disk refuses, or a slot is found short (then no more are made in
    // this run), or the run's most is reached, and raises its target to `wantedBytes`; the bytes
    // held afterwards.
    static std::int64_t grow(const std::filesystem::path& spoolFolder, std::int64_t wantedBytes);
    // The most the reserve of `spoolFolder` held or was made to hold in this run.
    static std::int64_t target(const std::filesystem::path& spoolFolder);
    // The usable sample slots that have no record slot to pair with (a reserve that earlier
    // versions made of sample slots alone, or sample files given back).
    static std::int64_t unpairedSampleSlots(const std::filesystem::path& spoolFolder);
    // Why no slot can be made in `spoolFolder` in this run ("fallocate-unsupported",
    // "fallocate-reserves-nothing"); empty while slots can be made.
    static std::string unavailable(const std::filesystem::path& spoolFolder);
    // Writes `bytes` into a slot of `spoolFolder` and puts the slot at `target` (a file in
    // `spoolFolder`). With `durable`, the slot is synced before it is renamed, and both folders
    // after. ENOSPC when no slot takes the bytes and the last resort above finds no room; else the
    // failure of a step, after which the slot (perhaps partly written) stays a slot.
    // With `Tail::spaces` a slot longer than the bytes takes them too, filled up to its length with
    // spaces, so that slots once holding larger files still take records.
    static std::expected<void, Failure> write(const std::filesystem::path& spoolFolder, std::string_view bytes,
                                              const std::filesystem::path& target, Placement placement, bool durable,
                                              Tail tail = Tail::none);
    // Moves `file`, a file in `spoolFolder` the spool no longer needs, into the reserve as a slot
    // when it is a usable slot and the reserve holds less than its target; whether it did (if
    // not, the caller deletes it).
    static bool takeBack(const std::filesystem::path& spoolFolder, const std::filesystem::path& file);
    // Deletes slots of `spoolFolder` that together hold at least `bytes` (or all it may give),
    // for clips that wait for room on its disk: files no write can use first, then the largest
    // sample slots; never record slots nor the last `keptSlots` usable sample slots, nor a slot a
    // write is filling. The room goes back to the disk; the target stays, so that the reserve
    // comes back from the files the saves are then done with. The bytes given back.
    static std::int64_t giveBack(const std::filesystem::path& spoolFolder, std::int64_t bytes, std::int64_t keptSlots);
    // Says that `held` saves of captures wait for room on the disk of `folder` (the clips root or
    // the spool folder whose write the disk refused; 0: none waits for room now). While any do and
    // the disk lacks the room the waiting captures need, the spool's reserve on that disk does not
    // grow, and gives slots back for their clips (`giveBack`): at first one clip's room, and all
    // they need once a save went through after a give-back. A give-back after which two reports
    // still find as many saves held went to another program that takes every freed byte: no slot
    // is given back for saves again in this run (said once, "capture-spool-reserve-given-lost").
    // Immediate; any thread.
    static void noteSavesHeldForRoom(std::int64_t held, const std::filesystem::path& folder);
    // What was said last: the saves held for room (0: none) and the folder.
    struct SavesHeld {
        std::int64_t held = 0;
        std::filesystem::path folder;
    };
    static SavesHeld savesHeldForRoom();
    // Whether slots may be given back for saves held now, and how much: at most one clip's room
    // (`firstBytes`) until a save went through after a give-back. None while a give-back waits to be
    // seen followed by a save, or once one went to another program.
    static std::optional<std::int64_t> roomToGiveForSaves(std::int64_t lacking, std::int64_t firstBytes);
    // Notes that slots were given back for the saves held now.
    static void gaveForSaves();
    // Makes the file at `path` again as one whose blocks are overwritten in place (on btrfs;
    // elsewhere they are anyway): a new file beside it, marked while empty, with `allocated` bytes
    // of blocks past its end (none: 0), holding `bytes`, synced and renamed into place. Whether it
    // was; the disk's room is needed for it, and without it `path` stays as it was.
    static bool remakeInPlace(const std::filesystem::path& path, std::string_view bytes, std::int64_t allocated);

    CaptureSpoolReserve() = delete;
};

}  // namespace burlix
