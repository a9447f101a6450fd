#include "Burlix/clips/CaptureSpoolReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/persistence/DurableIO.h"
#include "Platform/Uuid.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

constexpr const char* slotPrefix = "slot-";
// The one reserve file of earlier versions, which could only be given back whole.
constexpr const char* formerReserveName = "space";
// Folders whose reserves are remembered: the program writes to one or two.
constexpr std::size_t maximumFolders = 64;

struct Reserve {
    std::optional<std::int64_t> held;  // the slots' allocated bytes; none until counted
    std::int64_t target = 0;           // the most `grow` was asked for in this run
};

struct State {
    std::mutex lock;
    std::map<fs::path, Reserve> reserves;  // guarded by lock
    std::set<fs::path> claimed;            // guarded by lock: slots a write is filling now
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

fs::path reserveFolder(const fs::path& spoolFolder) { return spoolFolder / CaptureSpool::reserveFolderName; }

// The space allocated to a file: what a write into it may fill without a new block.
std::int64_t allocatedBytes(const struct stat& status) { return std::int64_t(status.st_blocks) * 512; }

struct Slot {
    fs::path path;
    std::int64_t length = 0;
    std::int64_t allocated = 0;
};

// The slots of the reserve as they are on disk; none when the folder cannot be listed.
std::vector<Slot> listSlots(const fs::path& spoolFolder) {
    std::vector<Slot> slots;
    auto entries = DurableIO::contentsIfPresent(reserveFolder(spoolFolder));
    if (!entries) return slots;
    for (const fs::path& entry : *entries) {
        if (!entry.filename().native().starts_with(slotPrefix)) continue;
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        slots.push_back({entry, std::int64_t(status.st_size), allocatedBytes(status)});
    }
    return slots;
}

std::int64_t sumOf(const std::vector<Slot>& slots) {
    std::int64_t held = 0;
    for (const Slot& slot : slots) held += slot.allocated;
    return held;
}

Reserve& reserveOf(State& shared, const fs::path& spoolFolder) {
    if (shared.reserves.size() >= maximumFolders && !shared.reserves.contains(spoolFolder)) shared.reserves.clear();
    return shared.reserves[spoolFolder];
}

// Counts the reserve again from the disk at its next use.
void forgetHeld(const fs::path& spoolFolder) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    reserveOf(shared, spoolFolder).held.reset();
}

fs::path newSlotName(const fs::path& spoolFolder) {
    return reserveFolder(spoolFolder) / (std::string(slotPrefix) + Uuid::random().uuidString());
}

bool makeReserveFolder(const fs::path& spoolFolder) {
    return ::mkdir(reserveFolder(spoolFolder).c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes all of `bytes` at the start of the file open at `fd` (opened without truncating or
// appending: its offset is 0), in place.
std::expected<void, PosixError> writeInPlace(int fd, std::string_view bytes) {
    const SystemCalls& calls = systemCalls();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = calls.write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(PosixError::last());
        if (wrote == 0) return std::unexpected(PosixError{EIO});
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

// Claims the slot that takes `bytes` bytes with the least space, among those no other write
// fills now; none when no slot takes them.
std::optional<fs::path> claimSlot(const fs::path& spoolFolder, std::int64_t bytes) {
    std::vector<Slot> slots = listSlots(spoolFolder);
    std::erase_if(slots, [&](const Slot& slot) { return slot.length > bytes || slot.allocated < bytes; });
    std::ranges::sort(slots, [](const Slot& a, const Slot& b) {
        return a.allocated != b.allocated ? a.allocated < b.allocated : a.length > b.length;
    });
    State& shared = state();
    std::lock_guard guard(shared.lock);
    for (const Slot& slot : slots) {
        if (shared.claimed.insert(slot.path).second) return slot.path;
    }
    return std::nullopt;
}

void unclaim(const fs::path& slot) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    shared.claimed.erase(slot);
}

}  // namespace

std::int64_t CaptureSpoolReserve::heldBytes(const fs::path& spoolFolder) {
    State& shared = state();
    {
        std::lock_guard guard(shared.lock);
        if (const std::optional<std::int64_t> held = reserveOf(shared, spoolFolder).held) return *held;
    }
    const std::int64_t held = sumOf(listSlots(spoolFolder));
    std::lock_guard guard(shared.lock);
    reserveOf(shared, spoolFolder).held = held;
    return held;
}

std::int64_t CaptureSpoolReserve::grow(const fs::path& spoolFolder, std::int64_t wantedBytes) {
    State& shared = state();
    {
        std::lock_guard guard(shared.lock);
        Reserve& reserve = reserveOf(shared, spoolFolder);
        reserve.target = std::max(reserve.target, wantedBytes);
    }
    if (!makeReserveFolder(spoolFolder)) return heldBytes(spoolFolder);
    (void)::unlink((reserveFolder(spoolFolder) / formerReserveName).c_str());
    std::int64_t held = heldBytes(spoolFolder);
    while (held < wantedBytes) {
        const fs::path slot = newSlotName(spoolFolder);
        const UniqueFd fd(::open(slot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) break;
        struct stat status {};
        // Blocks past the end: the slot's length stays 0, so it takes a write of any size up to them.
        if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, slotBytes) != 0 || ::fstat(fd.get(), &status) != 0) {
            (void)::unlink(slot.c_str());
            break;
        }
        held += allocatedBytes(status);
    }
    std::lock_guard guard(shared.lock);
    reserveOf(shared, spoolFolder).held = held;
    return held;
}

std::expected<void, PosixError> CaptureSpoolReserve::write(const fs::path& spoolFolder, std::string_view bytes,
                                                           const fs::path& target, Placement placement, bool durable) {
    const std::optional<fs::path> slot = claimSlot(spoolFolder, static_cast<std::int64_t>(bytes.size()));
    if (!slot) return std::unexpected(PosixError{ENOSPC});
    struct Claim {
        const fs::path& slot;
        ~Claim() { unclaim(slot); }
    } const claim{*slot};
    {
        const UniqueFd fd(systemCalls().open(slot->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd) return std::unexpected(PosixError::last());
        if (auto written = writeInPlace(fd.get(), bytes); !written) return written;
        if (durable) {
            if (auto synced = DurableIO::sync(fd.get()); !synced) return synced;
        }
    }
    // A record replaced here is swapped into the slot's place, and so becomes a slot itself.
    std::expected<void, PosixError> placed = std::unexpected(PosixError{ENOENT});
    if (placement == Placement::replacingFile) placed = exchangePaths(*slot, target);
    if (!placed && placed.error().code == ENOENT) placed = moveWithoutReplacing(*slot, target);
    forgetHeld(spoolFolder);
    if (!placed) return placed;
    if (durable) {
        if (auto synced = DurableIO::syncDirectory(target.parent_path()); !synced) return synced;
        (void)DurableIO::syncDirectory(reserveFolder(spoolFolder));
    }
    return {};
}

bool CaptureSpoolReserve::takeBack(const fs::path& spoolFolder, const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const std::int64_t held = heldBytes(spoolFolder);
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        if (held >= reserveOf(shared, spoolFolder).target) return false;
    }
    if (!makeReserveFolder(spoolFolder) || !moveWithoutReplacing(file, newSlotName(spoolFolder))) return false;
    State& shared = state();
    std::lock_guard guard(shared.lock);
    Reserve& reserve = reserveOf(shared, spoolFolder);
    if (reserve.held) *reserve.held += allocatedBytes(status);
    return true;
}

}  // namespace burlix
