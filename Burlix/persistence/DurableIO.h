#pragma once
// Crash-safe whole-file operations: atomic replacement, syncs of descriptors, files and folders,
// reading, flushing a file changed in place, and listing. For paths inside the private root
// (see PrivatePersistenceDirectory) `write`, `readIfPresent`, `flush` and `contentsIfPresent`
// first prepare and check the folder; paths elsewhere pass through without folder checks.
//
// Durability on Linux: fsync is the full sync (it also flushes the drive's write cache), so a
// synced file needs nothing further; folders are synced with fsync too.
//
// Reentrant, any thread: callers serialise writers of one file. The state kept is which files
// this process made durable (by `write` or `flush`) and how they were then, so that `flush` of
// such a file, unchanged since, skips its syncs, and which temporary files its writes still own. Every system
// call goes through `systemCalls()` (Platform/Files.h), so tests can fail any step. Errors are
// POSIX codes, EIO for every failed step unless a function says otherwise; a write or sync
// refused for want of room keeps its code (ENOSPC, EDQUOT), so a full disk is named as one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files.h"

namespace burlix::DurableIO {

// Writes all of `data` to `fd`, repeating after EINTR and after partial writes. Any other write
// error, or a write that makes no progress, is EIO. Empty data writes nothing.
std::expected<void, PosixError> writeAll(std::string_view data, int fd);

// Flushes the file open at `fd` to stable storage (fsync). EIO when that fails.
std::expected<void, PosixError> sync(int fd);

// Flushes the data of the file open at `fd` and the metadata needed to read it back, its size
// included (fdatasync), but not its times: enough for a file that only grows by appends. EIO
// when that fails.
std::expected<void, PosixError> syncData(int fd);

// Flushes the entries of the folder open at `fd`; `directory` names it for the caller. A file
// system that cannot sync folders (EINVAL, ENOTSUP) counts as success; other failures are EIO.
std::expected<void, PosixError> syncDirectory(int fd, const std::filesystem::path& directory);
// Opens the folder at `directory` (EIO when that fails), syncs it as above and closes it.
std::expected<void, PosixError> syncDirectory(const std::filesystem::path& directory);

// The name of a temporary file that a write of this process is making (".journal-<UUID>" in the
// folder it writes into), held from before the file is created until it has been renamed into
// place or removed. A sweep of what killed processes left in a folder (the capture spool's)
// passes a claimed name by: its writer still owns it, also between closing it and renaming it.
// Not copyable; any thread.
class TemporaryClaim {
public:
    explicit TemporaryClaim(const std::filesystem::path& folder);
    ~TemporaryClaim();
    TemporaryClaim(const TemporaryClaim&) = delete;
    TemporaryClaim& operator=(const TemporaryClaim&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
// Whether the file name of `path` is one a `TemporaryClaim` of this process holds now.
bool temporaryInUse(const std::filesystem::path& path);

// Replaces the file at `path` with `data`, atomically and durably: a new file ".journal-<UUID>"
// (mode 0600, exclusive, never following a link, claimed as above while it exists) in the same
// folder is written, synced and renamed over `path`, then the folder is synced. A reader sees the old file or the new one,
// never a mixture. Missing folders are created (0700 inside the private root). A symbolic link
// at `path` is itself replaced. Any failure before the rename leaves the old file untouched and
// removes the temporary file; a failed folder sync after the rename is reported (EIO) although
// the new content is in place. Errors: those of the folder preparation and creation, else EIO.
std::expected<void, PosixError> write(std::string_view data, const std::filesystem::path& path);
// `write` for a file whose last `linkFreeFolders` folders (a clip folder and its ".metadata") must
// not be symbolic links: once made, they are opened without following a link
// (`openWithoutLinks`) before anything is written, so that a link put in their place does not
// lead the write out of the clips. Errors: ELOOP for such a link, else those of `write`.
std::expected<void, PosixError> writeWithoutLinks(std::string_view data, const std::filesystem::path& path,
                                                  std::size_t linkFreeFolders);

// The bytes of the regular file at `path`; nullopt when nothing exists there (an empty file gives
// an empty string). A final symbolic link is not followed. Owner, mode and link count are not
// checked. Errors: the open's errno (ELOOP for a symbolic link), EIO for anything but a regular
// file, the read's errno.
std::expected<std::optional<std::string>, PosixError> readIfPresent(const std::filesystem::path& path);

// Makes an existing file that other code changed in place durable together with its folder
// entry, then checks that the name still leads to the file that was synced and the folder's path
// to the folder that was synced. A file that this process placed with `write` or synced with
// `flush`, found at the same path in the same folder with the same identity, size and times, is
// durable already: its two syncs are skipped (the checks are not). EIO when anything cannot be
// opened, is not what was expected, or was swapped meanwhile.
std::expected<void, PosixError> flush(const std::filesystem::path& path);

// The entries of the folder at `directory` (hidden ones included), as `directory` / name, sorted;
// empty when the folder does not exist. A missing private folder is created (and stays empty).
// Errors: the open's errno (ENOTDIR also for a symbolic link, which is never followed), the
// listing's error.
std::expected<std::vector<std::filesystem::path>, PosixError> contentsIfPresent(const std::filesystem::path& directory);

// The bytes an unprivileged writer may still put on the file system that holds `path`
// (statvfs); nullopt when that cannot be asked.
std::optional<std::uint64_t> roomOnDisk(const std::filesystem::path& path);

}  // namespace burlix::DurableIO
