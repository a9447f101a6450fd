#pragma once
// LoopActivity: what a RunLoopExecutor tells an observer of its passes, as a window system's
// event loop tells its observers: it is about to sleep for want of work, and it woke with work to
// run. The CPU ledger charges the main thread's unscoped work between the two to "ui".
#include <functional>

namespace burlix {

enum class LoopActivity { beforeWaiting, afterWaiting };

// Observes the RunLoopExecutor that runs on the calling thread (called before its `run()` or
// from work inside it): `observer` runs on this thread, outside the loop's lock, once before
// each sleep and once when work comes after one. An empty function removes the observer.
// Executors with threads of their own and manual executors tell nothing.
void observeRunLoop(std::function<void(LoopActivity)> observer);

}  // namespace burlix
