#include "Burlix/ui/QtMainExecutor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace burlix {

// Delayed work waiting for its timer; shared with the timers so a cancel or the executor's end
// leaves nothing for them to run.
struct QtMainExecutor::Delayed {
    struct Waiting {
        double due;  // on the system clock's uptime
        DispatchWork work;
    };
    std::mutex mutex;
    DelayedWorkId nextId = 1;
    std::map<DelayedWorkId, Waiting> waiting;  // guarded by mutex

    DispatchWork take(DelayedWorkId id) {
        std::lock_guard lock(mutex);
        const auto found = waiting.find(id);
        if (found == waiting.end()) return {};
        DispatchWork work = std::move(found->second.work);
        waiting.erase(found);
        return work;
    }

    // Appends the work due by `now` to `queue`, earliest first (equal times in posting order),
    // and answers when the next falls due (infinity when none waits).
    double takeDue(double now, std::deque<DispatchWork>& queue) {
        std::lock_guard lock(mutex);
        std::vector<std::map<DelayedWorkId, Waiting>::iterator> due;
        double next = std::numeric_limits<double>::infinity();
        for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) {
            if (entry->second.due <= now) {
                due.push_back(entry);
            } else {
                next = std::min(next, entry->second.due);
            }
        }
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->second.due < b->second.due; });
        for (const auto& entry : due) {
            queue.push_back(std::move(entry->second.work));
            waiting.erase(entry);
        }
        return next;
    }
};

// The main actor's own queue while Qt's loop is not turned (`runAlone`).
struct QtMainExecutor::Alone {
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;  // guarded by mutex: posts come here, not to Qt's queue
    bool stopped = false;  // guarded by mutex
    std::deque<DispatchWork> queue;  // guarded by mutex
};

QtMainExecutor::QtMainExecutor()
    : delayed_(std::make_shared<Delayed>()), alone_(std::make_unique<Alone>()), context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() {
    {
        std::lock_guard lock(delayed_->mutex);
        delayed_->waiting.clear();
    }
    delete context_;
}

void QtMainExecutor::post(DispatchWork work) {
    // Decided under the lock, so that `runAlone` finds every earlier post in Qt's queue.
    std::lock_guard lock(alone_->mutex);
    if (alone_->running) {
        alone_->queue.push_back(std::move(work));
        alone_->wake.notify_one();
        return;
    }
    // Qt copies the functor it queues; the work itself may only move.
    auto shared = std::make_shared<DispatchWork>(std::move(work));
    QMetaObject::invokeMethod(context_, [shared] { (*shared)(); }, Qt::QueuedConnection);
}

DelayedWorkId QtMainExecutor::postAfter(double delaySeconds, DispatchWork work) {
    const double seconds = std::isnan(delaySeconds) || delaySeconds < 0 ? 0.0 : delaySeconds;
    DelayedWorkId id = 0;
    {
        std::lock_guard lock(delayed_->mutex);
        id = delayed_->nextId++;
        delayed_->waiting.emplace(id, Delayed::Waiting{clock().uptime() + seconds, std::move(work)});
    }
    if (std::isinf(seconds)) return id;  // waits for cancel
    {
        std::lock_guard lock(alone_->mutex);
        if (alone_->running) {
            alone_->wake.notify_one();
            return id;
        }
    }
    const auto milliseconds = static_cast<int>(std::min(std::ceil(seconds * 1000.0), double(std::numeric_limits<int>::max())));
    std::weak_ptr<Delayed> delayed = delayed_;
    // Timers belong to the thread that starts them: start this one on the application's thread.
    QMetaObject::invokeMethod(
        context_,
        [this, delayed, id, milliseconds] {
            QTimer::singleShot(milliseconds, context_, [delayed, id] {
                if (auto living = delayed.lock()) {
                    if (DispatchWork due = living->take(id)) due();
                }
            });
        },
        Qt::QueuedConnection);
    return id;
}

bool QtMainExecutor::cancel(DelayedWorkId id) {
    DispatchWork withdrawn = delayed_->take(id);
    return static_cast<bool>(withdrawn);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

const Clock& QtMainExecutor::clock() const { return Clock::system(); }

void QtMainExecutor::wait(std::latch& done) {
    if (isCurrent()) {
        std::fputs("QtMainExecutor: waiting on the application's own thread would never end\n", stderr);
        std::abort();
    }
    done.wait();
}

void QtMainExecutor::runAlone() {
    {
        std::lock_guard lock(alone_->mutex);
        alone_->running = true;
        if (alone_->stopped) return;
    }
    // What was posted before waits in Qt's queue: delivered first, without turning the loop.
    // (The timers it starts never fire: their work runs below when due.)
    QCoreApplication::sendPostedEvents(context_, QEvent::MetaCall);
    for (;;) {
        DispatchWork next;
        {
            std::unique_lock lock(alone_->mutex);
            for (;;) {
                if (alone_->stopped) return;
                const double now = clock().uptime();
                const double nextDue = delayed_->takeDue(now, alone_->queue);
                if (!alone_->queue.empty()) break;
                if (std::isinf(nextDue)) {
                    alone_->wake.wait(lock);
                } else {
                    alone_->wake.wait_for(lock, std::chrono::duration<double>(nextDue - now));
                }
            }
            next = std::move(alone_->queue.front());
            alone_->queue.pop_front();
        }
        next();
    }
}

void QtMainExecutor::stopRunningAlone() {
    std::lock_guard lock(alone_->mutex);
    alone_->stopped = true;
    alone_->wake.notify_all();
}

}  // namespace burlix
