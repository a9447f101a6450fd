#pragma once
// A main executor for tests whose work arrives from other threads (HTTP transfers, say): work
// runs only when the test pumps it, on the test's thread, as with a ManualExecutor, and the
// test can block until the work it waits for has been posted, without sleeping or polling.
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>

#include "Platform/Dispatch.h"

namespace burlix::test {

class ExecutorPump final : public Executor {
public:
    ExecutorPump() : manual_(std::make_shared<ManualExecutor>()) {}

    ManualExecutor& manual() { return *manual_; }

    // Runs posted work on the calling thread until `done` holds after running it, blocking
    // between posts.
    void pumpUntil(const std::function<bool()>& done) {
        for (;;) {
            manual_->runUntilIdle();
            if (done()) return;
            std::unique_lock lock(mutex_);
            posted_.wait(lock, [this] { return manual_->pendingCount() > 0; });
        }
    }

    void post(DispatchWork work) override {
        manual_->post(std::move(work));
        notify();
    }
    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override {
        const auto id = manual_->postAfter(delaySeconds, std::move(work));
        notify();
        return id;
    }
    bool cancel(DelayedWorkId id) override { return manual_->cancel(id); }
    bool isCurrent() const override { return manual_->isCurrent(); }
    const Clock& clock() const override { return manual_->clock(); }
    void wait(std::latch& done) override {
        pumpUntil([&done] { return done.try_wait(); });
    }

private:
    void notify() {
        std::lock_guard lock(mutex_);
        posted_.notify_all();
    }

    std::shared_ptr<ManualExecutor> manual_;
    std::mutex mutex_;
    std::condition_variable posted_;
};

}  // namespace burlix::test
