#include "Burlix/review/PendingVerdictsReplay.h"

#include <utility>

#include "Burlix/review/DeferredPersistenceQueue.h"
#include "Platform/Dispatch.h"

namespace burlix {

PendingVerdictsReplay::PendingVerdictsReplay(PendingVerdictsStore& store, std::shared_ptr<SerialQueue> queue,
                                             PendingVerdictsStore::Apply apply, std::function<void()> replayJournal,
                                             std::shared_ptr<DeferredPersistenceQueue> deferred)
    : store_(store),
      queue_(std::move(queue)),
      apply_(std::move(apply)),
      replayJournal_(std::move(replayJournal)),
      deferred_(std::move(deferred)) {}

void PendingVerdictsReplay::replayPending() {
    queue_->async([this] {
        store_.process(apply_);
        if (!store_.pending().empty()) schedulePending();
        if (replayJournal_) replayJournal_();
    });
}

void PendingVerdictsReplay::schedulePending() {
    queue_->async([this] {
        if (scheduled_) return;
        scheduled_ = true;
        queue_->asyncAfter(retrySeconds, [this] {
            scheduled_ = false;
            store_.process(apply_);
            if (!store_.pending().empty()) schedulePending();
        });
    });
}

void PendingVerdictsReplay::flushPending(std::function<void()> done) {
    queue_->async([this, done = std::move(done)] {
        store_.process(apply_);
        if (done) done();
    });
}

void PendingVerdictsReplay::flushPendingAsync(std::function<void()> done) {
    if (!deferred_) return flushPending(std::move(done));
    // The drain's answer comes on the queue itself, so the pass follows it there.
    deferred_->flush([this, done = std::move(done)]() mutable { flushPending(std::move(done)); }, queue_->executor());
}

}  // namespace burlix
