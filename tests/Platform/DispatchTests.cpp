#include "Platform/Dispatch.h"
#include "Platform/WakeBatchHold.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace dispatch_tests {
namespace {

// Records what ran, in order, from any thread.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Work that appends `entry`.
    DispatchWork record(std::string entry) {
        return [this, entry = std::move(entry)] { add(entry); };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

// A capture whose release a test can observe: the closure holding it has been destroyed once
// `released()` is true.
struct Token {
    std::shared_ptr<int> held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool released() const { return watch.expired(); }
};

std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// ---------------------------------------------------------------------------------------------
// Ordering on the manual executor

TEST(ManualExecutor, AdvanceRunsWorkInDueOrderAtItsOwnDueTime) {
    auto executor = std::make_shared<ManualExecutor>();
    FakeClock& clock = executor->fakeClock();
    Journal journal;
    auto at = [&](std::string name) {
        return [&journal, &clock, name] { journal.add(name + "@" + std::to_string(clock.uptime() - 1000)); };
    };

    executor->postAfter(0.5, at("c"));
    executor->postAfter(0.125, [&] {
        journal.add("a@" + std::to_string(clock.uptime() - 1000));
        // Falls due inside the span, between a and the b's.
        executor->postAfter(0.0625, at("a+"));
    });
    executor->postAfter(0.25, at("b1"));
    executor->postAfter(0.25, at("b2"));  // equal due times keep their posting order
    executor->postAfter(5, at("late"));
    executor->post(at("now"));

    EXPECT_EQ(executor->advance(1), 6u);
    EXPECT_EQ(journal.entries(), (Entries{"now@0.000000", "a@0.125000", "a+@0.187500", "b1@0.250000",
                                          "b2@0.250000", "c@0.500000"}));
    EXPECT_EQ(clock.uptime(), 1001.0);
    EXPECT_EQ(executor->pendingCount(), 1u);

    EXPECT_EQ(executor->advance(4), 1u);
    EXPECT_EQ(journal.entries().back(), "late@5.000000");
    EXPECT_EQ(executor->pendingCount(), 0u);
}

TEST(ManualExecutor, RunUntilIdleRunsOnlyWhatIsDueIncludingWorkPostedByWork) {
    auto executor = std::make_shared<ManualExecutor>();
    Journal journal;
    executor->post([&] {
        journal.add("first");
        executor->post([&] {
            journal.add("posted by first");
            executor->postAfter(0, journal.record("due at once"));
        });
    });
    executor->postAfter(0.001, journal.record("not yet"));
    executor->postAfter(-3, journal.record("negative delay"));
    executor->postAfter(std::nan(""), journal.record("NaN delay"));
    executor->postAfter(std::numeric_limits<double>::infinity(), journal.record("never"));

    EXPECT_EQ(executor->runUntilIdle(), 5u);
    EXPECT_EQ(journal.entries(), (Entries{"first", "negative delay", "NaN delay", "posted by first", "due at once"}));
    EXPECT_EQ(executor->fakeClock().uptime(), 1000.0);
    EXPECT_EQ(executor->runUntilIdle(), 0u);

    executor->advance(1e9);
    EXPECT_EQ(journal.entries().back(), "not yet");
    EXPECT_EQ(executor->pendingCount(), 1u);  // the infinite delay never falls due
}

TEST(ManualExecutor, FollowsAClockAdvancedBehindItsBack) {
    auto clock = std::make_shared<FakeClock>();
    auto executor = std::make_shared<ManualExecutor>(clock);
    Journal journal;
    executor->postAfter(2, journal.record("two"));
    executor->postAfter(1, journal.record("one"));
    clock->advance(5);
    EXPECT_EQ(executor->runUntilIdle(), 2u);
    EXPECT_EQ(journal.entries(), (Entries{"one", "two"}));
}

// ---------------------------------------------------------------------------------------------
// Cancellation, on every kind of executor

// An executor, and whatever must stay alive for it to work (a queue's owner).
using MadeExecutor = std::pair<std::shared_ptr<Executor>, std::shared_ptr<void>>;

struct ExecutorKind {
    const char* name;
    std::function<MadeExecutor()> make;
};

std::vector<ExecutorKind> executorKinds() {
    auto queueOn = [](std::shared_ptr<SerialQueue> queue) { return MadeExecutor(queue->executor(), queue); };
    return {
        {"manual", [] { return MadeExecutor(std::make_shared<ManualExecutor>(), nullptr); }},
        {"thread", [] { return MadeExecutor(std::make_shared<ThreadExecutor>("test.cancel"), nullptr); }},
        {"run loop", [] { return MadeExecutor(std::make_shared<RunLoopExecutor>(), nullptr); }},
        {"queue on manual",
         [queueOn] {
             return queueOn(std::make_shared<SerialQueue>("test.queue", std::make_shared<ManualExecutor>()));
         }},
        {"queue on own thread", [queueOn] { return queueOn(std::make_shared<SerialQueue>("test.queue")); }},
    };
}

TEST(Cancellation, WithdrawnWorkIsDestroyedAtOnceAndNeverRuns) {
    for (const ExecutorKind& kind : executorKinds()) {
        SCOPED_TRACE(kind.name);
        auto [executor, keepAlive] = kind.make();
        Token token;
        const DelayedWorkId id = executor->postAfter(1000, [held = token.held] { ADD_FAILURE() << "ran"; });
        token.held.reset();
        EXPECT_NE(id, 0u);
        EXPECT_FALSE(token.released());
        EXPECT_TRUE(executor->cancel(id));
        EXPECT_TRUE(token.released());
        EXPECT_FALSE(executor->cancel(id));
        EXPECT_FALSE(executor->cancel(0));
    }
}

TEST(Cancellation, WorkThatFellDueCanStillBeWithdrawnBeforeItRuns) {
    auto executor = std::make_shared<ManualExecutor>();
    Journal journal;
    DelayedWorkId second = 0;
    // Both fall due at the same moment; the first withdraws the second, which must not run
    // even though it was already lined up.
    executor->postAfter(1, [&] {
        journal.add("first");
        EXPECT_TRUE(executor->cancel(second));
    });
    second = executor->postAfter(1, journal.record("second"));
    const DelayedWorkId ran = executor->postAfter(0.5, journal.record("ran"));
    executor->advance(2);
    EXPECT_EQ(journal.entries(), (Entries{"ran", "first"}));
    EXPECT_FALSE(executor->cancel(ran));
}

// ---------------------------------------------------------------------------------------------
// Serial queues

TEST(SerialQueue, RunsInSubmissionOrderAndKnowsWhenItIsCurrent) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue queue("com.example.test", executor);
    EXPECT_EQ(queue.label(), "com.example.test");
    Journal journal;
    for (int i = 0; i < 5; ++i) {
        queue.async([&, i] {
            EXPECT_TRUE(queue.isCurrent());
            journal.add(std::to_string(i));
        });
    }
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(journal.entries().empty());
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"0", "1", "2", "3", "4"}));
}

// Work that its own queue's work submits lines up behind what was already waiting, however much
// comes while the queue is part-way through its backlog, and a queue that ran empty takes work again.
TEST(SerialQueue, WorkSubmittedByItsOwnWorkRunsAfterWhatWasWaiting) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue queue("test.backlog", executor);
    Journal journal;
    queue.async(journal.record("0"));
    queue.async([&] {
        journal.add("1");
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) queue.async(journal.record(name));
    });
    queue.async([&] {
        journal.add("2");
        queue.async(journal.record("h"));
    });
    queue.async(journal.record("3"));
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"0", "1", "2", "3", "a", "b", "c", "d", "e", "f", "g", "h"}));

    queue.async(journal.record("again"));
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
    EXPECT_EQ(journal.entries().back(), "again");
}

TEST(SerialQueue, QueuesSharingAnExecutorKeepTheirOwnOrderAndIdentity) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue first("first", executor);
    SerialQueue second("second", executor);
    Journal journal;
    for (int i = 0; i < 3; ++i) {
        first.async([&, i] {
            EXPECT_TRUE(first.isCurrent());
            EXPECT_FALSE(second.isCurrent());
            journal.add("first" + std::to_string(i));
        });
        second.async([&, i] {
            EXPECT_TRUE(second.isCurrent());
            EXPECT_FALSE(first.isCurrent());
            journal.add("second" + std::to_string(i));
        });
    }
    executor->runUntilIdle();
    Entries firsts;
    Entries seconds;
    for (const auto& entry : journal.entries()) (entry.starts_with("first") ? firsts : seconds).push_back(entry);
    EXPECT_EQ(firsts, (Entries{"first0", "first1", "first2"}));
    EXPECT_EQ(seconds, (Entries{"second0", "second1", "second2"}));
}

// A batch only moves the wake: everything posted inside it runs once the outermost scope ends,
// in each queue's order, also on more threads than the batch keeps room for.
TEST(WakeBatch, WorkPostedInsideRunsOnceTheOutermostScopeEnds) {
    constexpr int threadCount = 10;  // more than the batch holds: the rest are woken at once
    std::vector<std::shared_ptr<ThreadExecutor>> threads;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int index = 0; index < threadCount; ++index) {
        threads.push_back(std::make_shared<ThreadExecutor>("test.batch" + std::to_string(index)));
        // Two queues on each thread, as the listening thread carries two workers.
        for (int side = 0; side < 2; ++side) {
            queues.push_back(std::make_unique<SerialQueue>("queue", threads.back()));
        }
    }
    Journal journal;
    DispatchGroup done;
    {
        const WakeBatch outer;
        for (std::size_t index = 0; index < queues.size(); ++index) {
            const WakeBatch inner;
            for (int step = 0; step < 2; ++step) {
                done.enter();
                queues[index]->async([&, index, step] {
                    journal.add(std::to_string(index) + "." + std::to_string(step));
                    done.leave();
                });
            }
        }
    }
    ASSERT_TRUE(done.wait(60)) << "a wake was lost";
    Entries entries = journal.entries();
    for (std::size_t index = 0; index < queues.size(); ++index) {
        const auto first = std::find(entries.begin(), entries.end(), std::to_string(index) + ".0");
        const auto second = std::find(entries.begin(), entries.end(), std::to_string(index) + ".1");
        ASSERT_NE(second, entries.end());
        EXPECT_LT(first, second) << "queue " << index << " kept its order";
    }
    for (auto& thread : threads) thread->shutdown();
}

// Wakes held past a scope are given by the next scope on the thread that does not hold; a scope
// in which any call asked to wake wakes at once. Either way nothing is lost and order is kept.
TEST(WakeBatch, WakesHeldPastTheEndComeWithTheNextScopeThatWakes) {
    auto thread = std::make_shared<ThreadExecutor>("test.held");
    SerialQueue queue("queue", thread);
    Journal journal;
    DispatchGroup done;
    const auto post = [&](const std::string& entry) {
        done.enter();
        queue.async([&, entry] {
            journal.add(entry);
            done.leave();
        });
    };
    {
        const WakeBatch batch;
        post("held");
        holdWakesPastBatch(true);
    }
    {
        const WakeBatch batch;
        post("after");
    }
    ASSERT_TRUE(done.wait(60)) << "a held wake was lost";
    {
        // Held by one buffer, woken by another of the same delivery: wakes.
        const WakeBatch batch;
        post("mixed");
        holdWakesPastBatch(true);
        holdWakesPastBatch(false);
        holdWakesPastBatch(true);
    }
    ASSERT_TRUE(done.wait(60)) << "a delivery that asked to wake held its wake";
    EXPECT_EQ(journal.entries(), (Entries{"held", "after", "mixed"}));
    thread->shutdown();
}

TEST(SerialQueue, AQueueTargetingAnotherRunsInsideItsWork) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue outer("outer", executor);
    SerialQueue inner("inner", outer.executor());
    bool ran = false;
    inner.async([&] {
        EXPECT_TRUE(inner.isCurrent());
        EXPECT_TRUE(outer.isCurrent());
        ran = true;
    });
    executor->runUntilIdle();
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, OwnThreadIsNamedAfterTheLabel) {
    struct Case {
        const char* label;
        const char* threadName;
    };
    for (const Case& c : {Case{"com.burlix.Burlix.audio-processing", "audio-processin"}, Case{"journal", "journal"},
                          Case{"com.burlix.Burlix.cpu-ledger", "cpu-ledger"},
                          Case{"no-dots-and-much-too-long", "no-dots-and-muc"}, Case{"ends.with.", "ends.with."}}) {
        SerialQueue queue(c.label);
        EXPECT_EQ(queue.sync([] { return currentThreadName(); }), c.threadName) << c.label;
        EXPECT_TRUE(queue.sync([&queue] { return queue.isCurrent(); }));
        EXPECT_NE(queue.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    }
}

// A queue owns no thread until it is given work; its first work runs on its own thread however it
// comes (at once, waited for, delayed or from a timer), and a queue shut down before any work
// never starts one.
TEST(SerialQueue, OwnThreadStartsWithTheFirstWork) {
    struct Case {
        const char* label;
        std::function<std::string(SerialQueue&)> first;  // gives the first work; returns its thread's name
    };
    const auto onItsThread = [](SerialQueue& queue, std::string& name, std::latch& ran) {
        return [&queue, &name, &ran] {
            name = queue.isCurrent() ? currentThreadName() : "not current";
            ran.count_down();
        };
    };
    const std::vector<Case> cases = {
        {"test.lazy-async",
         [&](SerialQueue& queue) {
             std::string name;
             std::latch ran(1);
             queue.async(onItsThread(queue, name, ran));
             ran.wait();
             return name;
         }},
        {"test.lazy-sync",
         [](SerialQueue& queue) {
             return queue.sync([&queue] { return queue.isCurrent() ? currentThreadName() : std::string("not current"); });
         }},
        {"test.lazy-after",
         [&](SerialQueue& queue) {
             std::string name;
             std::latch ran(1);
             queue.asyncAfter(0.001, onItsThread(queue, name, ran));
             ran.wait();
             return name;
         }},
        {"test.lazy-timer",
         [&](SerialQueue& queue) {
             std::string name;
             std::latch ran(1);
             auto once = onItsThread(queue, name, ran);
             std::atomic<bool> fired = false;
             Timer timer(queue, 0, 1000, [&] {
                 if (!fired.exchange(true)) once();
             });
             ran.wait();
             return name;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string(c.label).substr(5);
        SerialQueue queue(c.label);
        EXPECT_EQ(test::threadsNamed(name), 0) << "a thread before any work";
        EXPECT_EQ(c.first(queue), name);
        EXPECT_EQ(test::threadsNamed(name), 1);
    }

    auto never = std::make_shared<ThreadExecutor>("test.lazy-never");
    never->shutdown();
    bool ran = false;
    never->post([&ran] { ran = true; });
    EXPECT_EQ(never->postAfter(0, [&ran] { ran = true; }), 0u);
    EXPECT_EQ(test::threadsNamed("lazy-never"), 0);
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, SyncReturnsTheValueAfterEarlierWorkHasRun) {
    SerialQueue queue("test.sync");
    std::vector<int> seen;  // touched only on the queue
    for (int i = 0; i < 100; ++i) queue.async([&seen, i] { seen.push_back(i); });
    EXPECT_EQ(queue.sync([&] { return seen.size(); }), 100u);
    EXPECT_EQ(queue.sync([] { return std::string("text"); }), "text");
    auto moved = queue.sync([] { return std::make_unique<int>(7); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 7);
    int sideEffect = 0;
    queue.sync([&] { sideEffect = 1; });
    EXPECT_EQ(sideEffect, 1);
}

TEST(SerialQueue, SyncFromOtherThreadsOnAManualQueueDrivesTheExecutor) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue queue("test.manual-sync", executor);
    Journal journal;
    queue.async(journal.record("earlier"));
    queue.asyncAfter(1, journal.record("later"));
    // From the test's own thread: the executor runs the earlier work, then the sync, without
    // moving the clock.
    EXPECT_EQ(queue.sync([&] {
        journal.add("sync");
        return 42;
    }),
              42);
    EXPECT_EQ(journal.entries(), (Entries{"earlier", "sync"}));
    EXPECT_EQ(executor->fakeClock().uptime(), 1000.0);

    // From another thread, while nobody else drives it.
    std::thread other([&] { EXPECT_EQ(queue.sync([] { return 7; }), 7); });
    other.join();
    EXPECT_EQ(executor->pendingCount(), 1u);
    executor->advance(1);
    EXPECT_EQ(journal.entries().back(), "later");
}

TEST(SerialQueue, AsyncAfterRunsWhenDueAndCanBeCancelled) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue queue("test.after", executor);
    Journal journal;
    queue.asyncAfter(2, journal.record("two"));
    const DelayedWorkId cancelled = queue.asyncAfter(1, journal.record("cancelled"));
    queue.asyncAfter(1, [&] {
        EXPECT_TRUE(queue.isCurrent());
        journal.add("one");
    });
    EXPECT_TRUE(queue.cancel(cancelled));
    EXPECT_FALSE(queue.cancel(cancelled));
    executor->advance(1.5);
    EXPECT_EQ(journal.entries(), (Entries{"one"}));
    executor->advance(0.5);
    EXPECT_EQ(journal.entries(), (Entries{"one", "two"}));
    EXPECT_EQ(executor->pendingCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Destruction while work is pending

TEST(SerialQueueDestruction, CancelsPendingWorkAndWaitsForTheRunningClosure) {
    auto queue = std::make_unique<SerialQueue>("test.destroy");
    std::latch started(1);
    std::latch gate(1);
    std::atomic<bool> finished = false;
    queue->async([&] {
        started.count_down();
        gate.wait();
        finished = true;
    });
    started.wait();
    Token pending;
    Token delayed;
    // The pending closure opens the gate when it is destroyed, which the destructor does before
    // it waits for the running closure, so this neither hangs nor needs a timer.
    struct OpensGate {
        explicit OpensGate(std::latch& latch) : gate(latch) {}
        ~OpensGate() { gate.count_down(); }
        std::latch& gate;
    };
    auto opener = std::make_shared<OpensGate>(gate);
    queue->async([opener, held = pending.held] { ADD_FAILURE() << "cancelled work ran"; });
    opener.reset();
    pending.held.reset();
    queue->asyncAfter(1000, [held = delayed.held] { ADD_FAILURE() << "cancelled delayed work ran"; });
    delayed.held.reset();

    queue.reset();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(pending.released());
    EXPECT_TRUE(delayed.released());
}

TEST(SerialQueueDestruction, NothingOfADestroyedQueueRunsOnASharedExecutor) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue survivor("survivor", executor);
    auto queue = std::make_unique<SerialQueue>("test.destroy-shared", executor);
    Journal journal;
    Token token;
    queue->async([&journal, held = token.held] { journal.add("async"); });
    queue->asyncAfter(1, [&journal, held = token.held] { journal.add("after"); });
    token.held.reset();
    survivor.async(journal.record("survivor"));
    auto executorOfQueue = queue->executor();

    queue.reset();
    EXPECT_TRUE(token.released());
    executor->advance(2);
    EXPECT_EQ(journal.entries(), (Entries{"survivor"}));
    EXPECT_EQ(executor->pendingCount(), 0u);  // the delayed work was withdrawn from the executor
    // Handing work to the executor of a queue that is gone drops it.
    executorOfQueue->post(journal.record("too late"));
    EXPECT_EQ(executorOfQueue->postAfter(0, journal.record("too late")), 0u);
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"survivor"}));
}

TEST(SerialQueueDestruction, AQueueMayBeDestroyedFromItsOwnWork) {
    struct Case {
        const char* name;
        bool ownThread;
    };
    for (const Case& c : {Case{"own thread", true}, Case{"manual", false}}) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<ManualExecutor>();
        auto queue = c.ownThread ? std::make_unique<SerialQueue>("test.self-destroy")
                                 : std::make_unique<SerialQueue>("test.self-destroy", executor);
        std::latch posted(1);
        std::latch done(1);
        Token later;
        bool finishedAfterDestruction = false;
        queue->async([&] {
            posted.wait();  // the test thread no longer touches `queue`
            queue.reset();
            finishedAfterDestruction = true;
            done.count_down();
        });
        queue->async([held = later.held] { ADD_FAILURE() << "work after destruction ran"; });
        later.held.reset();
        posted.count_down();
        if (!c.ownThread) executor->runUntilIdle();
        done.wait();
        EXPECT_TRUE(finishedAfterDestruction);
        EXPECT_TRUE(later.released());
        EXPECT_EQ(queue, nullptr);
    }
}

// A queue let go inside its own work leaves its thread to finish that work; the quit's wait on
// the released threads returns only once it has, so no such thread runs on into the exit.
TEST(SerialQueueDestruction, TheQuitWaitsForAThreadWhoseQueueItsOwnWorkDestroyed) {
    auto queue = std::make_unique<SerialQueue>("test.released-by-itself");
    std::latch posted(1);
    std::latch destroyed(1);
    std::atomic<bool> quitting{false};
    std::atomic<bool> ended{false};
    queue->async([&] {
        posted.wait();
        queue.reset();
        destroyed.count_down();
        // The rest of the work runs while the quit is already waiting.
        quitting.wait(false);
        ended = true;
    });
    posted.count_down();
    destroyed.wait();
    quitting = true;
    quitting.notify_all();
    ThreadExecutor::releasedThreads().stopAndWait();
    EXPECT_TRUE(ended);
    EXPECT_EQ(test::threadsNamed("released-by-its"), 0);
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST(Timer, FiresOnTheGridFromItsFirstDeadline) {
    struct Case {
        double firstDelay;
        double interval;
        double span;
        std::vector<double> firings;  // uptimes minus 1000
    };
    for (const Case& c : {Case{0.5, 1, 3.75, {0.5, 1.5, 2.5, 3.5}}, Case{0, 0.25, 1, {0, 0.25, 0.5, 0.75, 1}},
                          Case{2, 2, 1.5, {}}}) {
        auto executor = std::make_shared<ManualExecutor>();
        SerialQueue queue("test.timer", executor);
        std::vector<double> firings;
        Timer timer(queue, c.firstDelay, c.interval, [&] {
            EXPECT_TRUE(queue.isCurrent());
            firings.push_back(executor->fakeClock().uptime() - 1000);
        });
        executor->advance(c.span);
        EXPECT_EQ(firings, c.firings) << c.firstDelay << " " << c.interval;
    }
}

TEST(Timer, FiringsMissedWhileTheTargetWasBusyAreFoldedIntoOne) {
    auto executor = std::make_shared<ManualExecutor>();
    int firings = 0;
    Timer timer(executor, 1, 1, [&] { ++firings; });
    executor->fakeClock().advance(10.5);  // nothing ran meanwhile
    executor->runUntilIdle();
    EXPECT_EQ(firings, 1);
    // The next deadline stays on the grid: 1011, not 1011.5.
    executor->advance(0.25);
    EXPECT_EQ(firings, 1);
    executor->advance(0.25);
    EXPECT_EQ(firings, 2);
}

TEST(Timer, NoFiringAfterCancelOnTheTarget) {
    // Cancelled from its own handler.
    {
        auto executor = std::make_shared<ManualExecutor>();
        Token token;
        int firings = 0;
        std::unique_ptr<Timer> timer;
        timer = std::make_unique<Timer>(executor, 0, 1, [&, held = token.held] {
            if (++firings == 3) timer->cancel();
        });
        token.held.reset();
        executor->advance(100);
        EXPECT_EQ(firings, 3);
        EXPECT_EQ(executor->pendingCount(), 0u);
        EXPECT_TRUE(token.released());  // the handler went with the last firing
    }
    // Cancelled by other work on the same executor at the very moment a firing fell due.
    {
        auto executor = std::make_shared<ManualExecutor>();
        int firings = 0;
        auto timer = std::make_unique<Timer>(executor, 1, 1, [&] { ++firings; });
        executor->postAfter(2, [&] { timer->cancel(); });
        executor->advance(10);
        EXPECT_EQ(firings, 1);
    }
    // Destroyed.
    {
        auto executor = std::make_shared<ManualExecutor>();
        int firings = 0;
        auto timer = std::make_unique<Timer>(executor, 0, 1, [&] { ++firings; });
        executor->advance(1);
        timer.reset();
        executor->advance(10);
        EXPECT_EQ(firings, 2);
        EXPECT_EQ(executor->pendingCount(), 0u);
    }
}

TEST(Timer, StopsWithItsQueueAndOutlivesItSafely) {
    auto executor = std::make_shared<ManualExecutor>();
    auto queue = std::make_unique<SerialQueue>("test.timer-queue", executor);
    int firings = 0;
    Timer timer(*queue, 0, 1, [&] { ++firings; });
    executor->advance(1);
    queue.reset();
    executor->advance(10);
    EXPECT_EQ(firings, 2);
    timer.cancel();
    timer.cancel();
}

TEST(Timer, RepeatsOnARealThread) {
    SerialQueue queue("test.real-timer");
    std::latch threeFirings(3);
    std::atomic<int> firings = 0;
    Timer timer(queue, 0, 0.001, [&] {
        if (++firings <= 3) threeFirings.count_down();
    });
    threeFirings.wait();
    timer.cancel();
    // After cancel and a barrier, the count no longer moves.
    queue.sync([] {});
    const int settled = firings;
    queue.sync([] {});
    EXPECT_EQ(firings, settled);
}

// ---------------------------------------------------------------------------------------------
// Groups

TEST(DispatchGroup, NotifiesOnceWhenTheLastLeaveHappens) {
    auto executor = std::make_shared<ManualExecutor>();
    SerialQueue queue("test.group", executor);
    DispatchGroup group;
    Journal journal;

    group.notify(queue, journal.record("empty at once"));
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"empty at once"}));

    group.enter();
    group.enter();
    group.notify(queue, journal.record("a"));
    group.notify(executor, journal.record("b"));
    group.leave();
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries().size(), 1u);
    group.leave();
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"empty at once", "a", "b"}));

    // Notifications fire once: a second round only runs the new one.
    group.enter();
    group.notify(queue, journal.record("c"));
    group.leave();
    executor->runUntilIdle();
    EXPECT_EQ(journal.entries(), (Entries{"empty at once", "a", "b", "c"}));
}

TEST(DispatchGroup, WaitReturnsWhenWorkOnOtherThreadsHasLeft) {
    DispatchGroup group;
    EXPECT_TRUE(group.wait(0));
    group.enter();
    for (double check : {0.0, -1.0, std::nan("")}) EXPECT_FALSE(group.wait(check)) << check;
    group.leave();

    constexpr int kWorkers = 8;
    std::atomic<int> done = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) group.enter();
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&] {
            ++done;
            group.leave();
        });
    }
    group.wait();
    EXPECT_EQ(done, kWorkers);
    EXPECT_TRUE(group.wait(60));
    for (auto& worker : workers) worker.join();
}

// ---------------------------------------------------------------------------------------------
// The main actor

class MainActorTest : public testing::Test {
protected:
    void TearDown() override { MainActor::install(nullptr); }
};

TEST_F(MainActorTest, RunsOnTheInstalledExecutor) {
    EXPECT_FALSE(MainActor::isCurrent());
    auto executor = std::make_shared<ManualExecutor>();
    MainActor::install(executor);
    EXPECT_EQ(MainActor::executor(), executor);
    EXPECT_TRUE(MainActor::isCurrent());
    std::thread([] { EXPECT_FALSE(MainActor::isCurrent()); }).join();

    Journal journal;
    MainActor::asyncAfter(1, journal.record("after"));
    MainActor::async([&] {
        EXPECT_TRUE(MainActor::isCurrent());
        journal.add("async");
    });
    executor->advance(1);
    EXPECT_EQ(journal.entries(), (Entries{"async", "after"}));
}

TEST_F(MainActorTest, AHeadlessRunLoopRunsWorkFromOtherThreadsUntilStopped) {
    auto loop = std::make_shared<RunLoopExecutor>();
    MainActor::install(loop);
    EXPECT_TRUE(MainActor::isCurrent());

    constexpr int kProducers = 4;
    constexpr int kItems = 500;
    std::vector<std::vector<int>> seen(kProducers);  // touched only on the main actor
    std::latch producersDone(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            EXPECT_FALSE(MainActor::isCurrent());
            for (int i = 0; i < kItems; ++i) {
                MainActor::async([&, p, i] {
                    EXPECT_TRUE(MainActor::isCurrent());
                    seen[p].push_back(i);
                });
            }
            producersDone.count_down();
        });
    }
    // Stop once every producer has posted all its work; the stop request queues behind it.
    std::thread stopper([&] {
        producersDone.wait();
        MainActor::asyncAfter(0.001, [&] { loop->stop(); });
    });
    loop->run();
    stopper.join();
    for (auto& producer : producers) producer.join();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kItems)) << p;
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << p;
    }

    // A stop that comes first makes run() return at once; the work stays for the next run.
    bool ran = false;
    loop->post([&] { ran = true; });
    loop->stop();
    loop->run();
    EXPECT_FALSE(ran);
    loop->post([&] { loop->stop(); });
    loop->run();
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------------------------
// Several producers at once

TEST(DispatchStress, ProducersOnSeveralThreadsKeepTheirOwnOrder) {
    constexpr int kProducers = 8;
    constexpr int kItems = 2000;
    SerialQueue queue("test.stress");
    DispatchGroup group;
    std::vector<std::vector<int>> seen(kProducers);  // touched only on the queue
    std::atomic<int> notified = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                group.enter();
                queue.async([&, p, i] {
                    seen[p].push_back(i);
                    group.leave();
                });
                if (i % 500 == 0) {
                    // A sync from a producer sees its own earlier work done.
                    EXPECT_EQ(queue.sync([&] { return seen[p].size(); }), static_cast<size_t>(i + 1));
                }
            }
        });
    }
    for (auto& producer : producers) producer.join();
    group.wait();
    group.notify(queue, [&] { ++notified; });
    queue.sync([] {});
    EXPECT_EQ(notified, 1);
    queue.sync([&] {
        for (int p = 0; p < kProducers; ++p) {
            ASSERT_EQ(seen[p].size(), static_cast<size_t>(kItems)) << p;
            for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << p;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Misuse that would hang or hide a fault ends the process with a message

// Work started for an owner ends before the owner is gone: what it uses dies with the owner.
// Work that heeds its token is stopped; work that does not is waited for.
TEST(BackgroundThreadsTest, DestroyingTheOwnerStopsAndWaitsForItsWork) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::latch started(2);
    bool stoppedWork = false;
    std::atomic<bool> plainWorkEnded = false;
    std::atomic<bool> release = false;
    auto owner = std::make_unique<BackgroundThreads>();
    owner->run([&](std::stop_token stop) {
        started.count_down();
        std::unique_lock lock(mutex);
        // The limit only keeps a broken owner from hanging the test.
        changed.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
        stoppedWork = stop.stop_requested();
    });
    owner->run([&] {
        started.count_down();
        while (!release.load()) std::this_thread::yield();
        plainWorkEnded = true;
    });
    started.wait();
    release = true;
    owner.reset();
    EXPECT_TRUE(stoppedWork) << "the work was asked to stop and had returned";
    EXPECT_TRUE(plainWorkEnded);

    // Threads of finished work are joined on the next run, and a later owner starts afresh.
    std::atomic<int> ran = 0;
    {
        BackgroundThreads again;
        for (int i = 0; i < 3; ++i) again.run([&ran] { ++ran; });
    }
    EXPECT_EQ(ran, 3);
}

// An owner that is never destroyed is ended by a quit: the work running then is asked to stop
// and waited for, and the owner still runs what comes later.
TEST(BackgroundThreadsTest, StopAndWaitEndsTheRunningWorkAndTheOwnerGoesOn) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::latch started(1);
    std::atomic<bool> stoppedWork = false;
    BackgroundThreads owner;
    owner.run([&](std::stop_token stop) {
        started.count_down();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
        stoppedWork = stop.stop_requested();
    });
    started.wait();
    owner.stopAndWait();
    EXPECT_TRUE(stoppedWork) << "the work was asked to stop and had returned";

    std::latch later(1);
    owner.run([&](std::stop_token stop) {
        EXPECT_FALSE(stop.stop_requested()) << "a later piece of work is not born stopped";
        later.count_down();
    });
    later.wait();
}

// An audio thread asks to run ahead of the rest of a busy machine: only that thread, never the
// thread that started it, and only as far as the system allows (root always may).
TEST(PreferredThread, OnlyTheCallingThreadIsPreferredAndOnlyWhereAllowed) {
    const int before = getpriority(PRIO_PROCESS, 0);
    bool preferred = false;
    int preferredNice = 0;
    std::thread([&] {
        preferred = preferCurrentThread(3);
        preferredNice = getpriority(PRIO_PROCESS, 0);
    }).join();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before) << "the thread that started it keeps its place";
    EXPECT_EQ(preferredNice, preferred ? std::max(-20, before - 3) : before);
    if (geteuid() == 0) {
        EXPECT_TRUE(preferred);
    }
}

TEST(DispatchDeathTest, WaitingForItselfAbortsInsteadOfHanging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("com.example.self-sync");
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync on queue \"com.example.self-sync\" from its own work");
    EXPECT_DEATH(
        {
            auto executor = std::make_shared<ManualExecutor>();
            SerialQueue queue("manual.self-sync", executor);
            queue.async([&] { queue.sync([] {}); });
            executor->runUntilIdle();
        },
        "sync on queue \"manual.self-sync\" from its own work");
    EXPECT_DEATH(
        {
            SerialQueue outer("outer");
            SerialQueue inner("inner", outer.executor());
            inner.sync([&] { outer.sync([] {}); });
        },
        "sync on queue \"outer\" from its own work");
    EXPECT_DEATH(
        {
            auto executor = std::make_shared<ManualExecutor>();
            SerialQueue first("first", executor);
            SerialQueue second("second", executor);
            first.async([&] { second.sync([] {}); });
            executor->runUntilIdle();
        },
        "ManualExecutor::wait called from work running in that executor");
    EXPECT_DEATH(
        {
            auto executor = std::make_shared<ManualExecutor>();
            executor->post([&] { executor->runUntilIdle(); });
            executor->runUntilIdle();
        },
        "ManualExecutor::runUntilIdle called from work running in that executor");
    EXPECT_DEATH(
        {
            RunLoopExecutor loop;
            SerialQueue queue("on.main", std::shared_ptr<Executor>(&loop, [](Executor*) {}));
            queue.sync([] {});
        },
        "waiting on a run loop from its own thread");
}

TEST(DispatchDeathTest, ProgrammingErrorsAreReportedWhereTheyHappen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MainActor::install(nullptr);
    EXPECT_DEATH(MainActor::async([] {}), "no main executor installed");
    EXPECT_DEATH(DispatchGroup().leave(), "leave without a matching enter");
    const double inf = std::numeric_limits<double>::infinity();
    for (double interval : {0.0, -1.0, std::nan(""), inf}) {
        EXPECT_DEATH(Timer(std::make_shared<ManualExecutor>(), 0, interval, [] {}), "positive, finite interval")
            << interval;
    }
    EXPECT_DEATH(
        {
            RunLoopExecutor loop;
            std::thread([&] { loop.run(); }).join();
        },
        "run called on a thread other than the one that created it");
    // A closure that throws ends the process instead of vanishing with its exception.
    EXPECT_DEATH(
        {
            SerialQueue queue("test.throws");
            queue.sync([] { throw std::runtime_error("lost"); });
        },
        "");
}

}  // namespace
}  // namespace dispatch_tests
}  // namespace burlix
