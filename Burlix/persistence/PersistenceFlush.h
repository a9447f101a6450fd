#pragma once
// PersistenceFlush: named persistence jobs run side by side under one deadline, with a reply
// that names the jobs that had not finished when the deadline passed and those that finished
// but failed. Before the process ends, every store must have written what it holds and the
// journal must have admitted every waiting change: the application shell asks one flush object
// to run the controller's shutdown jobs plus its own "journal-admission" job, and lets the
// process end only when JournalQuitSafety counts nothing unsaved. One-off flushes (at launch,
// around a settings import) use `wait`.
//
// A flush never blocks the main thread: jobs start on the main actor and move their blocking
// work elsewhere (with `offMain`, `background` or `drain`); the reply comes later, on the main
// actor. The deadline is measured on the continuous clock of the main actor's executor.
//
// States: idle → (request) running → (last job done, or the deadline) done →
// (resetAfterCancelledQuit) idle. A request while running or done is refused. A job that
// completes after its flush ended is ignored, also once a later flush of the same object runs.
//
// Threads: every member function runs on the main actor (which must be installed), except the
// bridges and the completions handed to jobs, which may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {

class PersistenceFlush {
public:
    // Hears once whether a job's work is durable (true) or failed (false). Any thread; calls
    // after the first are ignored.
    using Completion = std::function<void(bool durable)>;

    struct Job {
        std::string name;  // shown in results and logs; need not be unique
        // Starts the job on the main actor; calls `done` once the work has ended.
        std::function<void(Completion done)> run;
    };

    struct Result {
        std::vector<std::string> unfinished;  // job names in job order
        std::vector<std::string> failed;      // job names in job order

        // "[Burlix] <label> persistence unfinished=a,b failed=c" when either list is non-empty;
        // nothing otherwise.
        void log(std::string_view label) const;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // Called once on the main actor with the flush's result.
    using Reply = std::function<void(const Result& result)>;

    // The quit flush's timeout.
    static constexpr double quitTimeoutSeconds = 1.0;

    explicit PersistenceFlush(double timeoutSeconds);
    // A running flush goes on (its deadline keeps it) and still replies.
    ~PersistenceFlush();
    PersistenceFlush(const PersistenceFlush&) = delete;
    PersistenceFlush& operator=(const PersistenceFlush&) = delete;

    // Starts a flush of `jobs`: true, and `reply` is called exactly once, at the last
    // completion or when the timeout has passed, whichever comes first; with no jobs, before
    // this returns. False, and nothing happens, while a flush runs or after one ended without a
    // reset. Jobs start on the main actor after this returns, in order.
    bool request(std::vector<Job> jobs, Reply reply);
    // Makes an ended flush object reusable; does nothing while a flush runs.
    void resetAfterCancelledQuit();

    bool isWaiting() const;  // a flush runs
    bool isReady() const;    // a flush ended and replied; no new one until the reset

    // A one-off flush with its own object.
    static void wait(std::vector<Job> jobs, double timeoutSeconds, Reply reply);

    // --- bridges from the main actor's callbacks to blocking work ---
    // Each runs `work` and then posts `resume` to `resumeOn` (the main actor when null). None
    // has a timeout.

    // `work` runs on a background thread of utility priority; several run at once.
    static void offMain(DispatchWork work, DispatchWork resume, std::shared_ptr<Executor> resumeOn = nullptr);
    // The same for work with a result (errors travel inside it, as std::expected).
    template <typename T>
    static void background(std::move_only_function<T()> work, std::move_only_function<void(T)> resume,
                           std::shared_ptr<Executor> resumeOn = nullptr);
    // `work` runs on `queue` behind everything submitted to it before: with empty work, a
    // barrier.
    static void drain(SerialQueue& queue, DispatchWork work, DispatchWork resume,
                      std::shared_ptr<Executor> resumeOn = nullptr);

    // Runs the background work of `offMain` and `background` on `target` instead of the utility
    // threads (tests pass a ManualExecutor); null restores the threads. Any thread.
    static void setBackgroundTarget(std::shared_ptr<Executor> target);

private:
    struct State;
    std::shared_ptr<State> state_;
};

template <typename T>
void PersistenceFlush::background(std::move_only_function<T()> work, std::move_only_function<void(T)> resume,
                                  std::shared_ptr<Executor> resumeOn) {
    auto result = std::make_shared<std::optional<T>>();
    offMain([result, work = std::move(work)]() mutable { result->emplace(work()); },
            [result, resume = std::move(resume)]() mutable { resume(std::move(**result)); }, std::move(resumeOn));
}

// What quitting now would lose.
namespace JournalQuitSafety {

// The job whose failure or unfinished state alone forbids quitting: the shell's own job that
// checkpoints the stores feeding the journal, then the journal.
inline constexpr std::string_view criticalJobName = "journal-admission";

// The items quitting would lose: the sum of the "unjournaled" counts of the journal's status,
// the capture spool's status, the extension staging's status and the pop comparisons' one-entry
// map (each an object; a missing, non-integer or negative count counts 0; the sum saturates), and
// at least 1 when the critical job failed or did not finish. Only 0 lets the process end. Pure.
std::int64_t unsavedCount(const PersistenceFlush::Result& result, const json::Value& journal,
                          const json::Value& captures, const json::Value& extensions, const json::Value& comparisons);

}  // namespace JournalQuitSafety

}  // namespace burlix
