#include "Burlix/review/PendingVerdictsReplay.h"

#include <utility>

#include "Platform/Dispatch.h"

namespace burlix {

PendingVerdictsReplay::PendingVerdictsReplay(PendingVerdictsStore& store, std::shared_ptr<SerialQueue> queue,
                                             PendingVerdictsStore::Apply apply, std::function<void()> replayJournal)
    : store_(store), queue_(std::move(queue)), apply_(std::move(apply)), replayJournal_(std::move(replayJournal)) {}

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

}  // namespace burlix
