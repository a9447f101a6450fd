#include "Platform/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Uuid.h"
#include "Platform/XAttr.h"

namespace burlix {

// --- errors ---------------------------------------------------------------------------------

std::string_view errnoName(int code) {
    if (code <= 0) return {};
    const char* name = strerrorname_np(code);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

PosixError PosixError::fromErrno(int code) {
    if (errnoName(code).empty()) return PosixError{EIO};
    return PosixError{code};
}

PosixError PosixError::last() { return fromErrno(errno); }

std::string PosixError::describe() const {
    std::string_view name = errnoName(code);
    const char* text = strerrordesc_np(code);
    std::string result = name.empty() ? "errno " + std::to_string(code) : std::string(name);
    if (text != nullptr) result += std::string(" (") + text + ")";
    return result;
}

// --- descriptors ----------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

// --- the system-call seam -------------------------------------------------------------------

namespace {

SystemCalls makeRealSystemCalls() {
    SystemCalls calls;
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
        return ::openat(dirFd, path, flags, mode);
    };
    calls.read = [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); };
    calls.write = [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); };
    calls.fsync = [](int fd) { return ::fsync(fd); };
    calls.fsyncDirectory = [](int fd) { return ::fsync(fd); };
    calls.fdatasync = [](int fd) { return ::fdatasync(fd); };
    calls.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
    calls.fallocate = [](int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); };
    calls.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    calls.renameat2 = [](int fromDirFd, const char* from, int toDirFd, const char* to, unsigned flags) {
        return ::renameat2(fromDirFd, from, toDirFd, to, flags);
    };
    calls.unlink = [](const char* path) { return ::unlink(path); };
    calls.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
    calls.fstat = [](int fd, struct stat* result) { return ::fstat(fd, result); };
    calls.fstatat = [](int dirFd, const char* path, struct stat* result, int flags) {
        return ::fstatat(dirFd, path, result, flags);
    };
    calls.lstat = [](const char* path, struct stat* result) { return ::lstat(path, result); };
    calls.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
    calls.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    calls.getuid = [] { return ::getuid(); };
    return calls;
}

// nullptr: the real table.
std::atomic<const SystemCalls*> activeSystemCalls{nullptr};

}  // namespace

const SystemCalls& realSystemCalls() {
    static const SystemCalls real = makeRealSystemCalls();
    return real;
}

const SystemCalls& systemCalls() {
    const SystemCalls* active = activeSystemCalls.load(std::memory_order_acquire);
    return active != nullptr ? *active : realSystemCalls();
}

SystemCallOverride::SystemCallOverride(SystemCalls replacement)
    : calls_(std::move(replacement)), previous_(activeSystemCalls.exchange(&calls_, std::memory_order_acq_rel)) {}

namespace {

SystemCalls changedSystemCalls(const std::function<void(SystemCalls&)>& change) {
    SystemCalls calls = systemCalls();
    change(calls);
    return calls;
}

}  // namespace

SystemCallOverride::SystemCallOverride(const std::function<void(SystemCalls&)>& change)
    : SystemCallOverride(changedSystemCalls(change)) {}

SystemCallOverride::~SystemCallOverride() { activeSystemCalls.store(previous_, std::memory_order_release); }

// --- flock ----------------------------------------------------------------------------------

namespace {

// The locks this process holds through FileLock, so that a thread asking again for a lock it
// would wait on for ever is told so instead.
struct HeldLock {
    std::uint64_t registration;
    dev_t device;
    ino_t inode;
    std::thread::id holder;
    LockMode mode;
};

struct LockRegistry {
    std::mutex mutex;  // guards everything below
    std::vector<HeldLock> held;
    std::uint64_t nextRegistration = 1;
};

LockRegistry& lockRegistry() {
    static LockRegistry registry;
    return registry;
}

bool wouldWaitForItself(const LockRegistry& registry, dev_t device, ino_t inode, LockMode mode) {
    const auto self = std::this_thread::get_id();
    for (const HeldLock& lock : registry.held) {
        if (lock.device == device && lock.inode == inode && lock.holder == self &&
            (mode == LockMode::exclusive || lock.mode == LockMode::exclusive)) {
            return true;
        }
    }
    return false;
}

void unregisterLock(std::uint64_t registration) {
    LockRegistry& registry = lockRegistry();
    std::lock_guard guard(registry.mutex);
    std::erase_if(registry.held, [&](const HeldLock& lock) { return lock.registration == registration; });
}

}  // namespace

std::expected<FileLock, PosixError> FileLock::acquire(UniqueFd fd, LockMode mode, LockWait wait) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(PosixError::last());
    LockRegistry& registry = lockRegistry();
    {
        std::lock_guard guard(registry.mutex);
        if (wouldWaitForItself(registry, status.st_dev, status.st_ino, mode)) {
            return std::unexpected(PosixError{EDEADLK});
        }
    }
    // Only this thread can add entries that name it as holder, so the check stays true while
    // flock waits without the registry's mutex.
    int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::dontBlock ? LOCK_NB : 0);
    int result;
    do {
        result = systemCalls().flock(fd.get(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(PosixError::last());

    std::lock_guard guard(registry.mutex);
    std::uint64_t registration = registry.nextRegistration++;
    registry.held.push_back(HeldLock{registration, status.st_dev, status.st_ino, std::this_thread::get_id(), mode});
    return FileLock(std::move(fd), mode, registration);
}

FileLock::FileLock(UniqueFd fd, LockMode mode, std::uint64_t registration)
    : fd_(std::move(fd)), mode_(mode), registration_(registration) {}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), mode_(other.mode_), registration_(std::exchange(other.registration_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        mode_ = other.mode_;
        registration_ = std::exchange(other.registration_, 0);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_.valid()) {
        // Closing the last descriptor of the open file would release the lock as well; unlocking
        // first also covers descriptors duplicated meanwhile.
        systemCalls().flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
    if (registration_ != 0) {
        unregisterLock(registration_);
        registration_ = 0;
    }
}

// --- renames --------------------------------------------------------------------------------

namespace {

std::expected<void, PosixError> renameWithFlags(const std::filesystem::path& from, const std::filesystem::path& to,
                                                unsigned flags) {
    if (systemCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
        return std::unexpected(PosixError::last());
    }
    return {};
}

}  // namespace

bool overwriteInPlace(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    if ((flags & FS_NOCOW_FL) != 0) return true;
    flags |= FS_NOCOW_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

bool copiedOnWrite(int fd) {
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) != 0 || fileSystem.f_type != BTRFS_SUPER_MAGIC) return false;
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) == 0;
}

bool mixesDataAndMetadata(int fd) {
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) != 0 || fileSystem.f_type != BTRFS_SUPER_MAGIC) return false;
    // The space kinds of the file system: a mixed one has one kind that is data and metadata both.
    constexpr std::size_t slots = 16;
    std::vector<char> buffer(sizeof(btrfs_ioctl_space_args) + slots * sizeof(btrfs_ioctl_space_info));
    auto* arguments = reinterpret_cast<btrfs_ioctl_space_args*>(buffer.data());
    arguments->space_slots = slots;
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, arguments) != 0) return false;
    const std::uint64_t both = BTRFS_BLOCK_GROUP_DATA | BTRFS_BLOCK_GROUP_METADATA;
    for (std::uint64_t index = 0; index < std::min<std::uint64_t>(arguments->total_spaces, slots); ++index) {
        if ((arguments->spaces[index].flags & both) == both) return true;
    }
    return false;
}

std::expected<void, PosixError> exchangePaths(const std::filesystem::path& first, const std::filesystem::path& second) {
    return renameWithFlags(first, second, RENAME_EXCHANGE);
}

std::expected<std::filesystem::path, PosixError> moveDamagedFileAside(const std::filesystem::path& file) {
    const std::filesystem::path aside =
        file.parent_path() / (file.filename().string() + ".damaged-" + Uuid::random().uuidString());
    if (auto moved = moveWithoutReplacing(file, aside); !moved) return std::unexpected(moved.error());
    return aside;
}

namespace {
std::expected<void, PosixError> copyUserAttributes(int source, int destination);

// `replaceFileAtomically`, with `prepare` run on the new file before it is synced and renamed.
std::expected<void, PosixError> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                            const std::string& temporaryName, mode_t mode, bool* renamed,
                                            const std::function<std::expected<void, PosixError>(int fd)>& prepare);
}  // namespace

std::expected<void, PosixError> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                      const std::string& temporaryName, mode_t mode, bool* renamed) {
    return replaceFile(path, bytes, temporaryName, mode, renamed, nullptr);
}

std::expected<void, PosixError> replaceFileKeepingAttributes(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd old(systemCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (!old) return std::unexpected(PosixError::last());
    struct stat status {};
    if (systemCalls().fstat(old.get(), &status) != 0) return std::unexpected(PosixError::last());
    const mode_t mode = status.st_mode & 07777;
    return replaceFile(path, bytes, {}, 0600, nullptr, [&](int fd) -> std::expected<void, PosixError> {
        // The mode is set explicitly: creation would have masked it with the umask.
        if (systemCalls().fchmod(fd, mode) != 0) return std::unexpected(PosixError::last());
        return copyUserAttributes(old.get(), fd);
    });
}

namespace {
std::expected<void, PosixError> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                            const std::string& temporaryName, mode_t mode, bool* renamed,
                                            const std::function<std::expected<void, PosixError>(int fd)>& prepare) {
    if (renamed != nullptr) *renamed = false;
    const SystemCalls& calls = systemCalls();
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = temporaryName.empty()
                                 ? "." + path.filename().string() + "." + Uuid::random().uuidString() + ".tmp"
                                 : temporaryName;
    const std::filesystem::path temporary = folder / name;
    UniqueFd fd(calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(PosixError::last());
    auto discard = [&](PosixError error) -> std::expected<void, PosixError> {
        fd.reset();
        calls.unlink(temporary.c_str());
        return std::unexpected(error);
    };
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t result = calls.write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return discard(PosixError::last());
        }
        if (result == 0) return discard(PosixError{EIO});
        written += static_cast<std::size_t>(result);
    }
    if (prepare) {
        if (auto prepared = prepare(fd.get()); !prepared) return discard(prepared.error());
    }
    // fsync on Linux also empties the drive's write cache: it is the full sync.
    if (calls.fsync(fd.get()) != 0) return discard(PosixError::last());
    fd.reset();
    if (calls.rename(temporary.c_str(), path.c_str()) != 0) return discard(PosixError::last());
    if (renamed != nullptr) *renamed = true;
    UniqueFd folderFd(calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folderFd) return std::unexpected(PosixError::last());
    if (calls.fsyncDirectory(folderFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return std::unexpected(PosixError::last());
    }
    return {};
}
}  // namespace

namespace {

std::expected<std::string, PosixError> readOpenedContents(const UniqueFd& fd, std::int64_t limit);

}  // namespace

std::expected<std::string, PosixError> readFileContents(const std::filesystem::path& path, std::int64_t limit,
                                                        FinalLink finalLink) {
    const SystemCalls& calls = systemCalls();
    const int noFollow = finalLink == FinalLink::refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow, 0));
    if (!fd) return std::unexpected(PosixError::last());
    return readOpenedContents(fd, limit);
}

std::expected<std::string, PosixError> readFileContentsWithoutLinks(const std::filesystem::path& path,
                                                                    std::int64_t limit, std::size_t components) {
    auto fd = openWithoutLinks(path, O_RDONLY | O_NONBLOCK, 0, components);
    if (!fd) return std::unexpected(fd.error());
    return readOpenedContents(*fd, limit);
}

std::expected<UniqueFd, PosixError> openWithoutLinks(const std::filesystem::path& path, int flags, mode_t mode,
                                                     std::size_t components) {
    const SystemCalls& calls = systemCalls();
    std::vector<std::filesystem::path> names;  // the guarded components, last first
    std::filesystem::path above = path;
    while (names.size() < std::max<std::size_t>(components, 1) && above.has_filename()) {
        const std::filesystem::path name = above.filename();
        if (name == "." || name == "..") return std::unexpected(PosixError::fromErrno(EXDEV));
        names.push_back(name);
        above = above.parent_path();
    }
    if (names.empty()) return std::unexpected(PosixError::fromErrno(EISDIR));
    if (above.empty()) above = ".";
    UniqueFd folder(calls.open(above.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!folder) return std::unexpected(PosixError::last());
    for (std::size_t index = names.size() - 1; index > 0; --index) {
        // Not O_DIRECTORY: with it a link is reported as ENOTDIR rather than ELOOP.
        UniqueFd next(calls.openat(folder.get(), names[index].c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!next) return std::unexpected(PosixError::last());
        struct stat status {};
        if (calls.fstat(next.get(), &status) != 0) return std::unexpected(PosixError::last());
        if (!S_ISDIR(status.st_mode)) return std::unexpected(PosixError::fromErrno(ENOTDIR));
        folder = std::move(next);
    }
    UniqueFd opened(calls.openat(folder.get(), names.front().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened) {
        const PosixError error = PosixError::last();
        // With O_DIRECTORY a link is reported as ENOTDIR: it is a link all the same.
        struct stat status {};
        if (error.code == ENOTDIR &&
            calls.fstatat(folder.get(), names.front().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            return std::unexpected(PosixError::fromErrno(ELOOP));
        }
        return std::unexpected(error);
    }
    return opened;
}

namespace {

std::expected<std::string, PosixError> readOpenedContents(const UniqueFd& fd, std::int64_t limit) {
    const SystemCalls& calls = systemCalls();
    struct stat status {};
    if (calls.fstat(fd.get(), &status) != 0) return std::unexpected(PosixError::last());
    if (S_ISDIR(status.st_mode)) return std::unexpected(PosixError::fromErrno(EISDIR));
    if (!S_ISREG(status.st_mode)) return std::unexpected(PosixError::fromErrno(EINVAL));
    if (limit < 0 || status.st_size > limit) return std::unexpected(PosixError::fromErrno(EFBIG));
    // One byte more than the size seen, so that growth shows up without another system call.
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (static_cast<std::int64_t>(filled) > limit) return std::unexpected(PosixError::fromErrno(EFBIG));
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(limit) + 1));
        }
        const ssize_t got = calls.read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

std::expected<void, PosixError> moveWithoutReplacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
    return renameWithFlags(from, to, RENAME_NOREPLACE);
}

// --- copies and metadata --------------------------------------------------------------------

namespace {

// Errors that mean "this way of copying is not available here", after which the next way is tried.
bool copyMethodUnavailable(int code) {
    return code == EXDEV || code == EOPNOTSUPP || code == EINVAL || code == ENOTTY || code == ENOSYS;
}

enum class ContentCopy { done, unavailable };

std::expected<ContentCopy, PosixError> copyByRange(int source, int destination, off_t size) {
    off_t sourceOffset = 0;
    off_t destinationOffset = 0;
    while (sourceOffset < size) {
        ssize_t copied = ::copy_file_range(source, &sourceOffset, destination, &destinationOffset,
                                           static_cast<size_t>(size - sourceOffset), 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (sourceOffset == 0 && copyMethodUnavailable(errno)) return ContentCopy::unavailable;
            return std::unexpected(PosixError::last());
        }
        if (copied == 0) break;  // the source shrank meanwhile
    }
    return ContentCopy::done;
}

std::expected<void, PosixError> copyByReading(int source, int destination) {
    std::vector<char> buffer(1 << 16);
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) return {};
        ssize_t written = 0;
        while (written < got) {
            ssize_t now = ::pwrite(destination, buffer.data() + written, static_cast<size_t>(got - written),
                                   offset + written);
            if (now < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(PosixError::last());
            }
            if (now == 0) return std::unexpected(PosixError{EIO});
            written += now;
        }
        offset += got;
    }
}

std::expected<void, PosixError> copyContent(int source, int destination, off_t size) {
    if (::ioctl(destination, FICLONE, source) == 0) return {};
    if (!copyMethodUnavailable(errno)) return std::unexpected(PosixError::last());
    auto ranged = copyByRange(source, destination, size);
    if (!ranged) return std::unexpected(ranged.error());
    if (*ranged == ContentCopy::done) return {};
    return copyByReading(source, destination);
}

std::expected<void, PosixError> copyUserAttributes(int source, int destination) {
    auto names = XAttr::list(source);
    if (!names) {
        // A file system without extended attributes has none to copy.
        if (names.error().code == EOPNOTSUPP) return {};
        return std::unexpected(names.error());
    }
    for (const std::string& name : *names) {
        auto value = XAttr::get(source, name);
        if (!value) {
            if (value.error().code == ENODATA) continue;  // removed since the listing
            return std::unexpected(value.error());
        }
        if (auto stored = XAttr::set(destination, name, *value); !stored) return std::unexpected(stored.error());
    }
    return {};
}

}  // namespace

std::expected<void, PosixError> copyWithMetadata(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return std::unexpected(PosixError::last());
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) return std::unexpected(PosixError::last());
    if (S_ISDIR(status.st_mode)) return std::unexpected(PosixError{EISDIR});
    if (!S_ISREG(status.st_mode)) return std::unexpected(PosixError{EINVAL});

    UniqueFd destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!destination) return std::unexpected(PosixError::last());

    auto copied = [&]() -> std::expected<void, PosixError> {
        if (auto content = copyContent(source.get(), destination.get(), status.st_size); !content) return content;
        if (::fchmod(destination.get(), status.st_mode & 07777) != 0) return std::unexpected(PosixError::last());
        if (auto attributes = copyUserAttributes(source.get(), destination.get()); !attributes) return attributes;
        const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
        if (::futimens(destination.get(), times.data()) != 0) return std::unexpected(PosixError::last());
        return {};
    }();
    if (!copied) {
        destination.reset();
        ::unlink(to.c_str());
    }
    return copied;
}

std::expected<void, PosixError> copyMetadataOnto(const std::filesystem::path& from, const std::filesystem::path& to) {
    const SystemCalls& calls = systemCalls();
    UniqueFd source(calls.open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!source) return std::unexpected(PosixError::last());
    UniqueFd destination(calls.open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!destination) return std::unexpected(PosixError::last());
    struct stat status {};
    if (calls.fstat(source.get(), &status) != 0) return std::unexpected(PosixError::last());
    if (!S_ISREG(status.st_mode)) return std::unexpected(PosixError{EINVAL});
    if (calls.fchmod(destination.get(), status.st_mode & 07777) != 0) return std::unexpected(PosixError::last());
    if (auto attributes = copyUserAttributes(source.get(), destination.get()); !attributes) return attributes;
    // The ACL after the mode: setting an access ACL also sets the group and other bits it implies.
    if (acl_t list = acl_get_fd(source.get()); list != nullptr) {
        const bool extended = acl_equiv_mode(list, nullptr) == 1;
        const int set = extended ? acl_set_fd(destination.get(), list) : 0;
        const int error = errno;
        acl_free(list);
        if (set != 0) return std::unexpected(PosixError::fromErrno(error));
    } else if (errno != ENOTSUP) {
        return std::unexpected(PosixError::last());
    }
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    if (::futimens(destination.get(), times.data()) != 0) return std::unexpected(PosixError::last());
    return {};
}

namespace {

std::expected<std::optional<FileTime>, PosixError> birthTimeOf(int dirFd, const char* path, int flags) {
    struct statx result {};
    if (::statx(dirFd, path, flags, STATX_BTIME, &result) != 0) return std::unexpected(PosixError::last());
    if ((result.stx_mask & STATX_BTIME) == 0) return std::optional<FileTime>();
    return std::optional<FileTime>(FileTime(std::chrono::seconds(result.stx_btime.tv_sec) +
                                            std::chrono::nanoseconds(result.stx_btime.tv_nsec)));
}

}  // namespace

std::expected<std::optional<FileTime>, PosixError> birthTime(const std::filesystem::path& path) {
    return birthTimeOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::expected<std::optional<FileTime>, PosixError> birthTime(int fd) { return birthTimeOf(fd, "", AT_EMPTY_PATH); }

std::optional<std::string> resolvedRealPath(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        char link[40];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::string resolved(PATH_MAX, '\0');
        const ssize_t length = ::readlink(link, resolved.data(), resolved.size());
        ::close(fd);
        // A name that does not start at "/" lies outside this process's root; " (deleted)" may
        // mark a file removed since the open. realpath tells those apart.
        if (length > 0 && length < PATH_MAX) {
            resolved.resize(static_cast<std::size_t>(length));
            if (resolved.front() == '/' && !resolved.ends_with(" (deleted)")) return resolved;
        }
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

}  // namespace burlix
