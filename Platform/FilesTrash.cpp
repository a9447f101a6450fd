// The freedesktop Trash: an entry is renamed into "files/" of a Trash on its own file system,
// next to an info file that says where it came from and when. Nothing is ever copied, so an
// entry that cannot be renamed stays exactly where it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "Platform/Files.h"
#include "Platform/PercentEncoding.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;

// Entries are given up after this many taken names, so a full Trash cannot loop for ever.
constexpr int maximumNameAttempts = 10000;

std::unexpected<PosixError> failure(int code) { return std::unexpected(PosixError::fromErrno(code)); }

// The device of `path` or, when it does not exist yet, of its nearest existing ancestor.
std::expected<dev_t, PosixError> deviceOfNearestExisting(fs::path path) {
    for (;;) {
        struct stat info {};
        if (systemCalls().fstatat(AT_FDCWD, path.c_str(), &info, 0) == 0) return info.st_dev;
        if (errno != ENOENT && errno != ENOTDIR) return failure(errno);
        if (!path.has_relative_path()) return failure(ENOENT);
        path = path.parent_path();
    }
}

// Makes `folder` a real folder (0700 when new); a symbolic link or a file in its place fails.
std::expected<void, PosixError> makeFolder(const fs::path& folder) {
    if (systemCalls().mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    struct stat info {};
    if (systemCalls().lstat(folder.c_str(), &info) != 0) return failure(errno);
    if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
    return {};
}

// Makes `folder` and any missing ancestors.
std::expected<void, PosixError> makeFolders(const fs::path& folder) {
    struct stat info {};
    if (systemCalls().lstat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? std::expected<void, PosixError>{} : failure(ENOTDIR);
    }
    if (folder.has_relative_path() && folder.parent_path() != folder) {
        if (auto made = makeFolders(folder.parent_path()); !made) return made;
    }
    return makeFolder(folder);
}

// The top folder of the file system `device`: the highest ancestor of `start` on that device.
fs::path topFolder(const fs::path& start, dev_t device) {
    fs::path top = start;
    while (top.has_relative_path()) {
        struct stat info {};
        if (systemCalls().fstatat(AT_FDCWD, top.parent_path().c_str(), &info, 0) != 0 || info.st_dev != device) break;
        top = top.parent_path();
    }
    return top;
}

// The Trash to use for an entry on `device`, with its "files" and "info" folders in place.
struct TrashPlace {
    fs::path trash;
    fs::path top;  // empty for the home Trash, whose "Path" lines are absolute
};

std::expected<TrashPlace, PosixError> trashFor(const fs::path& entry, dev_t device, const fs::path& homeTrash) {
    auto homeDevice = deviceOfNearestExisting(homeTrash);
    TrashPlace place;
    if (homeDevice && *homeDevice == device) {
        place.trash = homeTrash;
        if (auto made = makeFolders(homeTrash); !made) return std::unexpected(made.error());
    } else {
        place.top = topFolder(entry.parent_path(), device);
        place.trash = place.top / (".Trash-" + std::to_string(systemCalls().getuid()));
        if (auto made = makeFolder(place.trash); !made) return std::unexpected(made.error());
    }
    for (const char* part : {"files", "info"}) {
        if (auto made = makeFolder(place.trash / part); !made) return std::unexpected(made.error());
    }
    // The rename must stay on one file system: a Trash mounted elsewhere is refused, never copied to.
    struct stat info {};
    if (systemCalls().fstatat(AT_FDCWD, (place.trash / "files").c_str(), &info, 0) != 0) return failure(errno);
    if (info.st_dev != device) return failure(EXDEV);
    return place;
}

std::string localDeletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The n-th name tried for `name`: the name itself, then "<stem>_<n><extension>".
std::string candidateName(const fs::path& name, int attempt) {
    if (attempt == 1) return name.string();
    return name.stem().string() + "_" + std::to_string(attempt) + name.extension().string();
}

std::expected<void, PosixError> writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = systemCalls().write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return failure(written < 0 ? errno : EIO);
        done += static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::expected<void, PosixError> moveToTrash(const fs::path& path, const fs::path& homeTrash) {
    std::error_code error;
    const fs::path entry = fs::absolute(path, error).lexically_normal();
    const fs::path home = fs::absolute(homeTrash, error).lexically_normal();
    if (error) return failure(error.value());
    if (!entry.has_filename()) return failure(EINVAL);
    struct stat info {};
    if (systemCalls().lstat(entry.c_str(), &info) != 0) return failure(errno);

    auto place = trashFor(entry, info.st_dev, home);
    if (!place) return std::unexpected(place.error());

    const std::string recordedPath = place->top.empty() ? entry.string() : entry.lexically_relative(place->top).string();
    const std::string record = "[Trash Info]\nPath=" + percentEncodedPath(recordedPath) +
                               "\nDeletionDate=" + localDeletionDate() + "\n";

    for (int attempt = 1; attempt <= maximumNameAttempts; ++attempt) {
        const std::string name = candidateName(entry.filename(), attempt);
        const fs::path infoFile = place->trash / "info" / (name + ".trashinfo");
        const fs::path target = place->trash / "files" / name;
        // The info file reserves the name: whoever creates it first owns it.
        UniqueFd fd(systemCalls().open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return failure(errno);
        }
        auto written = writeAll(fd.get(), record);
        if (written && systemCalls().fsync(fd.get()) != 0) written = failure(errno);
        fd.reset();
        if (!written) {
            systemCalls().unlink(infoFile.c_str());
            return std::unexpected(written.error());
        }
        if (systemCalls().renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        const int code = errno;
        systemCalls().unlink(infoFile.c_str());
        // A leftover in "files" without its info file: try the next name.
        if (code == EEXIST || code == ENOTEMPTY) continue;
        return failure(code);
    }
    return failure(EEXIST);
}

}  // namespace burlix
