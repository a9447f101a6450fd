#include "Burlix/clips/CaptureSpoolOverflow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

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
// The bytes claimed by the writes under way, by overflow folder.
std::map<fs::path, std::int64_t> claimed;  // guarded by lock

// The runtime folder and, when it is not trusted with captures, why.
struct Trust {
    std::optional<fs::path> runtime;
    std::string refusal;
};

fs::path overflowOf(const fs::path& runtime, const fs::path& spoolFolder) {
    const std::string digest = Digest::sha256Hex(PrivatePersistenceDirectory::systemPath(spoolFolder).native());
    return runtime / "burlix" / "capture-spool" / digest.substr(0, 16);
}

// The runtime folder when it can be trusted with captures: a directory (not a link) of this
// user's that nobody else may enter, whose folders on the way to the overflow folder of
// `spoolFolder` (when given) are no links either (those missing are made as private folders
// when first used). Under a test run it is a plain folder of the test's home, made here.
Trust trust(const fs::path& spoolFolder = {}) {
    const fs::path runtime = runtimeFolder();
    if (runtime.empty() || !runtime.is_absolute()) return {};
    if (TestRun::isActive() && runtime == TestRun::runtime()) (void)::mkdir(runtime.c_str(), 0700);
    struct stat status {};
    if (::lstat(runtime.c_str(), &status) != 0) return {};
    if (!S_ISDIR(status.st_mode)) return {std::nullopt, "link"};
    if (status.st_uid != ::geteuid()) return {std::nullopt, "owner"};
    if ((status.st_mode & 0077) != 0) return {std::nullopt, "mode"};
    fs::path step = runtime;
    for (const fs::path& name : (spoolFolder.empty() ? runtime / "burlix" / "capture-spool" : overflowOf(runtime, spoolFolder))
                                    .lexically_relative(runtime)) {
        step /= name;
        if (::lstat(step.c_str(), &status) != 0) break;
        if (!S_ISDIR(status.st_mode)) return {std::nullopt, "link"};
    }
    return {runtime, {}};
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

// The room the files of `folder` take, those of its "rejected" folder included.
std::int64_t filesBytes(const fs::path& folder, bool withRejected) {
    std::int64_t total = 0;
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return 0;
    for (const fs::path& entry : *entries) {
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0) continue;
        if (S_ISREG(status.st_mode)) total += std::int64_t(status.st_blocks) * 512;
        if (withRejected && S_ISDIR(status.st_mode) && entry.filename() == "rejected") total += filesBytes(entry, false);
    }
    return total;
}

}  // namespace

std::optional<fs::path> folderFor(const fs::path& spoolFolder) {
    const std::optional<fs::path> runtime = trust(spoolFolder).runtime;
    if (!runtime || !onAnotherDevice(*runtime, spoolFolder)) return std::nullopt;
    const fs::path folder = overflowOf(*runtime, spoolFolder);
    if (!PrivatePersistenceDirectory::prepare(folder)) return std::nullopt;
    return folder;
}

std::optional<fs::path> existingFolderFor(const fs::path& spoolFolder) {
    const std::optional<fs::path> runtime = trust(spoolFolder).runtime;
    if (!runtime) return std::nullopt;
    const fs::path folder = overflowOf(*runtime, spoolFolder);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (!PrivatePersistenceDirectory::prepare(folder)) return std::nullopt;
    return folder;
}

std::string refusal(const fs::path& spoolFolder) { return trust(spoolFolder).refusal; }

fs::path runtimeFolder() {
    {
        std::lock_guard guard(lock);
        if (testingSet) return testingRuntime.value_or(fs::path());
    }
    return TestRun::runtime();
}

Claim::Claim(fs::path folder, std::int64_t bytes) : folder_(std::move(folder)), bytes_(bytes) {}

Claim::Claim(Claim&& other) noexcept : folder_(std::move(other.folder_)), bytes_(std::exchange(other.bytes_, 0)) {}

Claim::~Claim() {
    if (bytes_ == 0) return;
    std::lock_guard guard(lock);
    auto found = claimed.find(folder_);
    if (found == claimed.end()) return;
    found->second -= bytes_;
    if (found->second <= 0) claimed.erase(found);
}

// What `folder` can hold when its files take `held`: the cap, or less on a small file system.
std::int64_t capacityWith(const fs::path& folder, std::int64_t held) {
    const std::optional<std::uint64_t> room = DurableIO::roomOnDisk(folder);
    if (!room) return capBytes;
    return std::min<std::int64_t>(capBytes, held + std::int64_t(std::min<std::uint64_t>(*room, std::uint64_t(capBytes))));
}

std::int64_t capacity(const fs::path& folder) { return capacityWith(folder, filesBytes(folder, true)); }

std::optional<Claim> claim(const fs::path& folder, std::int64_t bytes, Share share) {
    bytes = std::max<std::int64_t>(bytes, 0);
    std::lock_guard guard(lock);
    // Counted under the lock, so a write that claims next sees this one's bytes whether or not
    // they reached the folder yet (while they land they are counted twice, which errs safe).
    const std::int64_t held = filesBytes(folder, true);
    const std::int64_t others = claimed.contains(folder) ? claimed.at(folder) : 0;
    const std::int64_t limit = share == Share::whole ? capBytes : capacityWith(folder, held) / 2;
    if (held + others + bytes > limit) return std::nullopt;
    if (bytes > 0) claimed[folder] += bytes;
    return Claim(folder, bytes);
}

std::int64_t heldBytes(const fs::path& folder) { return filesBytes(folder, true); }

std::int64_t roomFor(std::int64_t bytes) {
    constexpr std::int64_t page = 4096;
    return (std::max<std::int64_t>(bytes, 0) + page - 1) / page * page;
}

void setRuntimeFolderForTesting(std::optional<fs::path> folder) {
    std::lock_guard guard(lock);
    testingSet = true;
    testingRuntime = std::move(folder);
}

}  // namespace burlix::CaptureSpoolOverflow
