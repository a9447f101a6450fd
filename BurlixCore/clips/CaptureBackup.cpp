#include "BurlixCore/clips/CaptureBackup.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace burlix::CaptureBackup {
namespace {

bool anyComponentIsUntrimmed(const std::filesystem::path& path) {
    for (const auto& component : path) {
        if (component == untrimmedFolderName) return true;
    }
    return false;
}

}  // namespace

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
            std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate.c_str(), nullptr), &std::free);
            if (!resolved) return true;
            return anyComponentIsUntrimmed(std::filesystem::path(resolved.get()));
        }
        if (errno != ENOENT) return true;
        if (candidate == candidate.root_path()) return true;
        candidate = candidate.parent_path();
    }
}

}  // namespace burlix::CaptureBackup
