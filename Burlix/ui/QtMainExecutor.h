#pragma once
// QtMainExecutor: the main actor on Qt's event loop. Work posted from any thread runs on the
// thread of the QApplication, in posting order, between the loop's own events (also while a
// modal dialog turns a nested loop); delayed work joins when it falls due on the system clock.
// Where Qt's loop can turn no more (the window system went away), `runAlone` turns the main
// actor's work by itself.
//
// Create it on the application's thread after the QApplication, and install it as the main actor.
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Dispatch.h"

class QObject;

namespace burlix {

class QtMainExecutor final : public Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(DispatchWork work) override;
    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override;
    bool cancel(DelayedWorkId id) override;
    bool isCurrent() const override;
    const Clock& clock() const override;
    // Waiting on the application's own thread could never end: it aborts with a message.
    void wait(std::latch& done) override;

    // Runs the main actor's work on the calling (application's) thread without Qt's loop, which
    // neither sees it nor delivers anything else meanwhile, until `stopRunningAlone`: first the
    // work posted before, in posting order, then what is posted and falls due, as the loop would
    // have run it. Returns once the work in progress has finished; at once when the stop came
    // first. Work still queued then never runs.
    void runAlone();
    // Asks `runAlone` to return, now or whenever it runs. Any thread.
    void stopRunningAlone();

private:
    struct Delayed;
    struct Alone;
    std::shared_ptr<Delayed> delayed_;
    std::unique_ptr<Alone> alone_;
    QObject* context_;  // lives on the application's thread; owned here
};

}  // namespace burlix
