#include "BurlixCore/clips/CaptureBackup.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Files.h"

namespace burlix::CaptureBackup {
namespace {

bool anyComponentIsUntrimmed(const std::filesystem::path& path) {
    for (const auto& component : path) {
        if (component == untrimmedFolderName) return true;
    }
    return false;
}

// Appends the unprotected entries below `folder` to `result`, depth first.
void collectLiveFiles(const std::filesystem::path& folder, EnumerationOptions options,
                      std::vector<std::filesystem::path>& result) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    // Whatever could be listed is walked; an error part-way only hides the rest of this folder.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (options.skipsHiddenFiles && entry.filename().native().starts_with('.')) continue;
        if (isProtected(entry)) continue;
        result.push_back(entry);
        std::error_code statusError;
        if (std::filesystem::symlink_status(entry, statusError).type() == std::filesystem::file_type::directory) {
            collectLiveFiles(entry, options, result);
        }
    }
}

}  // namespace

std::vector<std::filesystem::path> liveFiles(const std::filesystem::path& folder, EnumerationOptions options) {
    std::vector<std::filesystem::path> result;
    if (isProtected(folder)) return result;
    collectLiveFiles(folder, options, result);
    return result;
}

bool hasUntrimmedComponent(const std::filesystem::path& path) {
    return anyComponentIsUntrimmed(path) || anyComponentIsUntrimmed(path.lexically_normal());
}

bool isProtected(const std::filesystem::path& url) {
    if (hasUntrimmedComponent(url)) return true;

    std::error_code error;
    std::filesystem::path candidate = std::filesystem::absolute(url, error).lexically_normal();
    if (error) return true;
    // A trailing separator leaves an empty last component behind; it names the same folder.
    if (!candidate.has_filename() && candidate != candidate.root_path()) candidate = candidate.parent_path();

    for (;;) {
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) == 0) {
            const std::optional<std::string> resolved = resolvedRealPath(candidate);
            return !resolved || anyComponentIsUntrimmed(std::filesystem::path(*resolved));
        }
        if (errno != ENOENT) return true;
        if (candidate == candidate.root_path()) return true;
        candidate = candidate.parent_path();
    }
}

}  // namespace burlix::CaptureBackup
