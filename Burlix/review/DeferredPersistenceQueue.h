#pragma once
// DeferredPersistenceQueue: a serial queue together with a list of deferred persistence work.
// Flushing runs the deferred items on the queue and answers once they, and everything queued on
// the queue before them, are done. The false-positive log keeps one around its own queue and
// flushes it when pending work is flushed at shutdown.
//
// Threads: `defer`, `flush` and `isCurrent` from any thread; the items run only on the queue, in
// the order they were deferred, charged to the CPU ledger's "journal" bucket. Releasing the
// object releases the items that have not run without running them.
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Uuid.h"

namespace burlix {

class DeferredPersistenceQueue : public std::enable_shared_from_this<DeferredPersistenceQueue> {
public:
    explicit DeferredPersistenceQueue(std::shared_ptr<SerialQueue> queue);
    DeferredPersistenceQueue(const DeferredPersistenceQueue&) = delete;
    DeferredPersistenceQueue& operator=(const DeferredPersistenceQueue&) = delete;

    SerialQueue& queue() const { return *queue_; }
    // Whether the calling thread runs the queue's work.
    bool isCurrent() const { return queue_->isCurrent(); }

    // Adds work to run at the next flush. Returns the item's identifier.
    Uuid defer(DispatchWork run);
    // Queues on the queue a block that runs every deferred item, oldest first; `done` is posted to
    // `resumeOn` (the main actor when null) once that block has run, so it also follows every block
    // queued before the flush. Must be called on a shared_ptr-owned object.
    void flush(DispatchWork done, std::shared_ptr<Executor> resumeOn = nullptr);

private:
    struct Item {
        Uuid id;
        DispatchWork run;
    };
    void drain();

    const std::shared_ptr<SerialQueue> queue_;
    std::mutex lock_;
    std::vector<Item> pending_;  // guarded by lock_; oldest first
};

}  // namespace burlix
