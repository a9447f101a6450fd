#include "Burlix/actions/ActionQueues.h"

namespace burlix::ActionQueues {

namespace {

// Never destroyed: an exchange may still be starting while the process ends.
BackgroundThreads& exchanges() {
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

}  // namespace

void run(DispatchWork work) { exchanges().run(std::move(work)); }

void runAfter(double seconds, DispatchWork work) {
    static ThreadExecutor timers("action-timers");
    timers.postAfter(seconds, std::move(work));
}

void waitForExchanges() { exchanges().stopAndWait(); }

}  // namespace burlix::ActionQueues
