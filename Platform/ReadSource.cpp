#include "Platform/ReadSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Dispatch.h"

namespace burlix {

struct ReadSource::State {
    int fd = -1;
    int wake = -1;  // eventfd written by cancel to end the watcher's poll
    std::shared_ptr<Executor> target;
    std::function<void()> handler;

    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;  // guarded by mutex
    bool handled = true;     // guarded by mutex: the last posted call has run (or was dropped)
    std::mutex joining;   // one canceller joins the watcher at a time
    std::thread watcher;  // guarded by joining

    ~State() {
        if (wake >= 0) ::close(wake);
    }

    void watch() {
        for (;;) {
            pollfd descriptors[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(descriptors, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            std::unique_lock lock(mutex);
            if (cancelled || ready < 0) return;
            if ((descriptors[0].revents & POLLNVAL) != 0) return;
            if (descriptors[0].revents == 0) continue;
            handled = false;
            lock.unlock();
            target->post([this, keep = shared()] {
                bool run = false;
                {
                    std::lock_guard guard(mutex);
                    run = !cancelled;
                }
                if (run) handler();
                std::lock_guard guard(mutex);
                handled = true;
                changed.notify_all();
            });
            lock.lock();
            changed.wait(lock, [this] { return handled || cancelled; });
            if (cancelled) return;
        }
    }

    std::shared_ptr<State> shared();
    std::weak_ptr<State> self;
};

std::shared_ptr<ReadSource::State> ReadSource::State::shared() { return self.lock(); }

ReadSource::ReadSource(int fd, std::shared_ptr<Executor> target, std::function<void()> handler)
    : state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->fd = fd;
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->target = std::move(target);
    state_->handler = std::move(handler);
    State* state = state_.get();
    state_->watcher = std::thread([state] { state->watch(); });
}

ReadSource::~ReadSource() { cancel(); }

void ReadSource::cancel() {
    std::lock_guard joining(state_->joining);
    {
        std::lock_guard guard(state_->mutex);
        state_->cancelled = true;
        state_->changed.notify_all();
    }
    const std::uint64_t one = 1;
    if (state_->wake >= 0) (void)!::write(state_->wake, &one, sizeof one);
    if (state_->watcher.joinable() && state_->watcher.get_id() != std::this_thread::get_id()) state_->watcher.join();
}

}  // namespace burlix
