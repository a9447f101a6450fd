#include "Burlix/review/DeferredPersistenceQueue.h"

#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/PersistenceFlush.h"

namespace burlix {

DeferredPersistenceQueue::DeferredPersistenceQueue(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

Uuid DeferredPersistenceQueue::defer(DispatchWork run) {
    const Uuid id = Uuid::random();
    std::lock_guard guard(lock_);
    pending_.push_back(Item{id, std::move(run)});
    return id;
}

void DeferredPersistenceQueue::flush(DispatchWork done, std::shared_ptr<Executor> resumeOn) {
    std::weak_ptr<DeferredPersistenceQueue> weak = weak_from_this();
    PersistenceFlush::drain(
        *queue_,
        [weak] {
            if (auto self = weak.lock()) self->drain();
        },
        std::move(done), std::move(resumeOn));
}

void DeferredPersistenceQueue::drain() {
    CPULedger::shared().measure(CPULedger::journal, [this] {
        for (;;) {
            DispatchWork run;
            {
                std::lock_guard guard(lock_);
                if (pending_.empty()) return;
                run = std::move(pending_.front().run);
                pending_.erase(pending_.begin());
            }
            run();
        }
    });
}

}  // namespace burlix
