#pragma once
// CaptureSpoolReserve: the room a capture spool folder keeps for the moment its disk has none
// left, held so that it is spent without ever being given back to the disk first.
//
// The reserve is a set of slot files in the spool folder's "reserve" folder ("slot-<UUID>"). A
// fresh slot is an empty file with `slotBytes` of real blocks allocated past its end (fallocate
// with FALLOC_FL_KEEP_SIZE). A write that the disk refuses for want of room takes a slot instead
// (`write`): its bytes go into the slot from its start, within the blocks the slot already holds,
// and the slot is then renamed to the file's name. No step needs a free block, so another process
// that takes every byte the disk frees cannot take these. A slot never shrinks: cutting a file
// would give its blocks to the disk. So a slot takes a write of n bytes only when its length is
// at most n and its allocated space at least n.
//
// A file the spool is done with (a replaced sample file, a finished capture's files) goes back
// into the reserve as a slot (`takeBack`) while the reserve holds less than the most it was made
// to hold in this run (its target); otherwise it is deleted. A record file replaced by a slot is
// swapped with it (RENAME_EXCHANGE), so the replaced record becomes the slot at once. Fresh slots
// are made from free room only (`grow`).
//
// What this needs of the file system: blocks allocated past a file's end that stay allocated
// until the file is cut or deleted, and writes into them that need no further block (ext4, tmpfs,
// XFS without reflinked files). A copy-on-write file system (btrfs, XFS with reflink) writes new
// blocks for every overwrite, so there a slot gives no guarantee: the write may still fail for
// want of room, and the spool's ledger counts the capture as unspooled. A file system without
// fallocate makes no slots at all.
//
// Any thread: the slots in use by a write are claimed under one lock, so that the record a click
// writes on its own thread and the spool's queue never take the same slot; the known sizes of the
// reserves and their targets sit behind the same lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "Platform/Files.h"

namespace burlix {

class CaptureSpoolReserve {
public:
    // One slot's space: a clicked pop's sample file (under 1.5 s of 32-bit samples at 44.1 kHz,
    // about 140 KB) fits, with its post-trigger samples appended in place; so does a record file.
    static constexpr std::int64_t slotBytes = 256 * 1024;

    // How a slot takes the place of its file.
    enum class Placement {
        newFile,        // nothing may exist at the target (RENAME_NOREPLACE)
        replacingFile,  // the target may exist: the slot is swapped with it, and it becomes the slot
    };

    // The space held by the reserve of `spoolFolder`: the blocks allocated to its slots. Read from
    // the folder once, then kept up to date by the operations below.
    static std::int64_t heldBytes(const std::filesystem::path& spoolFolder);
    // Adds fresh slots until the reserve holds at least `wantedBytes` or the disk refuses, and
    // raises its target to `wantedBytes`; the bytes held afterwards. Also removes the single
    // reserve file "space" that earlier versions kept.
    static std::int64_t grow(const std::filesystem::path& spoolFolder, std::int64_t wantedBytes);
    // Writes `bytes` into a slot of `spoolFolder` and puts the slot at `target` (a file in
    // `spoolFolder`). With `durable`, the slot is synced before it is renamed, and both folders
    // after. ENOSPC when no slot takes the bytes; else the failure of a step, after which the slot
    // (perhaps partly written) stays a slot.
    static std::expected<void, PosixError> write(const std::filesystem::path& spoolFolder, std::string_view bytes,
                                                 const std::filesystem::path& target, Placement placement, bool durable);
    // Moves `file`, a file in `spoolFolder` the spool no longer needs, into the reserve as a slot
    // when the reserve holds less than its target; whether it did (if not, the caller deletes it).
    static bool takeBack(const std::filesystem::path& spoolFolder, const std::filesystem::path& file);

    CaptureSpoolReserve() = delete;
};

}  // namespace burlix
