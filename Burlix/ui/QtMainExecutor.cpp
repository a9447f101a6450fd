#include "Burlix/ui/QtMainExecutor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace burlix {

// Delayed work waiting for its timer; shared with the timers so a cancel or the executor's end
// leaves nothing for them to run.
struct QtMainExecutor::Delayed {
    std::mutex mutex;
    DelayedWorkId nextId = 1;
    std::map<DelayedWorkId, DispatchWork> waiting;  // guarded by mutex

    DispatchWork take(DelayedWorkId id) {
        std::lock_guard lock(mutex);
        const auto found = waiting.find(id);
        if (found == waiting.end()) return {};
        DispatchWork work = std::move(found->second);
        waiting.erase(found);
        return work;
    }
};

QtMainExecutor::QtMainExecutor() : delayed_(std::make_shared<Delayed>()), context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() {
    {
        std::lock_guard lock(delayed_->mutex);
        delayed_->waiting.clear();
    }
    delete context_;
}

void QtMainExecutor::post(DispatchWork work) {
    // Qt copies the functor it queues; the work itself may only move.
    auto shared = std::make_shared<DispatchWork>(std::move(work));
    QMetaObject::invokeMethod(context_, [shared] { (*shared)(); }, Qt::QueuedConnection);
}

DelayedWorkId QtMainExecutor::postAfter(double delaySeconds, DispatchWork work) {
    DelayedWorkId id = 0;
    {
        std::lock_guard lock(delayed_->mutex);
        id = delayed_->nextId++;
        delayed_->waiting.emplace(id, std::move(work));
    }
    if (std::isinf(delaySeconds) && delaySeconds > 0) return id;  // waits for cancel
    const double seconds = std::isnan(delaySeconds) || delaySeconds < 0 ? 0.0 : delaySeconds;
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

}  // namespace burlix
