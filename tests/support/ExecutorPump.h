#pragma once
// A main executor for tests whose work arrives from other threads (HTTP transfers, say): work
// runs only when the test pumps it, on the test's thread, as with a ManualExecutor, and the
// test can block until the work it waits for has been posted, without sleeping or polling.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Platform/Dispatch.h"

namespace burlix::test {

class ExecutorPump final : public Executor {
public:
    ExecutorPump() : manual_(std::make_shared<ManualExecutor>()) {}

    ManualExecutor& manual() { return *manual_; }

    // How long `pumpUntil` waits for its condition: only a fault takes this long, and the test
    // then fails with a message instead of hanging until the test runner kills it.
    static constexpr std::chrono::seconds limit{60};

    // Runs posted work on the calling thread until `done` holds after running it, blocking
    // between posts. Throws (failing the test) when `done` still does not hold after `limit`.
    void pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            manual_->runUntilIdle();
            if (done()) return;
            std::unique_lock lock(mutex_);
            const bool posted = posted_.wait_until(lock, deadline, [this] { return manual_->pendingCount() > 0; });
            // Delayed work that is not due yet keeps the count above zero: check the limit here
            // too, not only when the wait itself runs out.
            if (!posted || std::chrono::steady_clock::now() >= deadline) {
                lock.unlock();
                manual_->runUntilIdle();
                if (done()) return;
                throw std::runtime_error("ExecutorPump: the awaited condition did not hold within " +
                                         std::to_string(limit.count()) + " s");
            }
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
