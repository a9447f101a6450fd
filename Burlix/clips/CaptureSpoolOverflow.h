#pragma once
// CaptureSpoolOverflow: where the capture spool keeps a capture that its folder's disk has
// neither room nor a reserve slot for: a spool folder of the same layout in the user's runtime
// folder ($XDG_RUNTIME_DIR; a tmpfs on systemd desktops, private to the user, emptied at logout),
// "burlix/capture-spool/<16 hex digits of the spool folder's SHA-256>". A full home disk never
// touches it, so a capture kept there survives the program being killed; a power loss or a
// logout loses it. It is used only when the runtime folder is a real folder of this user's, mode
// 0700, on another device than the spool folder, and holds at most `capBytes` of files.
//
// Pure lookups and checks; any thread. The spool writes and lists the folder itself.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace burlix::CaptureSpoolOverflow {

// The most the files of one overflow folder may hold together: about 450 pops' captures, in
// memory (a tmpfs).
inline constexpr std::int64_t capBytes = 64 * 1024 * 1024;

// The overflow folder of `spoolFolder`, prepared (made private where missing) and checked, with
// room under the cap for `bytes` more; none when there is no usable runtime folder, it shares the
// spool folder's device, or the cap would be passed.
std::optional<std::filesystem::path> folderFor(const std::filesystem::path& spoolFolder, std::int64_t bytes);

// The overflow folder of `spoolFolder` when it exists already (an earlier run or this one used
// it) and passes the same checks; never made here.
std::optional<std::filesystem::path> existingFolderFor(const std::filesystem::path& spoolFolder);

// The runtime folder it is under: TestRun's unless a test sets another (empty: none). For tests,
// set before the spool's first write.
void setRuntimeFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace burlix::CaptureSpoolOverflow
