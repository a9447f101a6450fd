#pragma once
// File primitives shared by every store: an owning file descriptor, POSIX error values,
// advisory `flock` locks, renames that swap or never replace, a copy that keeps metadata, birth
// times, and the seam through which the durable-write path makes its system calls (so tests can
// make any step fail).
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burlix {

// --- errors ---------------------------------------------------------------------------------

// A failure reported as a POSIX error value (ENOENT, EIO, ...), nothing more.
struct PosixError {
    int code = 0;

    // The error as it came from errno: a code the C library does not know (0 included) is EIO,
    // so a caller never sees a value without a name.
    static PosixError fromErrno(int code);
    // fromErrno(errno), read at the moment of the call.
    static PosixError last();

    // "ENOENT (No such file or directory)"
    std::string describe() const;

    friend bool operator==(const PosixError&, const PosixError&) = default;
};

// The symbolic name of an errno value ("ENODATA", "EAGAIN"); empty when the code is unknown.
// Linux gives some values two names (EWOULDBLOCK is EAGAIN, ENOTSUP is EOPNOTSUPP): the C
// library's preferred one is returned.
std::string_view errnoName(int code);

// --- descriptors ----------------------------------------------------------------------------

// Owns one file descriptor and closes it when destroyed (errors of close are ignored: by then
// nothing can be done about them; callers that need durability sync before). Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// --- the system-call seam -------------------------------------------------------------------

// The system calls that durable writes, private-folder checks and locks make. Production code
// calls them through `systemCalls()`, which costs one indirect call; tests put a modified table
// in place with `SystemCallOverride` to make a chosen step fail:
//
//     SystemCallOverride failingSync([](SystemCalls& calls) {
//         calls.fsync = [](int) { errno = EIO; return -1; };
//     });                                        // restored when it goes out of scope
//
// A fake that passes some calls on captures the entry it replaces (`real = calls.write`).
// Every entry has the contract of the system call it is named after (result, errno). `fsync`
// is used for files and `fsyncDirectory` for folders, so that either can fail alone; `fdatasync`
// by appenders that need the data and the size on disk but not the times.
struct SystemCalls {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int dirFd, const char* path, int flags, mode_t mode)> openat;
    std::function<ssize_t(int fd, void* buffer, size_t count)> read;
    std::function<ssize_t(int fd, const void* buffer, size_t count)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> fsyncDirectory;
    std::function<int(int fd)> fdatasync;
    std::function<int(int fd, off_t length)> ftruncate;
    // fallocate(2): file systems differ in what it really reserves (some answer 0 and hold nothing).
    std::function<int(int fd, int mode, off_t offset, off_t length)> fallocate;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags)> renameat2;
    std::function<int(const char* path)> unlink;
    std::function<int(const char* path, mode_t mode)> mkdir;
    std::function<int(int fd, struct stat* result)> fstat;
    std::function<int(int dirFd, const char* path, struct stat* result, int flags)> fstatat;
    std::function<int(const char* path, struct stat* result)> lstat;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, int operation)> flock;
    std::function<uid_t()> getuid;
};

// The table in force: the real one unless a SystemCallOverride is alive. Any thread.
const SystemCalls& systemCalls();
// The calls of the C library, for fakes that fail some calls and pass the others on.
const SystemCalls& realSystemCalls();

// Puts `replacement` in force for its lifetime, then restores the table it replaced. Overrides
// nest (last in, first out). Install and remove them while no other thread makes these calls;
// the fakes must stay callable from any thread that the code under test uses meanwhile.
class SystemCallOverride {
public:
    explicit SystemCallOverride(SystemCalls replacement);
    // Starts from the table in force and lets `change` replace some of its entries.
    explicit SystemCallOverride(const std::function<void(SystemCalls&)>& change);
    ~SystemCallOverride();
    SystemCallOverride(const SystemCallOverride&) = delete;
    SystemCallOverride& operator=(const SystemCallOverride&) = delete;

private:
    SystemCalls calls_;
    const SystemCalls* previous_;
};

// --- flock ----------------------------------------------------------------------------------

enum class LockMode { shared, exclusive };
enum class LockWait { block, dontBlock };

// An advisory `flock` lock on the open file of a descriptor it owns; released (and the
// descriptor closed) when destroyed. Locks are not re-entrant: a thread that already holds an
// exclusive lock on a file (same device and inode), or asks for an exclusive one while holding
// any, gets EDEADLK at once instead of waiting for itself for ever. Two shared locks of one
// thread are fine. Other threads and processes wait (or get EAGAIN with `dontBlock`). The thread
// that acquired a lock counts as its holder until it is released, wherever it was moved.
class FileLock {
public:
    // Locks the file open at `fd` (any access mode). Errors: EDEADLK (see above), EAGAIN when
    // `dontBlock` and another holder conflicts, otherwise the errno of fstat or flock (EINTR is
    // retried). The descriptor is closed when locking fails.
    static std::expected<FileLock, PosixError> acquire(UniqueFd fd, LockMode mode, LockWait wait);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    int fd() const { return fd_.get(); }
    LockMode mode() const { return mode_; }
    // Releases the lock and closes the descriptor now; nothing happens the second time.
    void release();

private:
    FileLock(UniqueFd fd, LockMode mode, std::uint64_t registration);

    UniqueFd fd_;
    LockMode mode_ = LockMode::shared;
    // This lock's entry in the process-wide table of held locks (0: none), through which a
    // second request of the same thread is recognised.
    std::uint64_t registration_ = 0;
};

// --- renames --------------------------------------------------------------------------------

// Asks that the blocks of the empty file open at `fd` be overwritten in place from now on, on a
// copy-on-write file system (btrfs): there an overwrite of a written block otherwise needs a new
// one. Whether the file system took it; elsewhere (ext4, XFS, tmpfs) there is nothing to ask.
bool overwriteInPlace(int fd);
// Whether the file open at `fd` lies on a copy-on-write file system (btrfs) without being marked
// to be overwritten in place: an overwrite of its written blocks then needs new ones, which a
// full disk refuses. False elsewhere, and where the flags cannot be read.
bool copiedOnWrite(int fd);
// Whether the file or folder open at `fd` lies on a btrfs file system that keeps data and
// metadata in the same blocks (`mkfs.btrfs --mixed`, what it makes under 109 MiB): once its
// data fills the disk no rename, new name or new file finds room either. False elsewhere.
bool mixesDataAndMetadata(int fd);

// Swaps two existing entries atomically (renameat2 RENAME_EXCHANGE): afterwards each path
// names what the other named. Both must exist on one file system.
std::expected<void, PosixError> exchangePaths(const std::filesystem::path& first,
                                              const std::filesystem::path& second);

// Moves `from` to `to` only when nothing exists at `to` (renameat2 RENAME_NOREPLACE); an
// occupied destination fails with EEXIST and both stay as they were. Plain rename would
// silently replace a file or an empty folder.
std::expected<void, PosixError> moveWithoutReplacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Moves a file that cannot be used out of the way, to "<file>.damaged-<UUID>" beside it, without
// replacing anything; returns where it went. Stores call this instead of deleting what they
// cannot read, so that nothing is lost and the next start begins afresh.
std::expected<std::filesystem::path, PosixError> moveDamagedFileAside(const std::filesystem::path& file);

// --- whole-file replacement ------------------------------------------------------------------

// Replaces the file at `path` with `bytes` so that a reader, or the file after a crash, holds
// either the old content or the new, never a mixture: a new temporary file `temporaryName` in the
// same folder (O_EXCL, O_NOFOLLOW, `mode`), every byte written, fsync, rename onto `path`, then
// fsync of the folder. Every failure before the rename removes the temporary and leaves the old
// file as it was. `renamed`, when given, tells whether the new content reached `path` (a failed
// folder sync after the rename is still reported). An empty `temporaryName` means
// "." + file name + "." + a new UUID + ".tmp". The folder must exist. A symbolic link at `path`
// is itself replaced. Errors carry the failing call's errno (a zero-byte write is EIO).
std::expected<void, PosixError> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                      const std::string& temporaryName = {}, mode_t mode = 0600,
                                                      bool* renamed = nullptr);

// `replaceFileAtomically` for a file that already exists, keeping what the file carries besides
// its content: the new file gets the old one's permission bits and user.* extended attributes
// (tags and comments live there) before it takes the old one's place. Errors: those of
// `replaceFileAtomically`, the open or fstat of the old file (ENOENT when there is none), and
// copying its attributes (a file system without them has none to keep). The old file is
// unchanged on every failure before the rename.
std::expected<void, PosixError> replaceFileKeepingAttributes(const std::filesystem::path& path, std::string_view bytes);

// --- reading ------------------------------------------------------------------------------

// The whole content of the regular file at `path`, read with read(2) through the system-call
// seam and never more than `limit` + 1 bytes (a file that grows while it is read stays bounded).
// O_NONBLOCK keeps a FIFO put in the file's place from blocking the open. Errors: the open's,
// fstat's or read's errno; EISDIR for a folder, EINVAL for anything else that is not a regular
// file; EFBIG when the file holds more than `limit` bytes. A final symbolic link is followed, or
// with FinalLink::refuse not opened at all (ELOOP), for files that another program could have
// replaced with a link.
enum class FinalLink { follow, refuse };
std::expected<std::string, PosixError> readFileContents(const std::filesystem::path& path, std::int64_t limit,
                                                        FinalLink finalLink = FinalLink::follow);
// `readFileContents` of a file none of whose last `components` path components may be a symbolic
// link (`openWithoutLinks`): for files inside folders that another program could have replaced
// with a link (a clip folder, its ".metadata"). Errors as `openWithoutLinks`, then as above.
std::expected<std::string, PosixError> readFileContentsWithoutLinks(const std::filesystem::path& path,
                                                                    std::int64_t limit, std::size_t components);

// Opens `path` (with `flags` and `mode` as open(2) takes them) without following a symbolic link
// in any of its last `components` components: the folder above them is opened as the system
// resolves it (the home may well lie behind a link), then each component relative to the one
// before with O_NOFOLLOW, through the system-call seam. A link met is ELOOP, a component "." or
// ".." EXDEV, an intermediate component that is no folder ENOTDIR; otherwise the failing call's
// errno.
std::expected<UniqueFd, PosixError> openWithoutLinks(const std::filesystem::path& path, int flags, mode_t mode,
                                                     std::size_t components);

// --- resolving ----------------------------------------------------------------------------

// The absolute path with no link, "." or ".." left that realpath(3) gives for `path`, or none
// where realpath fails (nothing there, a dangling link, a loop, no permission to search). The
// path is opened once (O_PATH) and its name read back from /proc/self/fd: one walk by the kernel,
// where realpath reads every component as a possible link. Where that cannot tell (no /proc, a
// file removed meanwhile, a path outside this process's root or longer than PATH_MAX), realpath
// itself answers. Makes its system calls directly, not through the seam; any thread.
std::optional<std::string> resolvedRealPath(const std::filesystem::path& path);

// --- copies and metadata --------------------------------------------------------------------

// Copies the regular file `from` to the new file `to`: the content (a reflink where the file
// system can share blocks, else copy_file_range, else read and write), then its permission
// bits, its user.* extended attributes and its access and modification times. A symbolic link
// at `from` is refused (ELOOP), `to` must not exist (EEXIST) and is never followed. On failure
// nothing is left at `to`.
std::expected<void, PosixError> copyWithMetadata(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// Gives the existing regular file `to` what `from` carries besides its content: its permission
// bits, its user.* extended attributes (same-named ones replaced), its POSIX access ACL (where
// the file system has ACLs) and its access and modification times. Neither path's final symbolic
// link is followed (ELOOP). Errors: the errno of the failing step; `to` may then carry part of it.
std::expected<void, PosixError> copyMetadataOnto(const std::filesystem::path& from, const std::filesystem::path& to);

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// When the file was created, as the file system recorded it (statx). nullopt when the file
// system keeps no birth time. The path's final symbolic link is not followed.
std::expected<std::optional<FileTime>, PosixError> birthTime(const std::filesystem::path& path);
std::expected<std::optional<FileTime>, PosixError> birthTime(int fd);

// --- the file manager -----------------------------------------------------------------------

// Asks the desktop's file manager to show `path` selected: the freedesktop FileManager1
// "ShowItems" call on the session bus, else `xdg-open` of the folder that holds it (a folder
// itself when `path` is one; never a file, which would open in its application). Returns at
// once; the request runs on a queue of its own and a failure of both is logged once per request.
void revealInFileManager(const std::filesystem::path& path);
// The same for several items at once: one "ShowItems" call naming them all (the file manager
// shows each selected in its folder), else `xdg-open` of the first item's folder. Nothing for an
// empty list.
void revealInFileManager(const std::vector<std::filesystem::path>& paths);
// Asks the desktop's file manager to open `folder`: the FileManager1 "ShowFolders" call, else
// `xdg-open` of the folder. Returns at once, like `revealInFileManager`.
void openInFileManager(const std::filesystem::path& folder);
// Told, on the file manager's queue, when neither way could show a request's items: the items
// and a sentence saying why ("No file manager could show it: …"). Set once at start-up by the
// window, which puts it on screen; unset, the failure is only logged.
inline std::function<void(const std::vector<std::filesystem::path>& items, const std::string& why)> fileManagerFailed;

// --- the Trash ------------------------------------------------------------------------------

// Moves `path` (a file, a folder with everything in it, or a symbolic link, which is moved as
// the link and never followed) into a freedesktop Trash, where a file manager can restore it:
// the home Trash `homeTrash` (the caller's "$XDG_DATA_HOME/Trash") when it lies on the same file
// system as `path`, else "$topdir/.Trash-$uid" at the top of `path`'s file system. Each Trash
// holds "files/<name>" and "info/<name>.trashinfo" ("[Trash Info]", the percent-encoded "Path"
// (relative to the top folder in a top-folder Trash) and the local "DeletionDate"); the folders
// are made 0700 when missing. <name> is the entry's own name, made unique with "_2", "_3", ...
// before its extension. The info file is written first (O_EXCL), then the entry is renamed into
// place without replacing anything; nothing is ever copied. Errors: EXDEV when no Trash on
// `path`'s file system can be used; the errno of the failing step otherwise (ENOENT when `path`
// is gone). On failure `path` stays where it was and no info file is left. Any thread; mkdir,
// open and renameat2 go through the system-call seam.
std::expected<void, PosixError> moveToTrash(const std::filesystem::path& path, const std::filesystem::path& homeTrash);

}  // namespace burlix
