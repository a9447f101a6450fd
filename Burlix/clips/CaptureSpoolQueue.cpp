// The capture spool's queue: every disk write runs on one serial queue; work that fails stays
// pending in submission order, blocks only its own capture's later work, is retried whenever
// anything runs, and keeps its copies for a bounded number of captures.
#include "Burlix/clips/CaptureSpoolState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Log.h"

namespace burlix::capture_spool {

// Never destroyed: work may still be queued while the process exits.
Spool& spool() {
    static Spool* const instance = new Spool;
    return *instance;
}

// --- bookkeeping ----------------------------------------------------------------------------

void completed(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    const auto found = state.outstanding.find(id);
    if (found == state.outstanding.end() || found->second <= 1) {
        if (found != state.outstanding.end()) state.outstanding.erase(found);
        state.queuedFolders.erase(id);
        state.abandoned.erase(id);
        state.refusedAtOnce.erase(id);
        return;
    }
    --found->second;
}

// Keeps the copies of the newest `maximumQueuedCaptures` captures whose writes failed, and gives
// up those of older ones: while the disk refuses every write, captures go on coming, and each
// failed write holds its samples. A capture given up keeps what of it is already on disk and one
// empty entry, so that it still counts as not durable and its record is not mistaken for whole
// (its owner, which holds the capture, writes it complete when it saves again). Logged and counted
// once per capture. On `queue`.
void bound() {
    Spool& state = spool();
    std::vector<Uuid> holding;  // captures with copies, oldest (first waiting) first
    std::set<Uuid> withCopies;
    for (const auto& [id, operation] : state.failed) {
        if (std::ranges::find(holding, id) == holding.end()) holding.push_back(id);
        if (operation) withCopies.insert(id);
    }
    std::erase_if(holding, [&](const Uuid& id) { return !withCopies.contains(id); });
    // Candidates' copies are given up first, the oldest first: other captures keep theirs.
    {
        std::lock_guard guard(state.lock);
        std::ranges::stable_partition(holding, [&](const Uuid& id) { return state.candidates.contains(id); });
    }
    while (holding.size() > CaptureSpool::maximumQueuedCaptures) {
        const Uuid id = holding.front();
        holding.erase(holding.begin());
        // Work that arrived after the capture was given up goes the same way, unannounced.
        const bool givenUpBefore = std::ranges::any_of(state.failed, [&](const auto& entry) {
            return entry.first == id && !entry.second;
        });
        bool kept = false;
        std::erase_if(state.failed, [&](auto& entry) {
            if (entry.first != id) return false;
            if (!kept) {  // the first entry of the capture stays, emptied, with its count
                kept = true;
                entry.second = nullptr;
                return false;
            }
            completed(id);
            return true;
        });
        if (givenUpBefore) continue;
        {
            std::lock_guard guard(state.lock);
            ++state.dropped;
        }
        Log::line("capture-spool-dropped", {{"record", id.uuidString()}, {"queued", std::int64_t(CaptureSpool::maximumQueuedCaptures)}});
    }
}

// Runs the pending operations in order, but those of `skipping`; an operation of a capture that
// already failed in this pass waits, so one capture's operations reach the disk in submission
// order. The list stays whole while they run (no operation adds pending work), so that work
// admitted meanwhile is counted by the ledgers at once, not after the pass. On `queue`.
void runPending(const std::optional<Uuid>& skipping) {
    Spool& state = spool();
    std::set<Uuid> blocked;
    for (std::size_t index = 0; index < state.failed.size();) {
        const Uuid id = state.failed[index].first;
        if (blocked.contains(id) || id == skipping || !state.failed[index].second) {
            blocked.insert(id);
            ++index;
            continue;
        }
        if (Result outcome = state.failed[index].second()) {
            completed(id);
            state.failed.erase(state.failed.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            if (auto failure = state.failures.find(id); failure != state.failures.end()) failure->second.second = outcome.error();
            blocked.insert(id);
            ++index;
        }
        if (state.admissions.load(std::memory_order_acquire) != state.admissionsCounted) updateLedgers();
    }
}

// The spool clock's uptime, for the pace of the retries.
double uptimeNow() { return spool().clock.load(std::memory_order_acquire)->uptime(); }

// Runs the pending operations (all of them, or only when due), then keeps the reserves. The
// ledgers first count what was admitted since they were last written. On `queue`.
void retry(Retries retries, const std::optional<Uuid>& justTried) {
    Spool& state = spool();
    updateLedgers();
    const double now = uptimeNow();
    // (A clock that went back, one a test set, is taken as due.)
    const bool due = retries == Retries::all || !state.lastRetries || now < *state.lastRetries ||
                     now - *state.lastRetries >= CaptureSpool::retryIntervalSeconds;
    if (due && !state.failed.empty()) {
        state.lastRetries = now;
        runPending(justTried);
    }
    keepReserves();
    updateLedgers();
}

bool hasPending(const Uuid& id) {
    return std::ranges::any_of(spool().failed, [&](const auto& entry) { return entry.first == id; });
}

// Queues `operation` for `id`: admitted now, run on the queue as soon as its turn comes, ahead of
// the retries of other captures' failed work (which run only when due); behind its own capture's
// failed work, which it waits for.
void submit(const Uuid& id, const fs::path& folder, Operation operation) {
    CaptureSpool::admitted(id);
    Spool& state = spool();
    {
        std::lock_guard guard(state.lock);
        state.queuedFolders.try_emplace(id, folder);
    }
    state.admissions.fetch_add(1, std::memory_order_release);
    state.queue.async([id, folder, operation = std::move(operation)]() mutable {
        charged([&] {
            Spool& spooled = spool();
            useFolder(folder);
            updateLedgers();
            std::optional<Uuid> justTried;
            if (hasPending(id)) {
                spooled.failed.emplace_back(id, std::move(operation));
                spooled.failures.try_emplace(id, folder, std::nullopt);
            } else if (Result outcome = operation()) {
                completed(id);
            } else {
                spooled.failed.emplace_back(id, std::move(operation));
                spooled.failures.insert_or_assign(id, std::pair{folder, std::optional(outcome.error())});
                justTried = id;
            }
            retry(Retries::whenDue, justTried);
            bound();
        });
    });
}

}  // namespace burlix::capture_spool
