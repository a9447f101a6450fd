#include "Platform/Dispatch.h"
#include "Platform/WakeBatchHold.h"
#include "Platform/LoopActivity.h"
#include "Platform/RealtimeKit.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace burlix {
namespace {

[[noreturn]] void misuse(const std::string& message) {
    std::fprintf(stderr, "Dispatch: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// The observer of the run loop that runs on this thread (see observeRunLoop).
thread_local std::function<void(LoopActivity)> runLoopObserver;

// A closure that throws ends the process here (std::terminate), on the thread where it ran.
void invoke(DispatchWork& work) noexcept { work(); }

// Delays the callers could not mean literally: negative and NaN delays run as soon as possible.
double dueAfter(double now, double delaySeconds) {
    if (!(delaySeconds > 0)) return now;
    return now + delaySeconds;
}

// The pending work of one executor: a FIFO of work ready to run, and delayed work ordered by
// due time and then by posting order. Not thread-safe: its owner guards it.
class WorkSchedule {
public:
    struct Item {
        DelayedWorkId id = 0;  // 0 for work posted to run at once
        DispatchWork work;
    };

    void post(DispatchWork work) { ready_.push_back(Item{0, std::move(work)}); }

    DelayedWorkId postAt(double due, DispatchWork work) {
        const DelayedWorkId id = ++lastId_;
        delayed_.emplace(Key{due, id}, std::move(work));
        dueOf_.emplace(id, due);
        return id;
    }

    // Takes out delayed work that has not started, whether or not it has fallen due. The caller
    // destroys it outside its lock: a closure's captures may post again when destroyed.
    std::optional<DispatchWork> cancel(DelayedWorkId id) {
        if (id == 0) return std::nullopt;
        if (auto due = dueOf_.find(id); due != dueOf_.end()) {
            auto node = delayed_.extract(Key{due->second, id});
            dueOf_.erase(due);
            return std::move(node.mapped());
        }
        auto ready = std::find_if(ready_.begin(), ready_.end(), [id](const Item& item) { return item.id == id; });
        if (ready == ready_.end()) return std::nullopt;
        DispatchWork work = std::move(ready->work);
        ready_.erase(ready);
        return work;
    }

    // Moves delayed work due at `now` behind the ready work, earliest first.
    void promoteDue(double now) {
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            auto node = delayed_.extract(delayed_.begin());
            dueOf_.erase(node.key().second);
            ready_.push_back(Item{node.key().second, std::move(node.mapped())});
        }
    }

    std::optional<double> nextDue() const {
        if (delayed_.empty()) return std::nullopt;
        return delayed_.begin()->first.first;
    }

    std::optional<Item> popReady() {
        if (ready_.empty()) return std::nullopt;
        Item item = std::move(ready_.front());
        ready_.pop_front();
        return item;
    }

    std::size_t size() const { return ready_.size() + delayed_.size(); }

    // Empties the schedule; the caller destroys the closures outside its lock.
    std::vector<DispatchWork> takeAll() {
        std::vector<DispatchWork> all;
        all.reserve(size());
        for (auto& item : ready_) all.push_back(std::move(item.work));
        for (auto& [key, work] : delayed_) all.push_back(std::move(work));
        ready_.clear();
        delayed_.clear();
        dueOf_.clear();
        return all;
    }

private:
    using Key = std::pair<double, DelayedWorkId>;  // due uptime, then posting order

    DelayedWorkId lastId_ = 0;
    std::deque<Item> ready_;
    std::map<Key, DispatchWork> delayed_;
    std::unordered_map<DelayedWorkId, double> dueOf_;
};

// How long a real thread sleeps at most before it looks at the clock again, so that huge or
// infinite delays never overflow the wait's duration.
constexpr double kLongestSleepSeconds = 3600.0;

// Thread names hold 15 characters: the label's last part says the most ("audio-processing").
std::string threadName(const std::string& label) {
    const auto dot = label.find_last_of('.');
    std::string name = dot == std::string::npos || dot + 1 == label.size() ? label : label.substr(dot + 1);
    if (name.size() > 15) name.resize(15);
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loop shared by ThreadExecutor and RunLoopExecutor: runs work on one thread (its owner)
// and sleeps on a condition variable until work is posted or delayed work falls due.

namespace detail {

class WorkLoop;

// The loops whose wake a `WakeBatch` on this thread holds back. Kept in a fixed array so that an
// audio thread allocates nothing; a loop beyond its room is woken at once.
namespace {
struct HeldWakes {
    int depth = 0;
    bool holdAsked = false;  // by `holdWakesPastBatch` in the outermost scope
    bool wakeAsked = false;  // the same
    std::size_t count = 0;
    std::array<std::shared_ptr<WorkLoop>, 8> loops;
};
thread_local HeldWakes heldWakes;
}  // namespace

class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
public:
    void setOwner(std::thread::id owner) { owner_.store(owner); }
    bool isCurrent() const { return owner_.load() == std::this_thread::get_id(); }

    // Makes the first post (or delayed post) call `start` with this loop, once, instead of
    // waking: the loop then has no thread yet. Set before the loop is posted to.
    void startOnFirstWork(std::function<void(const std::shared_ptr<WorkLoop>&)> start) {
        start_ = std::move(start);
        needsStart_.store(true, std::memory_order_release);
    }

    // The loop is woken after the lock is released: woken under it, the loop's thread would
    // only wake to sleep again on the lock, a second switch for every closure posted.
    void post(DispatchWork work) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;  // dropped: destroyed by the caller's frame, outside the lock
            schedule_.post(std::move(work));
        }
        if (startIfNeeded()) return;
        if (!holdWake()) wake_.notify_one();
    }

    void wake() { wake_.notify_one(); }

    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) {
        const double due = dueAfter(Clock::system().uptime(), delaySeconds);
        DelayedWorkId id = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return 0;
            id = schedule_.postAt(due, std::move(work));
        }
        if (!startIfNeeded()) wake_.notify_one();
        return id;
    }

    bool cancel(DelayedWorkId id) {
        std::optional<DispatchWork> withdrawn;
        {
            std::lock_guard lock(mutex_);
            withdrawn = schedule_.cancel(id);
        }
        return withdrawn.has_value();
    }

    void run() {
        std::unique_lock lock(mutex_);
        // Told that the loop sleeps and not yet that it woke with work.
        bool asleep = false;
        const auto tell = [&lock](LoopActivity activity) {
            lock.unlock();
            if (runLoopObserver) runLoopObserver(activity);
            lock.lock();
        };
        while (!stopRequested_ && !closed_) {
            const double now = Clock::system().uptime();
            schedule_.promoteDue(now);
            if (auto item = schedule_.popReady()) {
                if (asleep) {
                    asleep = false;
                    tell(LoopActivity::afterWaiting);
                }
                lock.unlock();
                invoke(item->work);
                item.reset();  // captures die before the lock is taken again
                lock.lock();
                continue;
            }
            if (runLoopObserver && !asleep) {
                // Told before the wait, then looked at again: work may have come meanwhile.
                asleep = true;
                tell(LoopActivity::beforeWaiting);
                continue;
            }
            if (const auto due = schedule_.nextDue()) {
                const double seconds = std::min(*due - now, kLongestSleepSeconds);
                wake_.wait_for(lock, std::chrono::duration<double>(seconds));
            } else {
                wake_.wait(lock);
            }
        }
        stopRequested_ = false;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        wake_.notify_all();
    }

    // Stops the loop for good and destroys the work that has not run.
    void close() {
        std::vector<DispatchWork> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped = schedule_.takeAll();
            wake_.notify_all();
        }
    }

    void clear() {
        std::vector<DispatchWork> dropped;
        std::lock_guard lock(mutex_);
        dropped = schedule_.takeAll();
    }

private:
    // Starts the thread when the work just queued is the loop's first: then no wake is needed, as
    // a loop's thread looks at its work before it first sleeps. A poster that lost the start to
    // another wakes as usual (the new thread may already have looked and gone to sleep).
    bool startIfNeeded() {
        if (!needsStart_.load(std::memory_order_acquire)) return false;
        if (!needsStart_.exchange(false, std::memory_order_acq_rel)) return false;
        start_(shared_from_this());
        return true;
    }

    // Whether a `WakeBatch` on this thread takes over the wake.
    bool holdWake() {
        HeldWakes& held = heldWakes;
        if (held.depth == 0) return false;
        for (std::size_t index = 0; index < held.count; ++index) {
            if (held.loops[index].get() == this) return true;
        }
        if (held.count == held.loops.size()) return false;
        held.loops[held.count++] = shared_from_this();
        return true;
    }

    std::atomic<std::thread::id> owner_{};
    std::function<void(const std::shared_ptr<WorkLoop>&)> start_;  // set before any post
    std::atomic<bool> needsStart_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    WorkSchedule schedule_;      // guarded by mutex_
    bool stopRequested_ = false;  // guarded by mutex_
    bool closed_ = false;         // guarded by mutex_
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

WakeBatch::WakeBatch() { ++detail::heldWakes.depth; }

void holdWakesPastBatch(bool hold) {
    detail::HeldWakes& held = detail::heldWakes;
    if (held.depth == 0) return;
    (hold ? held.holdAsked : held.wakeAsked) = true;
}

WakeBatch::~WakeBatch() {
    detail::HeldWakes& held = detail::heldWakes;
    if (--held.depth > 0) return;
    const bool holdAsked = std::exchange(held.holdAsked, false);
    const bool wakeAsked = std::exchange(held.wakeAsked, false);
    if (holdAsked && !wakeAsked) return;
    // Taken out first: a wake may run work that posts from this thread again.
    std::array<std::shared_ptr<detail::WorkLoop>, 8> loops;
    const std::size_t count = std::exchange(held.count, 0);
    for (std::size_t index = 0; index < count; ++index) loops[index] = std::move(held.loops[index]);
    for (std::size_t index = 0; index < count; ++index) loops[index]->wake();
}

// ---------------------------------------------------------------------------------------------

namespace detail {

LoopExecutor::LoopExecutor(const char* kind) : loop_(std::make_shared<WorkLoop>()), kind_(kind) {}

LoopExecutor::~LoopExecutor() = default;

void LoopExecutor::post(DispatchWork work) { loop_->post(std::move(work)); }

DelayedWorkId LoopExecutor::postAfter(double delaySeconds, DispatchWork work) {
    return loop_->postAfter(delaySeconds, std::move(work));
}

bool LoopExecutor::cancel(DelayedWorkId id) { return loop_->cancel(id); }

bool LoopExecutor::isCurrent() const { return loop_->isCurrent(); }

const Clock& LoopExecutor::clock() const { return Clock::system(); }

void LoopExecutor::wait(std::latch& done) {
    if (loop_->isCurrent()) {
        misuse(std::string("waiting on a ") + kind_ + " from its own thread: the awaited work could never run");
    }
    done.wait();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

struct ThreadExecutor::Thread {
    std::string name;
    std::mutex mutex;
    std::thread thread;     // guarded by mutex; not joinable once shut down
    bool shutDown = false;  // guarded by mutex
};

ThreadExecutor::ThreadExecutor(const std::string& label)
    : LoopExecutor("thread executor"), thread_(std::make_unique<Thread>()) {
    thread_->name = threadName(label);
    // The thread starts with the first work, so that a queue that is never given any owns none.
    // The loop calls this from a post to this executor, which is alive while it is posted to.
    loop_->startOnFirstWork([state = thread_.get()](const std::shared_ptr<detail::WorkLoop>& loop) {
        std::lock_guard lock(state->mutex);
        if (state->shutDown || state->thread.joinable()) return;
        // The thread holds the loop itself, so a thread that `shutdown` hands on outlives this object.
        state->thread = std::thread([loop, name = state->name] {
            pthread_setname_np(pthread_self(), name.c_str());
            loop->setOwner(std::this_thread::get_id());
            loop->run();
        });
    });
}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

void ThreadExecutor::shutdown() {
    loop_->close();
    std::thread thread;
    {
        std::lock_guard lock(thread_->mutex);
        thread_->shutDown = true;
        thread = std::move(thread_->thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() != std::this_thread::get_id()) {
        thread.join();
        return;
    }
    // From the thread's own work: the thread leaves once that work returns (the loop lives on
    // with it), and is joined from elsewhere, never left running unowned into the exit.
    releasedThreads().run([thread = std::move(thread)](std::stop_token) mutable { thread.join(); });
}

BackgroundThreads& ThreadExecutor::releasedThreads() {
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

// ---------------------------------------------------------------------------------------------

RunLoopExecutor::RunLoopExecutor() : LoopExecutor("run loop") { loop_->setOwner(std::this_thread::get_id()); }

RunLoopExecutor::~RunLoopExecutor() { loop_->clear(); }

void RunLoopExecutor::run() {
    if (!loop_->isCurrent()) misuse("RunLoopExecutor::run called on a thread other than the one that created it");
    loop_->run();
}

void RunLoopExecutor::stop() { loop_->stop(); }

void observeRunLoop(std::function<void(LoopActivity)> observer) { runLoopObserver = std::move(observer); }

// ---------------------------------------------------------------------------------------------

struct ManualExecutor::State {
    explicit State(std::shared_ptr<FakeClock> fakeClock) : clock(std::move(fakeClock)) {}

    // Runs ready and due work, one closure at a time, until none is left or `until` says stop.
    // The caller is the driver.
    template <class Stop>
    std::size_t runDue(Stop until) {
        std::size_t count = 0;
        while (!until()) {
            std::optional<WorkSchedule::Item> item;
            {
                std::lock_guard lock(mutex);
                schedule.promoteDue(clock->uptime());
                item = schedule.popReady();
            }
            if (!item) break;
            invoke(item->work);
            ++count;
        }
        return count;
    }

    // Makes the calling thread the driver for the life of the returned lock.
    std::unique_lock<std::mutex> drive(const char* what) {
        if (driver.load() == std::this_thread::get_id()) {
            misuse(std::string("ManualExecutor::") + what +
                   " called from work running in that executor: the work in progress would be "
                   "interleaved with the work it waits for (give the awaited queue an executor of its own)");
        }
        std::unique_lock lock(driveMutex);
        driver.store(std::this_thread::get_id());
        return lock;
    }

    void endDrive(std::unique_lock<std::mutex>& lock) {
        driver.store(std::thread::id());
        lock.unlock();
    }

    const std::shared_ptr<FakeClock> clock;
    const std::thread::id owner = std::this_thread::get_id();
    std::mutex driveMutex;  // held by the driving thread while it runs work
    std::atomic<std::thread::id> driver{};
    mutable std::mutex mutex;
    WorkSchedule schedule;  // guarded by mutex
};

ManualExecutor::ManualExecutor() : ManualExecutor(std::make_shared<FakeClock>()) {}

ManualExecutor::ManualExecutor(std::shared_ptr<FakeClock> clock) : state_(std::make_unique<State>(std::move(clock))) {}

ManualExecutor::~ManualExecutor() {
    std::vector<DispatchWork> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = state_->schedule.takeAll();
}

FakeClock& ManualExecutor::fakeClock() const { return *state_->clock; }

std::size_t ManualExecutor::runUntilIdle() {
    auto driving = state_->drive("runUntilIdle");
    const std::size_t count = state_->runDue([] { return false; });
    state_->endDrive(driving);
    return count;
}

std::size_t ManualExecutor::advance(double seconds) {
    if (!(seconds >= 0 && seconds <= 1e9)) misuse("ManualExecutor::advance needs a time from 0 to 1e9 seconds");
    auto driving = state_->drive("advance");
    FakeClock& clock = *state_->clock;
    const double target = clock.uptime() + seconds;
    std::size_t count = state_->runDue([] { return false; });
    for (;;) {
        std::optional<double> due;
        {
            std::lock_guard lock(state_->mutex);
            due = state_->schedule.nextDue();
        }
        if (!due || *due > target) break;
        if (*due > clock.uptime()) clock.advanceTo(*due);
        count += state_->runDue([] { return false; });
    }
    if (target > clock.uptime()) clock.advanceTo(target);
    state_->endDrive(driving);
    return count;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->schedule.size();
}

void ManualExecutor::post(DispatchWork work) {
    std::lock_guard lock(state_->mutex);
    state_->schedule.post(std::move(work));
}

DelayedWorkId ManualExecutor::postAfter(double delaySeconds, DispatchWork work) {
    const double due = dueAfter(state_->clock->uptime(), delaySeconds);
    std::lock_guard lock(state_->mutex);
    return state_->schedule.postAt(due, std::move(work));
}

bool ManualExecutor::cancel(DelayedWorkId id) {
    std::optional<DispatchWork> withdrawn;
    {
        std::lock_guard lock(state_->mutex);
        withdrawn = state_->schedule.cancel(id);
    }
    return withdrawn.has_value();
}

bool ManualExecutor::isCurrent() const {
    const auto self = std::this_thread::get_id();
    return state_->owner == self || state_->driver.load() == self;
}

const Clock& ManualExecutor::clock() const { return *state_->clock; }

void ManualExecutor::wait(std::latch& done) {
    auto driving = state_->drive("wait");
    state_->runDue([&done] { return done.try_wait(); });
    state_->endDrive(driving);
    // Released by now unless the awaited work was handed to another thread.
    done.wait();
}

// ---------------------------------------------------------------------------------------------
// SerialQueue: a queue keeps its own pending closures and posts one token per closure to its
// target; the target runs tokens one at a time and in order, so each token runs the queue's
// oldest closure. Closing the queue empties it, and the tokens left behind do nothing.
//
// An idle queue holds nothing beyond its core: its pending and delayed work lie in storage that
// is given back when they empty, and its label is the queue's own. Some owners keep a queue for
// each of many items that are idle most of their life.

namespace {

// A queue's closures waiting to run, oldest first. The oldest lies in place, so that a queue
// given one closure at a time (a worker handed each audio buffer) allocates nothing for it; more
// wait behind it in a ring that doubles when full and is given back when it empties. Not
// thread-safe: its owner guards it.
class PendingWork {
public:
    PendingWork() = default;
    PendingWork(PendingWork&& other) noexcept
        : oldest_(std::move(other.oldest_)),
          hasOldest_(std::exchange(other.hasOldest_, false)),
          slots_(std::move(other.slots_)),
          head_(std::exchange(other.head_, 0)),
          count_(std::exchange(other.count_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    PendingWork& operator=(PendingWork&&) = delete;

    bool empty() const { return !hasOldest_ && count_ == 0; }

    void push(DispatchWork work) {
        // Only with nothing waiting does the new closure take the place of the oldest: the ring
        // holds what came after the oldest.
        if (!hasOldest_ && count_ == 0) {
            oldest_ = std::move(work);
            hasOldest_ = true;
            return;
        }
        if (count_ == capacity_) grow();
        slots_[(head_ + count_) & (capacity_ - 1)] = std::move(work);
        ++count_;
    }

    // Takes out the oldest closure; the ring's storage goes with its last one.
    DispatchWork pop() {
        if (hasOldest_) {
            hasOldest_ = false;
            return std::move(oldest_);
        }
        DispatchWork work = std::move(slots_[head_]);
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--count_ == 0) {
            slots_.reset();
            head_ = 0;
            capacity_ = 0;
        }
        return work;
    }

private:
    void grow() {
        const std::uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;  // a power of two
        auto slots = std::make_unique<DispatchWork[]>(capacity);
        for (std::uint32_t index = 0; index < count_; ++index) {
            slots[index] = std::move(slots_[(head_ + index) & (capacity_ - 1)]);
        }
        slots_ = std::move(slots);
        head_ = 0;
        capacity_ = capacity;
    }

    DispatchWork oldest_;
    bool hasOldest_ = false;
    std::unique_ptr<DispatchWork[]> slots_;
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace

class SerialQueue::Core final : public Executor, public std::enable_shared_from_this<Core> {
public:
    // `label` is the queue's own, read while the queue lives (`close` lets go of it).
    Core(const std::string& label, std::shared_ptr<Executor> target) : label_(&label), target_(std::move(target)) {}

    void post(DispatchWork work) override {
        DispatchWork refused;  // destroyed after the lock is released: a dying closure may submit again
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                refused = std::move(work);
                return;
            }
            pending_.push(std::move(work));
        }
        target_->post([self = shared_from_this()] { self->runNext(); });
    }

    DelayedWorkId postAfter(double delaySeconds, DispatchWork work) override {
        DelayedWorkId id = 0;
        DispatchWork refused;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                refused = std::move(work);
                return 0;
            }
            id = ++lastDelayedId_;
            delayed_.push_back(Delayed{id, 0, std::move(work)});  // ids grow, so the list stays in order
        }
        const DelayedWorkId targetId =
            target_->postAfter(delaySeconds, [self = shared_from_this(), id] { self->runDelayed(id); });
        bool withdrawnMeanwhile = false;
        {
            std::lock_guard lock(mutex_);
            if (Delayed* entry = findDelayed(id)) {
                entry->targetId = targetId;
            } else {
                withdrawnMeanwhile = true;  // cancelled, closed or already run
            }
        }
        if (withdrawnMeanwhile) target_->cancel(targetId);
        return id;
    }

    bool cancel(DelayedWorkId id) override {
        std::optional<Delayed> withdrawn;
        {
            std::lock_guard lock(mutex_);
            withdrawn = takeDelayed(id);
        }
        if (!withdrawn) return false;
        target_->cancel(withdrawn->targetId);
        return true;
    }

    bool isCurrent() const override {
        for (const Frame* frame = currentFrame; frame != nullptr; frame = frame->outer) {
            if (frame->queue == this) return true;
        }
        return false;
    }

    const Clock& clock() const override { return target_->clock(); }

    void wait(std::latch& done) override {
        if (isCurrent()) {
            std::lock_guard lock(mutex_);  // held into the abort: the label is read while the queue lives
            misuse("waiting on queue \"" + (label_ != nullptr ? *label_ : std::string("(destroyed)")) +
                   "\" from its own work: the awaited work could never run");
        }
        target_->wait(done);
    }

    // Cancels everything not started, then waits for work running on another thread. The
    // cancelled closures are destroyed first, so that their captures are released even while
    // the running work takes its time (and a capture whose release lets it finish does).
    void close() {
        {
            std::optional<PendingWork> dropped;
            std::vector<Delayed> droppedDelayed;
            {
                std::lock_guard lock(mutex_);
                closed_ = true;
                label_ = nullptr;
                dropped.emplace(std::move(pending_));
                droppedDelayed.swap(delayed_);
            }
            for (const Delayed& delayed : droppedDelayed) target_->cancel(delayed.targetId);
        }
        std::unique_lock lock(mutex_);
        if (runningOn_ != std::this_thread::get_id()) {
            idle_.wait(lock, [this] { return runningOn_ == std::thread::id(); });
        }
    }

private:
    struct Delayed {
        DelayedWorkId id;
        DelayedWorkId targetId;  // 0 until the target has taken it
        DispatchWork work;
    };

    // The queues whose work the calling thread is running, innermost first.
    struct Frame {
        const Core* queue;
        const Frame* outer;
    };
    static thread_local const Frame* currentFrame;

    // Need mutex_.
    Delayed* findDelayed(DelayedWorkId id) {
        const auto entry = std::lower_bound(delayed_.begin(), delayed_.end(), id,
                                            [](const Delayed& delayed, DelayedWorkId key) { return delayed.id < key; });
        return entry != delayed_.end() && entry->id == id ? &*entry : nullptr;
    }
    // Takes the entry out; the storage goes with the last one.
    std::optional<Delayed> takeDelayed(DelayedWorkId id) {
        Delayed* entry = findDelayed(id);
        if (entry == nullptr) return std::nullopt;
        Delayed taken = std::move(*entry);
        delayed_.erase(delayed_.begin() + (entry - delayed_.data()));
        if (delayed_.empty()) std::vector<Delayed>().swap(delayed_);
        return taken;
    }

    void runNext() {
        DispatchWork work;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || pending_.empty()) return;
            work = pending_.pop();
            runningOn_ = std::this_thread::get_id();
        }
        runFramed(work);
    }

    void runDelayed(DelayedWorkId id) {
        std::optional<Delayed> entry;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            entry = takeDelayed(id);
            if (!entry) return;
            runningOn_ = std::this_thread::get_id();
        }
        runFramed(entry->work);
    }

    void runFramed(DispatchWork& work) {
        const Frame frame{this, currentFrame};
        currentFrame = &frame;
        invoke(work);
        work = nullptr;  // the closure's captures die while the queue still counts it as running
        currentFrame = frame.outer;
        {
            std::lock_guard lock(mutex_);
            runningOn_ = std::thread::id();
        }
        idle_.notify_all();
    }

    const std::string* label_;  // guarded by mutex_; the queue's, none once it is closed
    const std::shared_ptr<Executor> target_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;            // guarded by mutex_
    PendingWork pending_;            // guarded by mutex_
    std::vector<Delayed> delayed_;   // guarded by mutex_; by id, which is posting order
    DelayedWorkId lastDelayedId_ = 0;  // guarded by mutex_
    std::thread::id runningOn_;      // guarded by mutex_
};

thread_local const SerialQueue::Core::Frame* SerialQueue::Core::currentFrame = nullptr;

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      thread_(std::make_shared<ThreadExecutor>(label_)),
      core_(std::make_shared<Core>(label_, thread_)) {}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Executor> target)
    : label_(std::move(label)), core_(std::make_shared<Core>(label_, std::move(target))) {}

SerialQueue::~SerialQueue() {
    core_->close();
    if (thread_) thread_->shutdown();
}

void SerialQueue::async(DispatchWork work) { core_->post(std::move(work)); }

DelayedWorkId SerialQueue::asyncAfter(double seconds, DispatchWork work) {
    return core_->postAfter(seconds, std::move(work));
}

bool SerialQueue::cancel(DelayedWorkId id) { return core_->cancel(id); }

bool SerialQueue::isCurrent() const { return core_->isCurrent(); }

std::shared_ptr<Executor> SerialQueue::executor() const { return core_; }

void SerialQueue::runSync(DispatchWork work) {
    if (core_->isCurrent()) {
        misuse("SerialQueue::sync on queue \"" + label_ + "\" from its own work would wait for itself for ever");
    }
    std::latch done(1);
    core_->post([&work, &done] {
        invoke(work);
        done.count_down();
    });
    core_->wait(done);
}

// ---------------------------------------------------------------------------------------------

struct Timer::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<Executor> executor, double interval, DispatchWork work)
        : target(std::move(executor)), intervalSeconds(interval), handler(std::move(work)) {}

    // Posts the next firing at `deadline`. Called with `mutex` held.
    void schedule() {
        const double delay = deadline - target->clock().uptime();
        pending = target->postAfter(delay, [self = shared_from_this()] { self->fire(); });
    }

    void fire() {
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            pending = 0;
            firing = true;
        }
        invoke(handler);
        DispatchWork finished;
        std::lock_guard lock(mutex);
        firing = false;
        if (cancelled) {
            finished = std::move(handler);  // destroyed after the lock is released
            return;
        }
        // Stay on the grid; firings missed while the target was busy are folded into this one.
        const double now = target->clock().uptime();
        deadline += intervalSeconds;
        if (deadline <= now) deadline += std::floor((now - deadline) / intervalSeconds + 1) * intervalSeconds;
        while (deadline <= now) deadline += intervalSeconds;
        schedule();
    }

    const std::shared_ptr<Executor> target;
    const double intervalSeconds;
    std::mutex mutex;
    DispatchWork handler;         // guarded by mutex except while firing
    double deadline = 0;          // guarded by mutex
    DelayedWorkId pending = 0;    // guarded by mutex
    bool firing = false;          // guarded by mutex
    bool cancelled = false;       // guarded by mutex
};

Timer::Timer(std::shared_ptr<Executor> target, double firstDelaySeconds, double intervalSeconds, DispatchWork handler) {
    if (!(intervalSeconds > 0) || !std::isfinite(intervalSeconds)) misuse("Timer needs a positive, finite interval");
    state_ = std::make_shared<State>(std::move(target), intervalSeconds, std::move(handler));
    std::lock_guard lock(state_->mutex);
    state_->deadline = dueAfter(state_->target->clock().uptime(), firstDelaySeconds);
    state_->schedule();
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    DispatchWork finished;
    DelayedWorkId pending = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        pending = std::exchange(state_->pending, 0);
        if (!state_->firing) finished = std::move(state_->handler);
    }
    state_->target->cancel(pending);
}

// ---------------------------------------------------------------------------------------------

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable empty;
    std::int64_t count = 0;  // guarded by mutex
    std::vector<std::pair<std::shared_ptr<Executor>, DispatchWork>> notifications;  // guarded by mutex
};

DispatchGroup::DispatchGroup() : state_(std::make_unique<State>()) {}

DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<Executor>, DispatchWork>> due;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count == 0) misuse("DispatchGroup::leave without a matching enter");
        if (--state_->count > 0) return;
        due.swap(state_->notifications);
        state_->empty.notify_all();
    }
    for (auto& [target, work] : due) target->post(std::move(work));
}

void DispatchGroup::wait() {
    std::unique_lock lock(state_->mutex);
    state_->empty.wait(lock, [this] { return state_->count == 0; });
}

bool DispatchGroup::wait(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                              timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e9) : 0.0));
    std::unique_lock lock(state_->mutex);
    return state_->empty.wait_until(lock, deadline, [this] { return state_->count == 0; });
}

void DispatchGroup::notify(std::shared_ptr<Executor> target, DispatchWork work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(std::move(target), std::move(work));
            return;
        }
    }
    target->post(std::move(work));
}

// ---------------------------------------------------------------------------------------------

namespace {

struct MainExecutorSlot {
    std::mutex mutex;
    std::shared_ptr<Executor> executor;  // guarded by mutex
};

// Never destroyed: threads may still post to the main actor while the process exits.
MainExecutorSlot& mainExecutorSlot() {
    static auto* slot = new MainExecutorSlot;
    return *slot;
}

std::shared_ptr<Executor> installedMainExecutor() {
    auto& slot = mainExecutorSlot();
    std::lock_guard lock(slot.mutex);
    return slot.executor;
}

}  // namespace

void MainActor::install(std::shared_ptr<Executor> executor) {
    std::shared_ptr<Executor> previous;
    auto& slot = mainExecutorSlot();
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.executor, std::move(executor));
}

std::shared_ptr<Executor> MainActor::executor() {
    auto executor = installedMainExecutor();
    if (!executor) misuse("no main executor installed (MainActor::install at start-up)");
    return executor;
}

void MainActor::async(DispatchWork work) { executor()->post(std::move(work)); }

DelayedWorkId MainActor::asyncAfter(double seconds, DispatchWork work) {
    return executor()->postAfter(seconds, std::move(work));
}

bool MainActor::isCurrent() {
    auto executor = installedMainExecutor();
    return executor && executor->isCurrent();
}

// ---------------------------------------------------------------------------------------------

struct BackgroundThreads::State {
    struct Running {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mutex;
    std::vector<Running> running;  // guarded by mutex
};

BackgroundThreads::BackgroundThreads() : state_(std::make_unique<State>()) {}

BackgroundThreads::~BackgroundThreads() { stopAndWait(); }

void BackgroundThreads::stopAndWait() {
    std::vector<State::Running> running;
    {
        std::lock_guard lock(state_->mutex);
        running.swap(state_->running);
    }
    for (auto& each : running) each.thread.request_stop();
    // Each jthread joins as it is destroyed.
}

void BackgroundThreads::run(std::move_only_function<void(std::stop_token)> work) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Threads whose work has returned are joined once the lock is let go (declared before it).
    std::vector<State::Running> finished;
    std::lock_guard lock(state_->mutex);
    std::vector<State::Running> kept;
    for (auto& each : state_->running) (each.ended->load() ? finished : kept).push_back(std::move(each));
    state_->running = std::move(kept);
    state_->running.push_back({std::jthread([work = std::move(work), ended](std::stop_token stop) mutable {
                                   work(std::move(stop));
                                   ended->store(true);
                               }),
                               ended});
}

void BackgroundThreads::run(DispatchWork work) {
    run([work = std::move(work)](std::stop_token) mutable { work(); });
}

bool preferCurrentThread(int steps) {
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, 0);
    if (processNice == -1 && errno != 0) return false;
    // On Linux a thread id names one thread to setpriority.
    const auto thread = pid_t(syscall(SYS_gettid));
    const int level = std::max(-20, processNice - steps);
    if (setpriority(PRIO_PROCESS, id_t(thread), level) == 0) return true;
    // A desktop session grants an ordinary user no right to raise a priority: its RealtimeKit
    // service does it for the sound servers, and for us.
    RealtimeKit::requestHighPriority(thread, level);
    return false;
}

}  // namespace burlix
