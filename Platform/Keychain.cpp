#include "Platform/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Paths.h"

namespace burlix::Keychain {

namespace {

// A secret is a line of text; anything larger is not one of ours.
constexpr std::int64_t largestItemBytes = 64 * 1024;

std::filesystem::path folderOrDefault(const std::filesystem::path& folder) {
    return folder.empty() ? Paths::configHome() / "burlix" : folder;
}

}  // namespace

std::filesystem::path itemPath(std::string_view service, const std::filesystem::path& folder) {
    return folderOrDefault(folder) / std::string(service);
}

Lookup read(std::string_view service, const std::filesystem::path& folder) {
    const std::filesystem::path path = itemPath(service, folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return {Lookup::Status::missing, {}, 0};
        if (error == EACCES || error == ELOOP || error == EPERM) return {Lookup::Status::refused, {}, error};
        return {Lookup::Status::failed, {}, error};
    }
    UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return {Lookup::Status::failed, {}, errno};
    if (!S_ISREG(status.st_mode)) return {Lookup::Status::refused, {}, EINVAL};
    if (status.st_uid != ::geteuid() || (status.st_mode & 07177) != 0) return {Lookup::Status::refused, {}, EPERM};
    if (status.st_size > largestItemBytes) return {Lookup::Status::failed, {}, EFBIG};
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return {Lookup::Status::failed, {}, errno};
        }
        if (count == 0) break;
        data.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<std::int64_t>(data.size()) > largestItemBytes) return {Lookup::Status::failed, {}, EFBIG};
    }
    return {Lookup::Status::found, std::move(data), 0};
}

std::expected<void, PosixError> store(std::string_view service, std::string_view data,
                                      const std::filesystem::path& folder) {
    const std::filesystem::path home = folderOrDefault(folder);
    std::error_code error;
    std::filesystem::create_directories(home.parent_path(), error);
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(PosixError::last());
    return replaceFileAtomically(itemPath(service, folder), data, {}, 0600);
}

std::expected<void, PosixError> remove(std::string_view service, const std::filesystem::path& folder) {
    if (::unlink(itemPath(service, folder).c_str()) != 0 && errno != ENOENT) return std::unexpected(PosixError::last());
    return {};
}

}  // namespace burlix::Keychain
