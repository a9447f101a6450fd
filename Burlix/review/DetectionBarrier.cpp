#include "Burlix/review/DetectionBarrier.h"

#include <utility>

#include "Platform/Dispatch.h"

namespace burlix {

std::int64_t DetectionBarrier::nextSequence() {
    std::lock_guard guard(lock_);
    return ++sent_;
}

std::int64_t DetectionBarrier::sentCount() const {
    std::lock_guard guard(lock_);
    return sent_;
}

std::int64_t DetectionBarrier::handledThrough() const {
    std::lock_guard guard(lock_);
    return handledThrough_;
}

void DetectionBarrier::noteHandled(std::int64_t sequence) {
    std::vector<Waiter> ready;
    {
        std::lock_guard guard(lock_);
        // A number never sent, or one already counted, would only grow the set for ever.
        if (sequence < 1 || sequence > sent_ || sequence <= handledThrough_) return;
        doneEarly_.insert(sequence);
        while (!doneEarly_.empty() && *doneEarly_.begin() == handledThrough_ + 1) {
            doneEarly_.erase(doneEarly_.begin());
            ++handledThrough_;
        }
        std::vector<Waiter> waiting;
        for (auto& waiter : waiters_) {
            (waiter.target <= handledThrough_ ? ready : waiting).push_back(std::move(waiter));
        }
        waiters_ = std::move(waiting);
    }
    for (auto& waiter : ready) waiter.done(true);
}

void DetectionBarrier::whenHandled(std::int64_t target, double timeoutSeconds, Done done) {
    const Uuid id = Uuid::random();
    {
        std::unique_lock guard(lock_);
        if (handledThrough_ >= target) {
            guard.unlock();
            done(true);
            return;
        }
        waiters_.push_back(Waiter{id, target, std::move(done)});
    }
    // A barrier owned by a shared pointer may go before its timeouts fall due; one that is not
    // is kept alive by its owner until the main actor has run them.
    std::weak_ptr<DetectionBarrier> weak = weak_from_this();
    if (weak.expired()) {
        MainActor::asyncAfter(timeoutSeconds, [this, id] { timeOut(id); });
    } else {
        MainActor::asyncAfter(timeoutSeconds, [weak, id] {
            if (auto strong = weak.lock()) strong->timeOut(id);
        });
    }
}

void DetectionBarrier::timeOut(const Uuid& id) {
    Done done;
    {
        std::lock_guard guard(lock_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                done = std::move(it->done);
                waiters_.erase(it);
                break;
            }
        }
    }
    if (done) done(false);
}

DetectionBarrier::JudgedWaiter DetectionBarrier::judgedWaiter(JudgedReport judged,
                                                              std::shared_ptr<DetectionBarrier> barrier) {
    return [judged = std::move(judged), barrier = std::move(barrier)](double through, double timeoutSeconds,
                                                                      Done done) {
        judged(through, timeoutSeconds, [barrier, done = std::move(done)](bool wasJudged) {
            const std::int64_t target = barrier->sentCount();
            barrier->whenHandled(target, handledTimeoutSeconds,
                                 [wasJudged, done](bool handled) { done(wasJudged && handled); });
        });
    };
}

}  // namespace burlix
