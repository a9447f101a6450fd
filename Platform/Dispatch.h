#pragma once
// Where work runs: executors, serial queues, repeating timers, groups and the main actor.
//
// An `Executor` runs closures one at a time, in the order they were posted, on a thread of its
// own choosing; delayed work enters that order when it falls due on the executor's clock (its
// uptime). Three executors exist here:
// - `ThreadExecutor`: its own named std::thread.
// - `RunLoopExecutor`: the thread that runs it (a headless program's main thread).
// - `ManualExecutor`: runs nothing until a test drives it, on a `FakeClock` it advances.
// The Qt event loop gets an adapter of its own in the interface code.
//
// `SerialQueue` is the unit the rest of the program uses: a label, `async`, `sync`, `asyncAfter`
// and `isCurrent`, on its own thread by default or on any executor (tests pass a
// `ManualExecutor`, so that nothing runs behind their back and no test waits for real time).
//
// Work must not throw: a closure that lets an exception escape is a programming error and
// ends the process through std::terminate. Exceptions never cross threads.
//
// Misuse that would otherwise deadlock (waiting for a queue from its own work, and the like)
// aborts with a message on standard error that names the queue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Clock.h"

namespace burlix {

using DispatchWork = std::move_only_function<void()>;
// Names delayed work for `cancel`. 0 names nothing: it is returned when the work was dropped
// because its queue or executor had already shut down.
using DelayedWorkId = std::uint64_t;

namespace detail {
class WorkLoop;
}

// Runs closures one at a time, in posting order. Every member may be called from any thread.
class Executor {
public:
    virtual ~Executor() = default;

    // Runs `work` after everything posted before it.
    virtual void post(DispatchWork work) = 0;
    // Runs `work` once `delaySeconds` have passed on `clock().uptime()`; it then takes its place
    // behind the work already posted. Equal due times run in posting order. A negative or NaN
    // delay counts as 0; an infinite one never falls due (it waits for `cancel`).
    virtual DelayedWorkId postAfter(double delaySeconds, DispatchWork work) = 0;
    // Withdraws delayed work that has not started: true when it will now never run. The closure
    // is destroyed before this returns. False for work that has run, is running or was cancelled.
    virtual bool cancel(DelayedWorkId id) = 0;
    // Whether the calling thread is this executor's thread.
    virtual bool isCurrent() const = 0;
    // The clock on which delays are measured.
    virtual const Clock& clock() const = 0;
    // Blocks the calling thread until `done` is released by work of this executor. An executor
    // with a thread of its own just waits; a `ManualExecutor` runs its due work on the calling
    // thread until `done` is released. Waiting where the work could never run (from the
    // executor's own thread) aborts with a message instead of hanging.
    virtual void wait(std::latch& done) = 0;
};

namespace detail {
// What `ThreadExecutor` and `RunLoopExecutor` share: work runs in a `WorkLoop` on the loop's
// one thread, delays are measured on `Clock::system()`, and waiting from that thread aborts.
class LoopExecutor : public Executor {
public:
    void post(DispatchWork work) override;
    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override;
    bool cancel(DelayedWorkId id) override;
    bool isCurrent() const override;
    const Clock& clock() const override;
    void wait(std::latch& done) override;

protected:
    // `kind` names the executor in messages ("run loop").
    explicit LoopExecutor(const char* kind);
    ~LoopExecutor() override;

    const std::shared_ptr<WorkLoop> loop_;
    const char* const kind_;
};
}  // namespace detail

class BackgroundThreads;

// An executor with a thread of its own, named after `label` (its last dot-separated part, cut
// to the 15 characters a Linux thread name holds). Delays are measured on `Clock::system()`.
class ThreadExecutor final : public detail::LoopExecutor {
public:
    explicit ThreadExecutor(const std::string& label);
    // Calls `shutdown()`.
    ~ThreadExecutor() override;
    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    // Destroys all work that has not started, lets the work in progress finish and ends the
    // thread: joins it, or, when called from the thread itself (the last owner letting go inside
    // its own work), hands the join to `releasedThreads`. Work posted later is dropped. Idempotent.
    void shutdown();

    // Where the threads of executors shut down from their own work are joined: such a thread
    // still finishes that work, and the quit waits for it (`stopAndWait`) before the process's
    // state goes. Never destroyed.
    static BackgroundThreads& releasedThreads();

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

// An executor whose work runs on the thread that created it, inside `run()`: a headless
// program creates one on its main thread, installs it as the main actor and runs it until it
// is asked to stop. Delays are measured on `Clock::system()`. `isCurrent()` is true on the
// creating thread, inside `run()` or not, as the main thread is always the main actor's.
class RunLoopExecutor final : public detail::LoopExecutor {
public:
    RunLoopExecutor();
    // Destroys work that has not run.
    ~RunLoopExecutor() override;
    RunLoopExecutor(const RunLoopExecutor&) = delete;
    RunLoopExecutor& operator=(const RunLoopExecutor&) = delete;

    // Runs work as it comes until `stop()`; returns once the work in progress has finished. Work
    // not yet run stays queued for a later `run()`. Must be called on the creating thread (else
    // aborts). A `stop()` that came before `run()` makes it return at once.
    void run();
    // Asks `run()` to return. From any thread, including work running in the loop; not from a
    // signal handler.
    void stop();
};

// An executor for tests: work runs only inside `runUntilIdle`, `advance` or `wait`, on the
// thread that calls them, and delays are measured on a `FakeClock` that `advance` moves. Work
// may be posted from any thread; only one thread drives it at a time (others wait their turn).
// `isCurrent()` is true on the creating thread (the test's own, standing for the main thread)
// and on a thread while it drives the executor.
class ManualExecutor final : public Executor {
public:
    // With a FakeClock of its own.
    ManualExecutor();
    explicit ManualExecutor(std::shared_ptr<FakeClock> clock);
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    FakeClock& fakeClock() const;

    // Runs all work that is due at the clock's present time, including work that running work
    // posts or that falls due meanwhile, until none is left. Returns how many closures ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `seconds` (0 to 1e9, else aborts), stopping at each due time
    // on the way so that work runs in due-time order (posting order for equal times) and sees
    // the clock at its own due time; work posted by running work that falls due within the span
    // runs too. Ends with the clock `seconds` later and nothing due. Returns how many closures ran.
    std::size_t advance(double seconds);
    // Closures posted and not yet run, delayed ones included.
    std::size_t pendingCount() const;

    // Calling `runUntilIdle`, `advance` or `wait` from work running in this executor aborts:
    // the work in progress would otherwise be interleaved with the work it waits for.
    void post(DispatchWork work) override;
    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override;
    bool cancel(DelayedWorkId id) override;
    bool isCurrent() const override;
    const Clock& clock() const override;
    void wait(std::latch& done) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Holds back, on the calling thread, the wake-ups of the executor threads (`ThreadExecutor`,
// `RunLoopExecutor`, and the queues that run on them) that work is posted to, until the scope
// ends; each of those threads is then woken once. An audio callback that hands one buffer to
// two queues sharing a thread wakes that thread once: woken at the first post, it often ran
// that closure and slept again before the second came. Work posted in the scope is queued at
// once and keeps its order; only the wake waits. Allocates nothing; scopes nest (the outermost
// wakes). Executors of other kinds are woken as usual.
class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
};

// A serial queue: work runs one closure at a time in the order it was submitted, on the
// queue's own thread or on a given executor. Every member may be called from any thread.
//
// Destruction cancels: closures not yet started are destroyed without running (async and
// delayed alike), a closure running on another thread is waited for, and nothing of this
// queue runs after the destructor returns. Callers that need queued work to land first submit
// a barrier (`sync([] {})`) before. A queue may be destroyed from its own work; that closure
// then finishes, and nothing runs after it.
class SerialQueue {
public:
    // On a new thread of its own, named after `label`.
    explicit SerialQueue(std::string label);
    // On `target` (shared with other queues, each keeping its own order). The target must run
    // one closure at a time, as every `Executor` here does.
    SerialQueue(std::string label, std::shared_ptr<Executor> target);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(DispatchWork work);
    // Runs `work` on the queue after everything submitted before, waits for it and returns its
    // value. Called from this queue's own work it would wait for itself for ever, so it aborts
    // with a message instead (code that may already be on the queue checks `isCurrent()`).
    template <class Function>
    std::invoke_result_t<Function&> sync(Function&& work);
    // Runs `work` on the queue once `seconds` have passed (see `Executor::postAfter`).
    DelayedWorkId asyncAfter(double seconds, DispatchWork work);
    // Withdraws delayed work that has not started; true when it will now never run.
    bool cancel(DelayedWorkId id);
    // True while the calling thread runs this queue's work (also inside work of queues that
    // target it).
    bool isCurrent() const;

    // The queue as an executor: for timers, group notifications and queues that target it.
    // Work handed to it after the queue is destroyed is dropped.
    std::shared_ptr<Executor> executor() const;

private:
    class Core;

    void runSync(DispatchWork work);

    std::string label_;
    std::shared_ptr<ThreadExecutor> thread_;  // only for a queue with a thread of its own
    std::shared_ptr<Core> core_;
};

template <class Function>
std::invoke_result_t<Function&> SerialQueue::sync(Function&& work) {
    using Result = std::invoke_result_t<Function&>;
    static_assert(!std::is_reference_v<Result>, "sync returns values, not references");
    if constexpr (std::is_void_v<Result>) {
        runSync([&work] { work(); });
    } else {
        std::optional<Result> result;
        runSync([&work, &result] { result.emplace(work()); });
        return std::move(*result);
    }
}

// A repeating timer: `handler` runs on the target first `firstDelaySeconds` from now and then
// every `intervalSeconds`, measured on the target's clock. Deadlines stay on the grid
// first + n × interval; firings missed while the target was busy (or the clock jumped) are
// folded into one. The timer starts when constructed and stops on `cancel()` or destruction.
// There is no leeway: firings are due at their deadline.
class Timer {
public:
    // `intervalSeconds` must be positive and finite, else aborts with a message.
    Timer(std::shared_ptr<Executor> target, double firstDelaySeconds, double intervalSeconds,
          DispatchWork handler);
    Timer(SerialQueue& queue, double firstDelaySeconds, double intervalSeconds, DispatchWork handler)
        : Timer(queue.executor(), firstDelaySeconds, intervalSeconds, std::move(handler)) {}
    // Cancels.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // After this returns no new firing starts; called on the target (from the handler too), it
    // is certain the handler will not run again. A firing already under way on another thread
    // may still finish. Idempotent; the handler is destroyed once no firing uses it.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Counts work in flight: `enter` before starting a piece, `leave` when it ends; `wait` and
// `notify` act when the count is zero. Every member may be called from any thread.
class DispatchGroup {
public:
    DispatchGroup();
    // Pending notifications are dropped.
    ~DispatchGroup();
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    // More leaves than enters is a programming error and aborts with a message.
    void leave();
    // Blocks until the count is zero.
    void wait();
    // Blocks until the count is zero or `timeoutSeconds` of real time have passed; true when
    // the count reached zero. A negative or NaN timeout only checks. These waits use the real
    // clock: a test whose leaves run on a ManualExecutor must drive it instead of waiting.
    bool wait(double timeoutSeconds);
    // Posts `work` to `target` once the count is zero: at once when it already is, else when
    // the last leave happens. Each notification runs once.
    void notify(std::shared_ptr<Executor> target, DispatchWork work);
    void notify(SerialQueue& queue, DispatchWork work) { notify(queue.executor(), std::move(work)); }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-off work that runs on a thread of its own but never outlives its owner: what the work
// uses (a page's environment, the process's registries) is destroyed after the owner, so a
// thread left running past it would touch freed state. Destruction asks running work to stop
// (through the token it is given) and waits for all of it. `run` may be called from any thread
// but not from this object's own work while it is being destroyed.
class BackgroundThreads {
public:
    BackgroundThreads();
    // Requests a stop of every running piece of work and joins its thread.
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts `work` on a new thread. Work that runs long should return soon once its token
    // says stop. Threads whose work has ended are joined here, so they do not pile up.
    void run(std::move_only_function<void(std::stop_token)> work);
    void run(DispatchWork work);
    // What the destruction does, for an owner that lives on (one never destroyed, which the
    // application's quit ends): requests a stop of the work running now and waits for it. Work
    // started afterwards runs as usual. Not from this object's own work.
    void stopAndWait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Asks the scheduler to prefer the calling thread, the way a user-interactive queue is
// preferred: its nice value becomes `steps` below the process's. Audio threads call it, so that
// a busy machine does not keep them waiting past the audio they must hand on. With the right to
// raise priority (root, CAP_SYS_NICE or RLIMIT_NICE) the thread is preferred at once (true);
// without it the desktop's RealtimeKit service is asked off this thread (false; see
// RealtimeKit.h), and where nothing grants it the log says so once.
bool preferCurrentThread(int steps);
// The steps an audio thread (capture, recognition) is preferred by.
inline constexpr int audioThreadPreference = 10;

// The one process-wide main executor: the Qt event loop with a window system, a
// `RunLoopExecutor` on the main thread headless, a `ManualExecutor` in tests.
class MainActor {
public:
    // Installs the main executor at start-up. Tests install their own for each case and may
    // install nullptr to remove it.
    static void install(std::shared_ptr<Executor> executor);
    // The installed executor. Aborts with a message when none is installed, as do `async` and
    // `asyncAfter`: main-actor work posted before start-up would otherwise be lost.
    static std::shared_ptr<Executor> executor();
    static void async(DispatchWork work);
    static DelayedWorkId asyncAfter(double seconds, DispatchWork work);
    // Whether the calling thread is the main executor's; false when none is installed.
    static bool isCurrent();
};

}  // namespace burlix
