#include "Burlix/clips/ClipFileLock.h"

#include <cerrno>

namespace burlix::ClipFileLock::detail {

namespace fs = std::filesystem;

std::expected<void, Error> withCurrent(const fs::path& clip, const std::function<void(const fs::path& current)>& body) {
    if (!folderLock) return std::unexpected(Error{Error::Kind::lock, PosixError{ENOLCK}});
    fs::path location = clip;
    for (int attempt = 0; attempt < maximumTries; ++attempt) {
        bool ran = false;
        std::optional<fs::path> moveTarget;
        bool gone = false;
        auto locked = folderLock(location, [&] {
            const std::optional<fs::path> latest = currentLocation ? currentLocation(location) : location;
            if (!latest) {
                gone = true;
                return;
            }
            if (latest->lexically_normal() == location.lexically_normal()) {
                body(location);
                ran = true;
            } else {
                moveTarget = *latest;
            }
        });
        if (!locked) {
            // A folder that moved away (a missed call's, renamed after what was found in it) leaves
            // no lock to take under its old name: the index says where its clips went.
            if (locked.error().code == ENOENT && currentLocation) {
                const std::optional<fs::path> latest = currentLocation(location);
                if (latest && latest->lexically_normal() != location.lexically_normal()) {
                    location = *latest;
                    continue;
                }
            }
            return std::unexpected(Error{Error::Kind::lock, locked.error()});
        }
        if (ran) return {};
        if (gone || !moveTarget) return std::unexpected(Error{Error::Kind::readFailed, {}});
        location = *moveTarget;
    }
    return std::unexpected(Error{Error::Kind::readFailed, {}});
}

}  // namespace burlix::ClipFileLock::detail
