#include "Burlix/persistence/DurableIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Platform/Uuid.h"

namespace burlix::DurableIO {
namespace {

namespace fs = std::filesystem;

// A failed step is EIO, except that a write or sync refused for want of room (`code`) keeps its
// own code: what holds a save back names a full disk as such, not as a failing drive.
std::unexpected<PosixError> failed(int code = EIO) {
    return std::unexpected(PosixError{code == ENOSPC || code == EDQUOT ? code : EIO});
}

std::unexpected<PosixError> fromErrorCode(const std::error_code& error) {
    return std::unexpected(PosixError::fromErrno(error.value()));
}

fs::path folderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Same file, and nothing about it moved: an edit, a truncation, a new link or a rename all change
// its size or times.
bool unchanged(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The files this process made durable, by the path it named them with: the file as it was then
// and the folder whose entry was synced with it. A file found there unchanged, in that folder, is
// still on the disk as it was synced; anything else (a file written by someone else, changed or
// put in its place since) is not known to be. Bounded; the oldest is forgotten first.
struct Durable {
    struct stat file {};
    struct stat folder {};
    std::uint64_t order = 0;
};
constexpr std::size_t rememberedFiles = 64;

struct DurableFiles {
    std::mutex lock;
    std::unordered_map<std::string, Durable> entries;
    std::uint64_t next = 0;
};

DurableFiles& durableFiles() {
    static auto* shared = new DurableFiles;  // never destroyed: writers may run during exit
    return *shared;
}

void rememberDurable(const fs::path& path, const struct stat& file, const struct stat& folder) {
    DurableFiles& durable = durableFiles();
    std::lock_guard guard(durable.lock);
    if (durable.entries.size() >= rememberedFiles && !durable.entries.contains(path.native())) {
        auto oldest = durable.entries.begin();
        for (auto it = durable.entries.begin(); it != durable.entries.end(); ++it) {
            if (it->second.order < oldest->second.order) oldest = it;
        }
        durable.entries.erase(oldest);
    }
    durable.entries.insert_or_assign(path.native(), Durable{file, folder, ++durable.next});
}

bool durableAsItIs(const fs::path& path, const struct stat& file, const struct stat& folder) {
    DurableFiles& durable = durableFiles();
    std::lock_guard guard(durable.lock);
    const auto found = durable.entries.find(path.native());
    return found != durable.entries.end() && unchanged(found->second.file, file) && sameFile(found->second.folder, folder);
}

void forgetDurable(const fs::path& path) {
    DurableFiles& durable = durableFiles();
    std::lock_guard guard(durable.lock);
    durable.entries.erase(path.native());
}

// The temporary file names that writes of this process hold (`TemporaryClaim`). Names only:
// each holds a fresh UUID, and a sweep lists a folder by names.
struct Claims {
    std::mutex lock;
    std::unordered_set<std::string> names;
};

Claims& claims() {
    static auto* shared = new Claims;  // never destroyed: writers may run during exit
    return *shared;
}

}  // namespace

TemporaryClaim::TemporaryClaim(const fs::path& folder)
    : path_(folder / (".journal-" + Uuid::random().uuidString())) {
    Claims& shared = claims();
    std::lock_guard guard(shared.lock);
    shared.names.insert(path_.filename().native());
}

TemporaryClaim::~TemporaryClaim() {
    Claims& shared = claims();
    std::lock_guard guard(shared.lock);
    shared.names.erase(path_.filename().native());
}

bool temporaryInUse(const fs::path& path) {
    Claims& shared = claims();
    std::lock_guard guard(shared.lock);
    return shared.names.contains(path.filename().native());
}

std::expected<void, PosixError> writeAll(std::string_view data, int fd) {
    const SystemCalls& calls = systemCalls();
    size_t written = 0;
    while (written < data.size()) {
        ssize_t result = calls.write(fd, data.data() + written, data.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (result == 0) return failed();
        written += static_cast<size_t>(result);
    }
    return {};
}

std::expected<void, PosixError> sync(int fd) {
    // fsync on Linux already asks the drive to empty its write cache: it is the full sync.
    if (systemCalls().fsync(fd) != 0) return failed(errno);
    return {};
}

std::expected<void, PosixError> syncData(int fd) {
    // Like fsync, fdatasync empties the drive's write cache; it only skips the times.
    if (systemCalls().fdatasync(fd) != 0) return failed(errno);
    return {};
}

std::expected<void, PosixError> syncDirectory(int fd, const fs::path& /*directory*/) {
    if (systemCalls().fsyncDirectory(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return failed(errno);
    return {};
}

std::expected<void, PosixError> syncDirectory(const fs::path& directory) {
    UniqueFd fd(systemCalls().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd) return failed();
    return syncDirectory(fd.get(), directory);
}

std::expected<void, PosixError> write(std::string_view data, const fs::path& path) {
    if (auto prepared = PrivatePersistenceDirectory::prepareIfPrivate(path); !prepared) return prepared;
    const fs::path folder = folderOf(path);
    std::error_code creationError;
    fs::create_directories(folder, creationError);
    if (creationError) return fromErrorCode(creationError);

    // Every failure of the replacement is a refusal; the old file stays as it was.
    forgetDurable(path);
    const TemporaryClaim temporary(folder);
    if (auto replaced = replaceFileAtomically(path, data, temporary.path().filename().native()); !replaced) {
        return failed(replaced.error().code);
    }
    // The file just placed and synced, with its folder entry, so that a `flush` of it unchanged
    // has nothing to do. Anything that does not look like that file is not remembered.
    struct stat placed {};
    struct stat folderStatus {};
    const SystemCalls& calls = systemCalls();
    if (calls.lstat(path.c_str(), &placed) == 0 && S_ISREG(placed.st_mode) &&
        placed.st_size == static_cast<off_t>(data.size()) && calls.lstat(folder.c_str(), &folderStatus) == 0 &&
        S_ISDIR(folderStatus.st_mode)) {
        rememberDurable(path, placed, folderStatus);
    }
    return {};
}

std::expected<void, PosixError> writeWithoutLinks(std::string_view data, const fs::path& path,
                                                  std::size_t linkFreeFolders) {
    const fs::path folder = folderOf(path);
    std::vector<fs::path> guarded;  // the folders that must not be links, outermost first
    fs::path above = folder;
    for (std::size_t index = 0; index < linkFreeFolders && above.has_filename(); ++index) {
        guarded.insert(guarded.begin(), above);
        above = above.parent_path();
    }
    std::error_code creationError;
    if (!above.empty()) fs::create_directories(above, creationError);
    if (creationError) return fromErrorCode(creationError);
    // One at a time, each made (a link in its place makes nothing) and checked before the next
    // is made inside it: no folder is ever made behind a link.
    for (std::size_t index = 0; index < guarded.size(); ++index) {
        if (systemCalls().mkdir(guarded[index].c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(PosixError::last());
        }
        auto opened = openWithoutLinks(guarded[index], O_RDONLY | O_DIRECTORY, 0, index + 1);
        if (!opened) return std::unexpected(opened.error());
    }
    return write(data, path);
}

std::expected<std::optional<std::string>, PosixError> readIfPresent(const fs::path& path) {
    if (auto prepared = PrivatePersistenceDirectory::prepareIfPrivate(path); !prepared) {
        return std::unexpected(prepared.error());
    }
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(PosixError::last());
    }
    struct stat status {};
    if (calls.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return failed();

    std::string contents;
    contents.reserve(static_cast<size_t>(status.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = calls.read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<size_t>(got));
    }
    return std::optional<std::string>(std::move(contents));
}

std::expected<void, PosixError> flush(const fs::path& path) {
    if (auto prepared = PrivatePersistenceDirectory::prepareIfPrivate(path); !prepared) return prepared;
    const SystemCalls& calls = systemCalls();
    const fs::path folder = folderOf(path);
    const fs::path name = path.filename();

    UniqueFd folderFd(calls.open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folderFd) return failed();
    UniqueFd fileFd(calls.openat(folderFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fileFd) return failed();
    struct stat file {};
    struct stat folderStatus {};
    if (calls.fstat(fileFd.get(), &file) != 0 || !S_ISREG(file.st_mode)) return failed();
    if (calls.fstat(folderFd.get(), &folderStatus) != 0) return failed();

    // A file this process synced with its folder entry, unchanged since, is durable already.
    const bool alreadyDurable = durableAsItIs(path, file, folderStatus);
    if (!alreadyDurable) {
        if (auto synced = sync(fileFd.get()); !synced) return synced;
        if (auto synced = syncDirectory(folderFd.get(), folder); !synced) return synced;
    }

    // What was synced must still be what the names lead to: another process may have moved or
    // replaced the file or its folder while this one was syncing.
    struct stat nameNow {};
    if (calls.fstatat(folderFd.get(), name.c_str(), &nameNow, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(nameNow, file)) {
        return failed();
    }
    struct stat folderNow {};
    if (calls.lstat(folder.c_str(), &folderNow) != 0 || !S_ISDIR(folderNow.st_mode) || !sameFile(folderNow, folderStatus)) {
        return failed();
    }
    if (!alreadyDurable) rememberDurable(path, file, folderStatus);
    return {};
}

std::expected<std::vector<fs::path>, PosixError> contentsIfPresent(const fs::path& directory) {
    // Preparing the folder of an entry inside it prepares (and creates) the folder itself.
    if (auto prepared = PrivatePersistenceDirectory::prepareIfPrivate(directory / ".directory-probe"); !prepared) {
        return std::unexpected(prepared.error());
    }
    // The open descriptor holds the folder while it is listed.
    UniqueFd fd(systemCalls().open(directory.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd) {
        if (errno == ENOENT) return std::vector<fs::path>();
        return std::unexpected(PosixError::last());
    }
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(directory / it->path().filename());
    }
    if (error) return fromErrorCode(error);
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<std::uint64_t> roomOnDisk(const std::filesystem::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
    return std::uint64_t(status.f_bavail) * std::uint64_t(status.f_frsize);
}

}  // namespace burlix::DurableIO
