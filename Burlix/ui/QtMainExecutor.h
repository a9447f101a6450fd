#pragma once
// QtMainExecutor: the main actor on Qt's event loop. Work posted from any thread runs on the
// thread of the QApplication, in posting order, between the loop's own events (also while a
// modal dialog turns a nested loop); delayed work joins when it falls due on the system clock.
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

private:
    struct Delayed;
    std::shared_ptr<Delayed> delayed_;
    QObject* context_;  // lives on the application's thread; owned here
};

}  // namespace burlix
