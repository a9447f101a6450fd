#include "Burlix/persistence/InstanceLock.h"

#include <fcntl.h>

#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/support/TestRun.h"

namespace burlix::InstanceLock {

std::filesystem::path defaultPath() { return TestRun::applicationSupport() / "Burlix" / ".instance.lock"; }

std::expected<FileLock, PosixError> tryAcquire(const std::filesystem::path& path) {
    if (auto prepared = PrivatePersistenceDirectory::prepare(path.parent_path()); !prepared) {
        return std::unexpected(prepared.error());
    }
    auto fd = PrivatePersistenceDirectory::openFile(path, O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(fd.error());
    return FileLock::acquire(std::move(*fd), LockMode::exclusive, LockWait::dontBlock);
}

}  // namespace burlix::InstanceLock
