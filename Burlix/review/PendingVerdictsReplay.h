#pragma once
// PendingVerdictsReplay: drains the pending-verdicts store on the false-positives queue. The
// controller's start replays it (one pass, then the journal's own replay), a pass follows every
// 2.5 s while operations remain (one retry outstanding at most, no back-off, no limit), and the
// quit makes one last pass, after the deferred sequence-metadata work on the same queue.
//
// Threads: everything runs on `queue`; `scheduled_` is touched only there.
#include <functional>
#include <memory>

#include "Burlix/review/PendingVerdictsStore.h"

namespace burlix {

class DeferredPersistenceQueue;
class SerialQueue;

class PendingVerdictsReplay {
public:
    inline static constexpr double retrySeconds = 2.5;

    // `apply` is the "verdict" handler; `replayJournal` re-applies the journal's pending intents;
    // `deferred` (may be null) is drained before the quit's pass.
    PendingVerdictsReplay(PendingVerdictsStore& store, std::shared_ptr<SerialQueue> queue, PendingVerdictsStore::Apply apply,
                          std::function<void()> replayJournal, std::shared_ptr<DeferredPersistenceQueue> deferred = nullptr);

    // One pass, a retry when operations remain, then the journal's replay. Returns at once.
    void replayPending();
    // A pass `retrySeconds` from now unless one is already on its way. Returns at once.
    void schedulePending();
    // One pass on the queue; `done` runs there after it.
    void flushPending(std::function<void()> done);
    // The quit: the deferred work drains, then one pass; `done` runs on the queue after both.
    void flushPendingAsync(std::function<void()> done);

private:
    PendingVerdictsStore& store_;
    std::shared_ptr<SerialQueue> queue_;
    PendingVerdictsStore::Apply apply_;
    std::function<void()> replayJournal_;
    std::shared_ptr<DeferredPersistenceQueue> deferred_;
    bool scheduled_ = false;  // on `queue_` only
};

}  // namespace burlix
