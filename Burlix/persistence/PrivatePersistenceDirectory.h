#pragma once
// Folders and files that belong to the current user alone: folders 0700, files 0600 with exactly
// one hard link, owned by the real user id, reached through no symbolic link. The private root is
// the product folder "Burlix" in the Application Support folder of TestRun.
//
// Every call checks the file system afresh. A folder prepared before is checked the cheap way: the
// folders the full check found owned by the user (each with its device and inode) must still be
// those directories, the user's, with mode 0700 (one lstat each; a link swapped in above them leads
// to other directories, which their inodes tell, or to these same ones); anything else is checked
// in full again. Any thread; races with other processes are detected (O_NOFOLLOW, device and inode
// comparisons, a final realpath check), not prevented.
//
// Errors are POSIX codes: EIO for every refusal (wrong owner, symbolic link, wrong type, link
// count, identity change, a step that failed); the failing call's own errno only where this says so.
#include <expected>
#include <filesystem>

#include "Platform/Files.h"

namespace burlix::PrivatePersistenceDirectory {

// The absolute, lexically normalised form of `path` (no ".", "..", or trailing "/"), with a
// leading "/var" or "/tmp" component replaced by its realpath, so that a system folder that is
// itself a symbolic link does not make every path below it look redirected. "/variable" is not
// "/var". Never fails: a prefix that cannot be resolved is kept.
std::filesystem::path systemPath(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors (mode 0700) and checks it. Every folder on the
// way must be a real directory (not a symbolic link). Inside the private root the root and every
// folder below it down to `directory` must also be owned by the real user id, and are set to
// 0700; outside it only `directory` itself is. Finally the folder's realpath must be exactly its
// path. Errors: the errno of an lstat that fails other than with ENOENT; EIO otherwise.
std::expected<void, PosixError> prepare(const std::filesystem::path& directory);

// Prepares the folder that holds `path` when `path` lies in the private root; does nothing (and
// succeeds, whether or not the folder exists) anywhere else.
std::expected<void, PosixError> prepareIfPrivate(const std::filesystem::path& path);

// Opens a private file with the caller's `flags` plus O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC
// (creation mode 0600 when O_CREAT is among them), then requires a regular file owned by the
// real user id with one hard link, and sets its mode to 0600 if it differs. Works wherever the
// file lies; the folder is not prepared. Errors: the open's errno; EIO for a failed check (the
// descriptor is then closed).
std::expected<UniqueFd, PosixError> openFile(const std::filesystem::path& path, int flags);

}  // namespace burlix::PrivatePersistenceDirectory
