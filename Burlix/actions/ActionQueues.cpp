#include "Burlix/actions/ActionQueues.h"

#include <thread>

namespace burlix::ActionQueues {

void run(DispatchWork work) { std::thread([work = std::move(work)]() mutable { work(); }).detach(); }

void runAfter(double seconds, DispatchWork work) {
    static ThreadExecutor timers("action-timers");
    timers.postAfter(seconds, std::move(work));
}

}  // namespace burlix::ActionQueues
