#pragma once
// InstanceLock: the one running application per user. The application holds an exclusive
// `flock` on ".instance.lock" in its data folder ("Burlix" in the Application Support folder)
// for its whole life; command-line modes that must not run beside it (the settings import) take
// the same lock for as long as they work, so that the application cannot start meanwhile either.
#include <expected>
#include <filesystem>

#include "Platform/Files.h"

namespace burlix::InstanceLock {

// The lock file: TestRun::applicationSupport() / "Burlix" / ".instance.lock".
std::filesystem::path defaultPath();

// Takes the lock without waiting; the lock is held until the returned object is destroyed.
// EAGAIN: another process holds it (the application runs). Other errors: the folder or file
// could not be prepared or opened. The folder is created private (0700), the file 0600.
std::expected<FileLock, PosixError> tryAcquire(const std::filesystem::path& path = defaultPath());

}  // namespace burlix::InstanceLock
