#pragma once
// CaptureSaveHolds: why complete captures are waiting for their clips, for the people and tools
// that ask. A save that fails for a cause that goes away by itself (a full disk, a failing
// disk, a clips folder that is missing or is not a folder, a symbolic link where a clip folder or
// its ".metadata" belongs, which the save refuses to write through) is held by the clip pipeline
// and retried; this service names that cause, logs it once when it starts and once when it clears,
// and reports how many captures it holds in the control server's "captures" entry.
//
// A process-wide service: static operations over one state behind one lock, never held across
// disk I/O. `cause` touches the disk; everything else is immediate. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "BurlixCore/clips/ClipFileError.h"
#include "Platform/Json.h"

namespace burlix::CaptureSaveHolds {

// The causes a save waits out.
enum class Cause {
    diskFull,           // ENOSPC or EDQUOT
    ioError,            // EIO
    clipsRootMissing,   // nothing at the clips root (an unmounted disk, a deleted folder)
    clipsRootNotFolder, // something other than a folder at the clips root
    clipsFolderLink     // a symbolic link in place of the day's folder, a folder in it, or their ".metadata"
};
// "disk-full", "io-error", "clips-folder-missing", "clips-folder-not-a-folder", "clips-folder-link".
std::string_view rawValue(Cause cause);

// A cause and the folder it concerns.
struct Hold {
    Cause cause = Cause::ioError;
    std::filesystem::path folder;

    bool operator==(const Hold&) const = default;
};

// The cause that a failed write's own error names (ENOSPC or EDQUOT: a full disk; EIO: a
// failing disk); none for any other error.
std::optional<Cause> causeOf(const ClipFileError& error);

// Why a save into `clipsRoot` that failed with `error` may succeed later; none when it would
// not (its error is permanent, or nothing about the folders explains it). Looks at the root
// first, then tries a one-byte write into the root and into `spoolFolder` (a full disk refuses
// a write even where the save's own error, taken through a durable writer, only says EIO), then
// looks for a symbolic link at `dayFolder` (the capture's day folder in the root), at a folder
// in it or at one of their ".metadata" folders (the hold's folder is the link), then reads the
// error itself. Leaves nothing behind.
std::optional<Hold> cause(const ClipFileError& error, const std::filesystem::path& clipsRoot,
                          const std::filesystem::path& spoolFolder, const std::filesystem::path& dayFolder);

// Who holds captures for a cause: the clip pipeline (this run's captures), or the spool's replay
// (captures of earlier runs, and this run's that the pipeline gave up to it). Each reports its own;
// what is said and counted is both together, under the pipeline's cause while it has one.
enum class Holder { pipeline, replay };

// Records that `held` captures of `holder` now wait for `hold` (none: nothing of its waits any
// more). A cause that starts logs "[Burlix] capture-save-held cause=<cause> folder=<folder>
// held=<captures held>"; one that ends (or is replaced by another) logs "[Burlix]
// capture-save-resumed cause=<cause> folder=<folder> held=<the most captures it held at once>".
void report(std::int64_t held, std::optional<Hold> hold, Holder holder = Holder::pipeline);

// The counters now: captures held and the cause's name ("" when none).
struct Status {
    std::int64_t held = 0;
    std::string_view reason;
};
Status status();

// The control server's "captures" entry: the capture spool's counters with "held" and
// "heldReason" added.
json::Value capturesJSON();

}  // namespace burlix::CaptureSaveHolds
