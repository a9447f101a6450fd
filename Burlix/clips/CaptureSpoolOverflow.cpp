#include "Burlix/clips/CaptureSpoolOverflow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Digest.h"

namespace burlix::CaptureSpoolOverflow {
namespace {

namespace fs = std::filesystem;

std::mutex lock;
std::optional<fs::path> testingRuntime;  // guarded by lock
bool testingSet = false;                 // guarded by lock

fs::path runtimeFolder() {
    {
        std::lock_guard guard(lock);
        if (testingSet) return testingRuntime.value_or(fs::path());
    }
    return TestRun::runtime();
}

// The runtime folder when it can be trusted with captures: a directory (not a link) of this
// user's that nobody else may enter. Under a test run it is a plain folder of the test's home,
// made here.
std::optional<fs::path> trustedRuntime() {
    const fs::path runtime = runtimeFolder();
    if (runtime.empty() || !runtime.is_absolute()) return std::nullopt;
    if (TestRun::isActive() && runtime == TestRun::runtime()) (void)::mkdir(runtime.c_str(), 0700);
    struct stat status {};
    if (::lstat(runtime.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) return std::nullopt;
    return runtime;
}

fs::path overflowOf(const fs::path& runtime, const fs::path& spoolFolder) {
    const std::string digest = Digest::sha256Hex(PrivatePersistenceDirectory::systemPath(spoolFolder).native());
    return runtime / "burlix" / "capture-spool" / digest.substr(0, 16);
}

// Whether `folder` lies on another device than `spoolFolder` (whose nearest existing ancestor
// stands for it while it is missing).
bool onAnotherDevice(const fs::path& folder, const fs::path& spoolFolder) {
    struct stat overflow {};
    if (::stat(folder.c_str(), &overflow) != 0) return false;
    fs::path probe = spoolFolder;
    struct stat spool {};
    while (::stat(probe.c_str(), &spool) != 0) {
        if (!probe.has_parent_path() || probe.parent_path() == probe) return false;
        probe = probe.parent_path();
    }
    return overflow.st_dev != spool.st_dev;
}

std::int64_t filesBytes(const fs::path& folder) {
    std::int64_t total = 0;
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return 0;
    for (const fs::path& entry : *entries) {
        struct stat status {};
        if (::lstat(entry.c_str(), &status) == 0 && S_ISREG(status.st_mode)) total += std::int64_t(status.st_blocks) * 512;
    }
    return total;
}

}  // namespace

std::optional<fs::path> folderFor(const fs::path& spoolFolder, std::int64_t bytes) {
    const std::optional<fs::path> runtime = trustedRuntime();
    if (!runtime || !onAnotherDevice(*runtime, spoolFolder)) return std::nullopt;
    const fs::path folder = overflowOf(*runtime, spoolFolder);
    if (!PrivatePersistenceDirectory::prepare(folder)) return std::nullopt;
    if (filesBytes(folder) + bytes > capBytes) return std::nullopt;
    return folder;
}

std::optional<fs::path> existingFolderFor(const fs::path& spoolFolder) {
    const std::optional<fs::path> runtime = trustedRuntime();
    if (!runtime) return std::nullopt;
    const fs::path folder = overflowOf(*runtime, spoolFolder);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (!PrivatePersistenceDirectory::prepare(folder)) return std::nullopt;
    return folder;
}

void setRuntimeFolderForTesting(std::optional<fs::path> folder) {
    std::lock_guard guard(lock);
    testingSet = true;
    testingRuntime = std::move(folder);
}

}  // namespace burlix::CaptureSpoolOverflow
