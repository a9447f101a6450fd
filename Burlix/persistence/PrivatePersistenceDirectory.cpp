#include "Burlix/persistence/PrivatePersistenceDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "BurlixCore/support/TestRun.h"

namespace burlix::PrivatePersistenceDirectory {
namespace {

namespace fs = std::filesystem;

constexpr mode_t privateFolderMode = 0700;
constexpr mode_t privateFileMode = 0600;
constexpr mode_t permissionBits = 07777;  // set-id and sticky bits count too

std::unexpected<PosixError> refused() { return std::unexpected(PosixError{EIO}); }

// A path is "at" a folder when the strings are equal, "inside" it when it continues with "/".
bool isAtOrInside(const fs::path& path, const fs::path& folder) {
    std::string_view text = path.native();
    std::string_view prefix = folder.native();
    if (!text.starts_with(prefix)) return false;
    return text.size() == prefix.size() || text[prefix.size()] == '/' || prefix == "/";
}

// The private root in its two forms. On the Mac one was based on the home folder and one on the
// Application Support lookup; here both come from TestRun's Application Support folder, and
// they are still compared so that a future divergence refuses private work instead of splitting
// it over two folders.
struct Roots {
    fs::path home;
    fs::path support;
};

Roots privateRoots() {
    return Roots{systemPath(TestRun::applicationSupport() / "Burlix"),
                 systemPath(TestRun::applicationSupport() / "Burlix")};
}

std::optional<std::string> resolvedPath(const char* path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// The checks of one folder at or below the check root: opened without following a link, it must
// be the directory that lstat saw, owned by the real user; its mode is tightened to 0700.
std::expected<void, PosixError> checkOwnedFolder(const fs::path& folder, const struct stat& seen) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd) return refused();
    struct stat opened {};
    if (calls.fstat(fd.get(), &opened) != 0) return refused();
    if (!S_ISDIR(opened.st_mode) || opened.st_uid != calls.getuid() || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino) {
        return refused();
    }
    if ((opened.st_mode & permissionBits) != privateFolderMode && calls.fchmod(fd.get(), privateFolderMode) != 0) {
        return refused();
    }
    return {};
}

}  // namespace

fs::path systemPath(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ignored);
    std::string normal = absolute.lexically_normal().native();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();

    for (std::string_view prefix : {std::string_view("/var"), std::string_view("/tmp")}) {
        std::string_view text = normal;
        if (!text.starts_with(prefix) || (text.size() != prefix.size() && text[prefix.size()] != '/')) continue;
        std::string resolved = resolvedPath(std::string(prefix).c_str()).value_or(std::string(prefix));
        return fs::path(resolved + std::string(text.substr(prefix.size())));
    }
    return fs::path(normal);
}

std::expected<void, PosixError> prepare(const fs::path& directory) {
    const fs::path target = systemPath(directory);
    const Roots roots = privateRoots();
    if (isAtOrInside(target, roots.support) && roots.support != roots.home) return refused();
    const fs::path& checkRoot = isAtOrInside(target, roots.home) ? roots.home : target;

    const SystemCalls& calls = systemCalls();
    fs::path folder = target.root_path();
    for (const fs::path& component : target.relative_path()) {
        folder /= component;
        struct stat seen {};
        if (calls.lstat(folder.c_str(), &seen) != 0) {
            if (errno != ENOENT) return std::unexpected(PosixError::last());
            if (calls.mkdir(folder.c_str(), privateFolderMode) != 0 && errno != EEXIST) return refused();
            if (calls.lstat(folder.c_str(), &seen) != 0) return refused();
        }
        if (!S_ISDIR(seen.st_mode)) return refused();
        if (isAtOrInside(folder, checkRoot)) {
            if (auto checked = checkOwnedFolder(folder, seen); !checked) return checked;
        }
    }

    // Catches any alias (a link swapped in after the walk, a bind of a different name) that the
    // component checks could not see.
    if (resolvedPath(target.c_str()) != target.native()) return refused();
    return {};
}

std::expected<void, PosixError> prepareIfPrivate(const fs::path& path) {
    const fs::path target = systemPath(path);
    const Roots roots = privateRoots();
    if (!isAtOrInside(target, roots.home) && !isAtOrInside(target, roots.support)) return {};
    if (roots.support != roots.home) return refused();
    return prepare(target.parent_path());
}

std::expected<UniqueFd, PosixError> openFile(const fs::path& path, int flags) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, privateFileMode));
    if (!fd) return std::unexpected(PosixError::last());
    struct stat status {};
    if (calls.fstat(fd.get(), &status) != 0) return refused();
    if (!S_ISREG(status.st_mode) || status.st_uid != calls.getuid() || status.st_nlink != 1) return refused();
    if ((status.st_mode & permissionBits) != privateFileMode && calls.fchmod(fd.get(), privateFileMode) != 0) {
        return refused();
    }
    return fd;
}

}  // namespace burlix::PrivatePersistenceDirectory
