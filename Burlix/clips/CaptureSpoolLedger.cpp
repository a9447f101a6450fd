// The ledger of the captures that wait with nothing on disk, which a kill loses: kept true in
// place, so that the next start says how many were lost and why.
#include "Burlix/clips/CaptureSpoolState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/persistence/DurableIO.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

namespace burlix::capture_spool {

// --- the ledger of captures with nothing on disk ----------------------------------------------
//
// A fixed-size text at the start of "reserve/unspooled": compact JSON {"run", "unspooled",
// "reason", "overflowed", "written", "said"} padded with spaces ("overflowed": the captures kept in
// the overflow folder, which a logout takes; "written": how many texts the run had written before
// this one; "said": the run whose ledger in the other place this run read and said). Its bytes are
// written once, when a listing first opens it, and only overwritten in place afterwards, so it can
// be kept true on a disk with no room left.
//
// A launch on a full disk whose ledger cannot be written in place (one an earlier build made on
// btrfs, copied on write) keeps this run's ledger in the overflow folder instead ("unspooled"
// there, a tmpfs: no new block is asked of the home disk), and removes the home file it has said,
// so that it is said once. The next start reads both: the same run's two texts count once (the
// one written last), a text that the other names as said is not said again, and two runs' texts
// are each said. Once the home ledger takes this run's text, the copy in the overflow folder goes.

// What a ledger file says.
struct LedgerText {
    std::string run;
    std::int64_t unspooled = 0;
    std::string reason;
    std::optional<std::int64_t> overflowed;  // none from versions that did not say
    std::int64_t written = 0;
    std::string said;
};

std::string ledgerText(const LedgerState& now, std::int64_t written, std::string_view said) {
    json::Value object{{"run", spool().run.uuidString()}, {"unspooled", now.count}, {"reason", now.reason},
                       {"overflowed", now.overflowed}, {"written", written}, {"said", std::string(said)}};
    std::string text = json::compact(object).value_or("{}");
    text.resize(CaptureSpool::ledgerBytes - 1, ' ');
    text.push_back('\n');
    return text;
}

bool writeLedger(int fd, const LedgerState& now, std::int64_t written, std::string_view said) {
    const std::string text = ledgerText(now, written, said);
    ssize_t result = 0;
    do {
        result = ::pwrite(fd, text.data(), text.size(), 0);
    } while (result < 0 && errno == EINTR);
    return result == static_cast<ssize_t>(text.size());
}

// The ledger at `path` when it is one of another run; none when it is missing, unreadable or this
// run's.
std::optional<LedgerText> readLedger(const fs::path& path) {
    std::string text(CaptureSpool::ledgerBytes, '\0');
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const ssize_t got = fd ? ::pread(fd.get(), text.data(), text.size(), 0) : -1;
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto run = json::requireString(*value, "run");
    if (!run || *run == spool().run.uuidString()) return std::nullopt;
    LedgerText ledger;
    ledger.run = *run;
    auto count = json::requireInt(*value, "unspooled");
    auto reason = json::requireString(*value, "reason");
    if (count && reason) {
        ledger.unspooled = *count;
        ledger.reason = *reason;
    }
    if (auto overflowed = json::requireInt(*value, "overflowed")) ledger.overflowed = *overflowed;
    if (auto written = json::requireInt(*value, "written")) ledger.written = *written;
    if (auto said = json::requireString(*value, "said")) ledger.said = *said;
    return ledger;
}

// The earlier runs' ledgers to say, of the one at home and the one in the overflow folder.
std::vector<LedgerText> ledgersToSay(std::optional<LedgerText> home, std::optional<LedgerText> elsewhere) {
    if (home && elsewhere) {
        if (home->run == elsewhere->run) {
            return {elsewhere->written > home->written ? std::move(*elsewhere) : std::move(*home)};
        }
        if (elsewhere->said == home->run) home.reset();
        else if (home->said == elsewhere->run) elsewhere.reset();
    }
    std::vector<LedgerText> said;
    for (std::optional<LedgerText>* ledger : {&home, &elsewhere}) {
        if (*ledger) said.push_back(std::move(**ledger));
    }
    return said;
}

// Says what the earlier runs' ledgers of `folder` hold (captures they lost, counted under "lost")
// and keeps how many they kept in the overflow folder for `sayOverflowLost`. On `queue`.
void sayEarlierLedgers(const fs::path& folder, Folder& entry, const fs::path& homePath) {
    std::optional<LedgerText> home = readLedger(homePath);
    std::optional<LedgerText> elsewhere;
    if (const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder)) {
        elsewhere = readLedger(*place / CaptureSpool::ledgerFileName);
    }
    Spool& state = spool();
    {
        std::lock_guard guard(state.ledgerLock);
        Ledger& ledger = state.ledgers[folder];
        ledger.saidHomeRun = home ? home->run : std::string();
        ledger.saidElsewhereRun = elsewhere ? elsewhere->run : std::string();
    }
    std::int64_t overflowed = -1;
    for (const LedgerText& ledger : ledgersToSay(std::move(home), std::move(elsewhere))) {
        if (ledger.overflowed) overflowed = std::max<std::int64_t>(overflowed, 0) + *ledger.overflowed;
        if (ledger.unspooled <= 0) continue;
        Log::line("capture-spool-lost", {{"count", ledger.unspooled}, {"reason", ledger.reason}, {"folder", folder.native()}});
        std::lock_guard guard(state.lock);
        state.lost += ledger.unspooled;
        state.lostReason = ledger.reason;
    }
    entry.earlierOverflowed = overflowed;
}

// What the ledger of `folder` says now, and the run its text names as said, for a file about to
// be opened with it.
std::pair<LedgerState, std::string> ledgerNow(const fs::path& folder, bool home) {
    Spool& state = spool();
    std::lock_guard guard(state.ledgerLock);
    const Ledger& ledger = state.ledgers[folder];
    return {ledger.state, home ? ledger.saidElsewhereRun : ledger.saidHomeRun};
}

// Keeps this run's ledger of `folder` in its overflow folder, where there is one, while the home
// file takes no write; then removes the home file, whose text has been said. On `queue`.
void openLedgerElsewhere(const fs::path& folder, const fs::path& homePath) {
    Spool& state = spool();
    {
        std::lock_guard guard(state.ledgerLock);
        if (state.ledgers[folder].elsewhere) return;
    }
    const std::optional<fs::path> place = CaptureSpoolOverflow::folderFor(folder);
    if (!place) return;
    const fs::path path = *place / CaptureSpool::ledgerFileName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    const auto [written, said] = ledgerNow(folder, false);
    if (!fd || !writeLedger(fd.get(), written, ++state.ledgerWrites, said) || !DurableIO::sync(fd.get())) return;
    bool homeSaid = false;
    {
        std::lock_guard guard(state.ledgerLock);
        Ledger& ledger = state.ledgers[folder];
        // A click counted meanwhile.
        if (!(ledger.state == written)) (void)writeLedger(fd.get(), ledger.state, ++state.ledgerWrites, ledger.saidHomeRun);
        ledger.elsewhere = std::move(fd);
        ledger.elsewherePath = path;
        homeSaid = !ledger.saidHomeRun.empty();
    }
    if (homeSaid && ::unlink(homePath.c_str()) == 0) (void)DurableIO::syncDirectory(homePath.parent_path());
}

// Opens the ledger of `folder` for this run, unless it is open: reads what earlier runs left
// (said once, as lost captures), then makes the home file again with this run's text, to be
// overwritten in place (a ledger an earlier version made on btrfs would be copied on write, which
// a full disk refuses). Without room for that, the file there is written in place. A ledger that
// takes neither is said once (`capture-spool-ledger-unwritable`), kept in the overflow folder
// meanwhile, and tried again at the next listing. On `queue`.
void openLedger(const fs::path& folder, Folder& entry) {
    Spool& state = spool();
    {
        std::lock_guard guard(state.ledgerLock);
        if (state.ledgers[folder].home) return;
    }
    const fs::path reserveFolder = folder / CaptureSpool::reserveFolderName;
    const fs::path path = reserveFolder / CaptureSpool::ledgerFileName;
    if (!entry.earlierRead) {
        entry.earlierRead = true;
        sayEarlierLedgers(folder, entry, path);
    }
    const auto [written, said] = ledgerNow(folder, true);
    UniqueFd fd;
    // Never through a link.
    struct stat folderStatus {};
    const bool folderMade = (::mkdir(reserveFolder.c_str(), 0700) == 0 || errno == EEXIST) &&
                            ::lstat(reserveFolder.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode);
    if (folderMade && CaptureSpoolReserve::remakeInPlace(path, ledgerText(written, ++state.ledgerWrites, said), 0)) {
        fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    } else if (folderMade) {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat status {};
        if (fd && ::fstat(fd.get(), &status) == 0 && status.st_size == 0) (void)overwriteInPlace(fd.get());
        if (fd && (!writeLedger(fd.get(), written, ++state.ledgerWrites, said) || !DurableIO::sync(fd.get()))) {
            fd.reset();
        }
    }
    if (!fd) {
        if (!entry.ledgerRefused) {
            entry.ledgerRefused = true;
            Log::line("capture-spool-ledger-unwritable", {{"folder", folder.native()}});
        }
        openLedgerElsewhere(folder, path);
        return;
    }
    fs::path elsewhere;
    bool earlierElsewhere = false;
    {
        std::lock_guard guard(state.ledgerLock);
        Ledger& ledger = state.ledgers[folder];
        // A click counted meanwhile.
        if (!(ledger.state == written)) (void)writeLedger(fd.get(), ledger.state, ++state.ledgerWrites, ledger.saidElsewhereRun);
        ledger.home = std::move(fd);
        // The home file holds this run's count now: a copy elsewhere, this run's or an earlier
        // one's said above, would only be read again.
        if (ledger.elsewhere) {
            ledger.elsewhere.reset();
            elsewhere = ledger.elsewherePath;
        }
        earlierElsewhere = !ledger.saidElsewhereRun.empty();
    }
    if (!elsewhere.empty()) {
        (void)::unlink(elsewhere.c_str());
    } else if (earlierElsewhere) {
        if (const std::optional<fs::path> place = CaptureSpoolOverflow::existingFolderFor(folder)) {
            (void)::unlink((*place / CaptureSpool::ledgerFileName).c_str());
        }
    }
}

// Why a capture's write failed, as a ledger says it.
std::string ledgerReason(const ClipFileError& error) {
    const auto cause = CaptureSaveHolds::causeOf(error);
    return cause ? std::string(CaptureSaveHolds::rawValue(*cause)) : "write-failed";
}

// Writes `now`, counting `counted`, into the open ledgers of `ledger` when it differs from what
// they say. Under `ledgerLock`.
void writeLedgers(Ledger& ledger, const LedgerState& now, std::set<Uuid> counted) {
    if (!ledger.home && !ledger.elsewhere) return;
    if (now == ledger.state) {
        ledger.counted = std::move(counted);
        return;
    }
    Spool& state = spool();
    const std::int64_t written = ++state.ledgerWrites;
    bool kept = true;
    if (ledger.home) kept = writeLedger(ledger.home.get(), now, written, ledger.saidElsewhereRun);
    if (ledger.elsewhere) kept = writeLedger(ledger.elsewhere.get(), now, written, ledger.saidHomeRun) && kept;
    if (kept) {
        ledger.state = now;
        ledger.counted = std::move(counted);
    }
}

// Brings every open ledger up to date: the captures of its folder whose work waits in `failed`
// with no record of theirs on disk, those whose click found no place for their first record, and
// the reason of the first one's last failure. On `queue`.
void updateLedgers() {
    Spool& state = spool();
    // Read before the admissions themselves: one admitted after it moves the number again.
    state.admissionsCounted = state.admissions.load(std::memory_order_acquire);
    std::set<Uuid> waiting;
    for (const auto& [id, operation] : state.failed) waiting.insert(id);
    std::erase_if(state.failures, [&](const auto& entry) { return !waiting.contains(entry.first); });
    // Held throughout, so that a click's own count is never written over by an older one.
    std::lock_guard ledgerGuard(state.ledgerLock);
    std::map<fs::path, LedgerState> now;
    std::map<fs::path, std::set<Uuid>> counted;
    {
        std::lock_guard guard(state.lock);
        state.candidatesWaiting = 0;
        for (const auto& [id, kept] : state.overflowed) ++now[kept.home].overflowed;
        for (const auto& [id, failure] : state.failures) {
            if (state.durableDates.contains(id) || state.abandoned.contains(id)) continue;
            if (state.candidates.contains(id)) ++state.candidatesWaiting;
            LedgerState& ledger = now[failure.first];
            ++ledger.count;
            counted[failure.first].insert(id);
            if (ledger.reason.empty() && failure.second) ledger.reason = ledgerReason(*failure.second);
        }
        for (const auto& [id, refusal] : state.refusedAtOnce) {
            if (state.durableDates.contains(id) || state.abandoned.contains(id) ||
                !counted[refusal.first].insert(id).second) {
                continue;
            }
            LedgerState& ledger = now[refusal.first];
            ++ledger.count;
            if (ledger.reason.empty()) ledger.reason = ledgerReason(refusal.second);
        }
        // Work queued and not tried yet has nothing on disk either, and behind the retries of a
        // failing disk it may wait long: counted where the disk fails. (Where it does not, the
        // work lands within moments, and a count written before it lands would be said again
        // beside the record a kill leaves.)
        for (const auto& [id, folder] : state.queuedFolders) {
            const auto failing = now.find(folder);
            if (failing == now.end() || failing->second.count == 0 || state.durableDates.contains(id) ||
                state.abandoned.contains(id) || !state.outstanding.contains(id) || !counted[folder].insert(id).second) {
                continue;
            }
            ++failing->second.count;
        }
    }
    for (auto& [folder, ledger] : state.ledgers) {
        const auto found = now.find(folder);
        writeLedgers(ledger, found == now.end() ? LedgerState{} : found->second, std::move(counted[folder]));
    }
}

// The ledger of `folder` brought up to date from what is known off the queue: what the queue
// counted last and still waits, the click refusals of the folder, and, once the folder fails,
// the work it has queued and not tried yet, as the queue counts it; the captures kept in its
// overflow folder. A click's refusal shows its disk fails before the queue has tried anything.
// Any thread.
void updateLedgerAtOnce(const fs::path& folder) {
    Spool& state = spool();
    std::lock_guard ledgerGuard(state.ledgerLock);
    const auto found = state.ledgers.find(folder);
    if (found == state.ledgers.end()) return;
    Ledger& ledger = found->second;
    LedgerState now{.reason = ledger.state.reason};
    std::set<Uuid> counted;
    {
        std::lock_guard guard(state.lock);
        const auto waits = [&](const Uuid& id) { return !state.durableDates.contains(id) && !state.abandoned.contains(id); };
        for (const auto& [id, kept] : state.overflowed) now.overflowed += kept.home == folder ? 1 : 0;
        for (const Uuid& id : ledger.counted) {
            if (waits(id)) counted.insert(id);
        }
        for (const auto& [id, refusal] : state.refusedAtOnce) {
            if (refusal.first != folder || !waits(id)) continue;
            counted.insert(id);
            if (now.reason.empty()) now.reason = ledgerReason(refusal.second);
        }
        if (!counted.empty()) {
            for (const auto& [id, queued] : state.queuedFolders) {
                if (queued == folder && state.outstanding.contains(id) && waits(id)) counted.insert(id);
            }
        }
    }
    now.count = std::int64_t(counted.size());
    if (now.count == 0) now.reason.clear();
    writeLedgers(ledger, now, std::move(counted));
}

// Says how many of the captures an earlier run's ledger of `folder` kept in the overflow folder
// this first listing did not find there, once, and counts them as lost: those whose records it
// found damaged there (`damaged`, their samples set aside at home), and the others, gone with the
// runtime folder (a logout empties it). On `queue`.
void sayOverflowLost(const fs::path& folder, std::int64_t found, std::int64_t damaged) {
    Spool& state = spool();
    auto entry = state.reserves.find(folder);
    if (entry == state.reserves.end() || entry->second.earlierOverflowed < 0) return;
    const std::int64_t missing = entry->second.earlierOverflowed - found;
    entry->second.earlierOverflowed = -1;
    if (missing <= 0) return;
    const std::int64_t spoilt = std::min(missing, damaged);
    // Why the others: the runtime folder is refused now, or gone, or was emptied.
    const std::string refusal = CaptureSpoolOverflow::refusal(folder);
    const std::string gone = !refusal.empty()                                  ? "runtime-folder-refused"
                             : CaptureSpoolOverflow::runtimeFolder().empty() ? "runtime-folder-missing"
                                                                               : "runtime-folder-emptied";
    for (const auto& [count, reason] : {std::pair<std::int64_t, std::string>{spoilt, "runtime-folder-record-damaged"},
                                        std::pair<std::int64_t, std::string>{missing - spoilt, gone}}) {
        if (count <= 0) continue;
        Log::line("capture-spool-lost", {{"count", count}, {"reason", reason}, {"folder", folder.native()}});
        std::lock_guard guard(state.lock);
        state.lost += count;
        state.lostReason = reason;
    }
}

}  // namespace burlix::capture_spool
