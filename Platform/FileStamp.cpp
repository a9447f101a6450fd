#include "Platform/FileStamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "Platform/Files.h"

namespace burlix {

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
    struct stat status {};
    if (systemCalls().lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return FileStamp{};
        return std::nullopt;
    }
    return FileStamp{true, status.st_dev, status.st_ino, status.st_size,
                     std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace burlix
