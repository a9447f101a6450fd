#pragma once
// A disk that refuses data, through the system-call seam: every write, or only those into files
// under a folder, fails with the given error (ENOSPC for a full disk), while names, folders and
// empty files are still made. Lasts until the optional is reset.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "Platform/Files.h"

namespace burlix::test {

// The path an open descriptor names, as /proc tells it.
inline std::string pathOfDescriptor(int fd) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Every write, or only those into files whose path begins with `under`, fails with `code`.
inline void refuseWrites(std::optional<SystemCallOverride>& calls, int code, std::string under = {}) {
    calls.emplace([code, under](SystemCalls& table) {
        table.write = [code, under](int fd, const void* buffer, size_t count) -> ssize_t {
            if (!under.empty() && !pathOfDescriptor(fd).starts_with(under)) return realSystemCalls().write(fd, buffer, count);
            errno = code;
            return -1;
        };
    });
}

}  // namespace burlix::test
