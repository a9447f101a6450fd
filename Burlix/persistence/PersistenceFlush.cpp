#include "Burlix/persistence/PersistenceFlush.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Platform/Log.h"

namespace burlix {
namespace {

// Misuse that would break the main-actor confinement ends the process with a message.
void requireMainActor(const char* operation) {
    if (MainActor::isCurrent()) return;
    std::fprintf(stderr, "PersistenceFlush::%s called off the main actor\n", operation);
    std::abort();
}

// Threads of utility priority for blocking work: an idle one is reused, otherwise a new one
// starts, so that work waiting on the disk or the journal never holds up other work. Never
// destroyed, as work may still run while the process ends.
class UtilityThreads {
public:
    static UtilityThreads& shared() {
        static UtilityThreads* const threads = new UtilityThreads;
        return *threads;
    }

    void setTarget(std::shared_ptr<Executor> target) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    }

    void run(DispatchWork work) {
        std::shared_ptr<ThreadExecutor> thread;
        {
            std::lock_guard lock(mutex_);
            if (target_) {
                target_->post(std::move(work));
                return;
            }
            if (!idle_.empty()) {
                thread = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!thread) thread = std::make_shared<ThreadExecutor>("burlix.persistence-utility");
        thread->post([this, thread, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what the work captured goes before the thread is offered again
            std::lock_guard lock(mutex_);
            idle_.push_back(thread);
        });
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Executor> target_;                   // guarded by mutex_
    std::vector<std::shared_ptr<ThreadExecutor>> idle_;  // guarded by mutex_
};

std::shared_ptr<Executor> resumeTarget(std::shared_ptr<Executor> resumeOn) {
    return resumeOn ? std::move(resumeOn) : MainActor::executor();
}

std::int64_t unjournaled(const json::Value& status) {
    if (!status.is_object()) return 0;
    auto found = status.find("unjournaled");
    if (found == status.end()) return 0;
    auto count = json::asInt(*found);
    // A negative count would hide another store's unsaved items.
    return count ? std::max<std::int64_t>(*count, 0) : 0;
}

}  // namespace

// Confined to the main actor, except `generation`'s copies captured by completions.
struct PersistenceFlush::State : std::enable_shared_from_this<State> {
    explicit State(double timeoutSeconds) : timeout(timeoutSeconds) {}

    const double timeout;
    bool isWaiting = false;
    bool isReady = false;
    std::set<std::size_t> pending;  // positions of jobs not finished
    std::set<std::size_t> failed;   // positions of jobs that finished and failed
    // Counts the flushes of this object, so that a late completion of an earlier flush is
    // never taken for a job of the running one.
    std::uint64_t generation = 0;
    std::vector<Job> jobs;
    Reply reply;
    // Weak: the executor holds the deadline, which holds this state.
    std::weak_ptr<Executor> main;
    std::optional<DelayedWorkId> deadline;

    // The deadline holds the state until it fires or is cancelled.
    void scheduleDeadline(Executor& executor, double continuousAt) {
        const double remaining = std::max(0.0, continuousAt - executor.clock().continuous());
        deadline = executor.postAfter(remaining, [self = shared_from_this(), flush = generation, continuousAt, &executor] {
            self->deadline.reset();
            if (!self->isWaiting || self->generation != flush) return;
            // The timer runs on uptime, which stands still while the machine sleeps: it can
            // only fire at or after the continuous deadline, never before.
            if (executor.clock().continuous() < continuousAt) {
                self->scheduleDeadline(executor, continuousAt);
                return;
            }
            self->finish();
        });
    }

    Completion completion(std::size_t position) {
        auto heard = std::make_shared<std::atomic<bool>>(false);
        return [weak = weak_from_this(), main = main, flush = generation, position, heard](bool durable) {
            if (heard->exchange(true)) return;
            auto target = main.lock();
            if (!target) return;
            target->post([weak, flush, position, durable] {
                auto self = weak.lock();
                if (!self || !self->isWaiting || self->generation != flush) return;
                self->pending.erase(position);
                if (!durable) self->failed.insert(position);
                if (self->pending.empty()) self->finish();
            });
        };
    }

    void finish() {
        if (!isWaiting) return;
        Result result;
        for (std::size_t position : pending) result.unfinished.push_back(jobs[position].name);
        for (std::size_t position : failed) result.failed.push_back(jobs[position].name);
        isWaiting = false;
        isReady = true;
        jobs.clear();
        Reply answer = std::move(reply);
        reply = nullptr;
        // Cancelling destroys the deadline's hold on this state; the caller holds it meanwhile.
        if (auto executor = main.lock(); executor && deadline) executor->cancel(*deadline);
        deadline.reset();
        answer(result);
    }
};

PersistenceFlush::PersistenceFlush(double timeoutSeconds) : state_(std::make_shared<State>(timeoutSeconds)) {}

PersistenceFlush::~PersistenceFlush() = default;

bool PersistenceFlush::request(std::vector<Job> jobs, Reply reply) {
    requireMainActor("request");
    State& state = *state_;
    if (state.isWaiting || state.isReady) return false;
    state.isWaiting = true;
    ++state.generation;
    state.pending.clear();
    state.failed.clear();
    for (std::size_t position = 0; position < jobs.size(); ++position) state.pending.insert(position);
    state.jobs = std::move(jobs);
    state.reply = std::move(reply);
    const std::shared_ptr<Executor> main = MainActor::executor();
    state.main = main;
    if (state.jobs.empty()) {
        state.finish();
        return true;
    }
    state.scheduleDeadline(*main, main->clock().continuous() + state.timeout);
    for (std::size_t position = 0; position < state.jobs.size(); ++position) {
        main->post([weak = std::weak_ptr<State>(state_), flush = state.generation, position] {
            auto self = weak.lock();
            if (!self || !self->isWaiting || self->generation != flush) return;
            // A copy: the job may end the flush (and clear the list) from inside `run`.
            auto run = self->jobs[position].run;
            run(self->completion(position));
        });
    }
    return true;
}

void PersistenceFlush::resetAfterCancelledQuit() {
    requireMainActor("resetAfterCancelledQuit");
    if (state_->isWaiting) return;
    state_->isReady = false;
    state_->pending.clear();
    state_->failed.clear();
}

bool PersistenceFlush::isWaiting() const { return state_->isWaiting; }
bool PersistenceFlush::isReady() const { return state_->isReady; }

void PersistenceFlush::wait(std::vector<Job> jobs, double timeoutSeconds, Reply reply) {
    PersistenceFlush flush(timeoutSeconds);
    flush.request(std::move(jobs), std::move(reply));
}

void PersistenceFlush::offMain(DispatchWork work, DispatchWork resume, std::shared_ptr<Executor> resumeOn) {
    UtilityThreads::shared().run(
        [work = std::move(work), resume = std::move(resume), target = resumeTarget(std::move(resumeOn))]() mutable {
            work();
            target->post(std::move(resume));
        });
}

void PersistenceFlush::drain(SerialQueue& queue, DispatchWork work, DispatchWork resume,
                             std::shared_ptr<Executor> resumeOn) {
    queue.async([work = std::move(work), resume = std::move(resume), target = resumeTarget(std::move(resumeOn))]() mutable {
        work();
        target->post(std::move(resume));
    });
}

void PersistenceFlush::setBackgroundTarget(std::shared_ptr<Executor> target) {
    UtilityThreads::shared().setTarget(std::move(target));
}

void PersistenceFlush::Result::log(std::string_view label) const {
    if (unfinished.empty() && failed.empty()) return;
    Log::line(fmt::format("{} persistence unfinished={} failed={}", label, fmt::join(unfinished, ","),
                          fmt::join(failed, ",")));
}

std::int64_t JournalQuitSafety::unsavedCount(const PersistenceFlush::Result& result, const json::Value& journal,
                                             const json::Value& captures, const json::Value& extensions,
                                             const json::Value& comparisons) {
    std::int64_t sum = 0;
    for (const json::Value* status : {&journal, &captures, &extensions, &comparisons}) {
        const std::int64_t count = unjournaled(*status);
        sum = count > std::numeric_limits<std::int64_t>::max() - sum ? std::numeric_limits<std::int64_t>::max() : sum + count;
    }
    const auto critical = [](const std::vector<std::string>& names) {
        return std::ranges::find(names, criticalJobName) != names.end();
    };
    const bool criticalMissing = critical(result.failed) || critical(result.unfinished);
    return std::max<std::int64_t>(sum, criticalMissing ? 1 : 0);
}

}  // namespace burlix
