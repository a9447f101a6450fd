#include "Burlix/persistence/PrivatePersistenceDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"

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

// Fixed for the process, like TestRun's folders they come from; never destroyed, as writes may
// run at exit.
const Roots& privateRoots() {
    static const Roots* const roots = new Roots{systemPath(TestRun::applicationSupport() / "Burlix"),
                                                systemPath(TestRun::applicationSupport() / "Burlix")};
    return *roots;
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

// A folder a full prepare checked as its owner's: where it is and which directory it was.
struct CheckedFolder {
    fs::path folder;
    dev_t device = 0;
    ino_t inode = 0;
};

// The folders of each target that a full prepare accepted, so that preparing it again (every
// journal operation, every private file written) costs one lstat per owned folder instead of a
// walk from "/" with an open of each folder and a realpath. The same directory (device and inode)
// at each name, still a directory of the real user with mode 0700, is the folder that was checked:
// a link swapped in above it leads to another directory or to this same one. Anything else, or a
// failing lstat, prepares the target in full again. Keyed by the absolute path as the caller gave
// it; at most `preparedLimit` targets (then it starts afresh).
struct PreparedFolders {
    std::mutex lock;
    std::map<std::string, std::vector<CheckedFolder>, std::less<>> byTarget;
};
constexpr std::size_t preparedLimit = 256;

PreparedFolders& preparedFolders() {
    static auto* const prepared = new PreparedFolders();  // for the process: writes may run at exit
    return *prepared;
}

std::optional<std::vector<CheckedFolder>> preparedBefore(std::string_view target) {
    PreparedFolders& prepared = preparedFolders();
    std::lock_guard guard(prepared.lock);
    auto found = prepared.byTarget.find(target);
    if (found == prepared.byTarget.end()) return std::nullopt;
    return found->second;
}

void notePrepared(const std::string& target, std::vector<CheckedFolder> folders) {
    PreparedFolders& prepared = preparedFolders();
    std::lock_guard guard(prepared.lock);
    if (prepared.byTarget.size() >= preparedLimit && !prepared.byTarget.contains(target)) prepared.byTarget.clear();
    prepared.byTarget.insert_or_assign(target, std::move(folders));
}

void forgetPrepared(std::string_view target) {
    PreparedFolders& prepared = preparedFolders();
    std::lock_guard guard(prepared.lock);
    if (auto found = prepared.byTarget.find(target); found != prepared.byTarget.end()) prepared.byTarget.erase(found);
}

// Whether every folder a full prepare checked is still the directory it checked, as it left it.
bool stillPrepared(const std::vector<CheckedFolder>& folders) {
    const SystemCalls& calls = systemCalls();
    for (const CheckedFolder& checked : folders) {
        struct stat seen {};
        if (calls.lstat(checked.folder.c_str(), &seen) != 0) return false;
        if (!S_ISDIR(seen.st_mode) || seen.st_dev != checked.device || seen.st_ino != checked.inode ||
            seen.st_uid != calls.getuid() || (seen.st_mode & permissionBits) != privateFolderMode) {
            return false;
        }
    }
    return !folders.empty();
}

// The walk of `prepare`: creates and checks every folder of `directory`, and lists in `checked`
// the folders it checked as the user's own.
std::expected<void, PosixError> prepareInFull(const fs::path& directory, std::vector<CheckedFolder>& checked) {
    const fs::path target = systemPath(directory);
    const Roots& roots = privateRoots();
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
            if (auto owned = checkOwnedFolder(folder, seen); !owned) return owned;
            checked.push_back(CheckedFolder{folder, seen.st_dev, seen.st_ino});
        }
    }

    // Catches any alias (a link swapped in after the walk, a bind of a different name) that the
    // component checks could not see.
    if (resolvedRealPath(target.c_str()) != target.native()) return refused();
    return {};
}

}  // namespace

fs::path systemPath(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ignored);
    std::string normal = absolute.lexically_normal().native();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();

    // System folders: resolved once, as they do not move while the program runs. Never
    // destroyed: a background flush may still ask while the process exits.
    using Prefixes = std::array<std::pair<std::string_view, std::string>, 2>;
    static const Prefixes* const prefixes = new Prefixes{{
        {"/var", resolvedRealPath("/var").value_or("/var")},
        {"/tmp", resolvedRealPath("/tmp").value_or("/tmp")},
    }};
    for (const auto& [prefix, resolved] : *prefixes) {
        std::string_view text = normal;
        if (!text.starts_with(prefix) || (text.size() != prefix.size() && text[prefix.size()] != '/')) continue;
        return fs::path(resolved + std::string(text.substr(prefix.size())));
    }
    return fs::path(normal);
}

std::expected<void, PosixError> prepare(const fs::path& directory) {
    // A relative path depends on the working folder: it is prepared in full every time.
    const bool remembered = directory.is_absolute();
    if (remembered) {
        if (auto before = preparedBefore(directory.native()); before && stillPrepared(*before)) return {};
    }
    std::vector<CheckedFolder> checked;
    auto prepared = prepareInFull(directory, checked);
    if (remembered) {
        if (prepared) {
            notePrepared(directory.native(), std::move(checked));
        } else {
            forgetPrepared(directory.native());
        }
    }
    return prepared;
}

std::expected<void, PosixError> prepareIfPrivate(const fs::path& path) {
    const fs::path target = systemPath(path);
    const Roots& roots = privateRoots();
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
