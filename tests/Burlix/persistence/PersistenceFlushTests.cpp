#include "Burlix/persistence/PersistenceFlush.h"

#include <gtest/gtest.h>

#include <expected>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix {
namespace persistence_flush_tests {
namespace {

using Json = nlohmann::json;
using Job = PersistenceFlush::Job;
using Result = PersistenceFlush::Result;

// The main actor is a ManualExecutor on a fake clock: jobs start, complete and time out only when
// the test lets them.
class FlushTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(main); }
    void TearDown() override {
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
    }

    // A job that hands its completion to the test.
    Job job(const std::string& name) {
        return Job{name, [this, name](PersistenceFlush::Completion done) {
                       started.push_back(name);
                       completions.push_back(std::move(done));
                   }};
    }
    PersistenceFlush::Reply recordReply() {
        return [this](const Result& result) { replies.push_back(result); };
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    std::vector<std::string> started;
    std::vector<PersistenceFlush::Completion> completions;
    std::vector<Result> replies;
};

TEST_F(FlushTest, AnEmptyFlushRepliesBeforeRequestReturnsAndEndsDone) {
    PersistenceFlush flush(1.0);
    ASSERT_TRUE(flush.request({}, recordReply()));
    EXPECT_EQ(replies, std::vector<Result>{Result{}});
    EXPECT_TRUE(flush.isReady());
    EXPECT_FALSE(flush.isWaiting());
    EXPECT_FALSE(flush.request({job("late")}, recordReply())) << "done until reset";
    main->advance(5);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_TRUE(started.empty());
}

TEST_F(FlushTest, TheReplyComesAtTheLastCompletionAndNamesFailedJobsInJobOrder) {
    PersistenceFlush flush(1.0);
    ASSERT_TRUE(flush.request({job("store"), job("store"), job("journal-admission")}, recordReply()));
    EXPECT_TRUE(started.empty()) << "jobs start on the main actor after request returns";
    main->runUntilIdle();
    ASSERT_EQ(started, (std::vector<std::string>{"store", "store", "journal-admission"}));

    completions[1](false);
    completions[2](true);
    main->advance(0.5);
    EXPECT_TRUE(replies.empty());
    completions[0](false);
    completions[0](true);  // a second call is ignored
    main->runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Result{{}, {"store", "store"}}));
    EXPECT_EQ(main->pendingCount(), 0u) << "the deadline was cancelled";
}

TEST_F(FlushTest, AJobStillRunningAtTheDeadlineIsUnfinishedAndItsLateCompletionChangesNothing) {
    PersistenceFlush flush(1.0);
    ASSERT_TRUE(flush.request({job("spool"), job("history")}, recordReply()));
    main->runUntilIdle();
    completions[1](true);
    main->advance(0.999);
    EXPECT_TRUE(replies.empty());
    main->advance(0.001);
    ASSERT_EQ(replies, std::vector<Result>{(Result{{"spool"}, {}})});

    EXPECT_FALSE(flush.request({job("again")}, recordReply())) << "a request after the end needs a reset";
    completions[0](false);
    main->advance(5);
    EXPECT_EQ(replies.size(), 1u) << "no second reply";
}

TEST_F(FlushTest, ResetIsIgnoredWhileRunningAndALateCompletionNeverCountsForTheNextFlush) {
    PersistenceFlush flush(1.0);
    ASSERT_TRUE(flush.request({job("journal-admission")}, recordReply()));
    main->runUntilIdle();
    flush.resetAfterCancelledQuit();
    EXPECT_TRUE(flush.isWaiting());
    EXPECT_FALSE(flush.request({job("other")}, recordReply())) << "refused while running";
    main->advance(1);
    ASSERT_EQ(replies.size(), 1u);

    // The user cancelled the quit; the next quit flushes again while the first job still runs.
    flush.resetAfterCancelledQuit();
    EXPECT_FALSE(flush.isReady());
    ASSERT_TRUE(flush.request({job("journal-admission")}, recordReply()));
    main->runUntilIdle();
    completions[0](true);  // the first flush's job ends now
    main->runUntilIdle();
    EXPECT_EQ(replies.size(), 1u) << "the running flush's job has not finished";
    main->advance(1);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], (Result{{"journal-admission"}, {}}));
}

TEST_F(FlushTest, TheDeadlineFollowsTheContinuousClock) {
    PersistenceFlush flush(1.0);
    ASSERT_TRUE(flush.request({job("slow")}, recordReply()));
    main->runUntilIdle();
    // The uptime clock moves while the continuous one lags: the deadline has not passed.
    clock->setUptime(clock->uptime() + 1.5);
    main->runUntilIdle();
    EXPECT_TRUE(replies.empty());
    main->advance(0.999);
    EXPECT_TRUE(replies.empty());
    main->advance(0.001);
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(FlushTest, AOneOffFlushLivesUntilItReplies) {
    std::optional<Result> result;
    PersistenceFlush::wait({job("import")}, 0.75, [&](const Result& r) { result = r; });
    main->runUntilIdle();
    EXPECT_FALSE(result);
    main->advance(0.75);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Result{{"import"}, {}}));
}

TEST_F(FlushTest, ResultsAreLoggedOnlyWhenSomethingWasLeftOrFailed) {
    Log::Capture log;
    Result{}.log("Settings import");
    Result{{"a", "b"}, {}}.log("Settings import");
    Result{{}, {"journal-admission"}}.log("Quit");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Burlix] Settings import persistence unfinished=a,b failed=",
                                                     "[Burlix] Quit persistence unfinished= failed=journal-admission"}));
}

// --- bridges ---

TEST_F(FlushTest, BridgesRunTheirWorkElsewhereAndResumeOnTheMainActor) {
    auto background = std::make_shared<ManualExecutor>(clock);
    PersistenceFlush::setBackgroundTarget(background);
    std::vector<std::string> steps;
    PersistenceFlush::offMain([&] { steps.push_back("work"); }, [&] { steps.push_back("resumed"); });
    PersistenceFlush::background<std::expected<int, std::string>>(
        [] { return std::expected<int, std::string>(std::unexpected("disk full")); },
        [&](std::expected<int, std::string> value) { steps.push_back("error " + value.error()); });
    main->runUntilIdle();
    EXPECT_TRUE(steps.empty());
    background->runUntilIdle();
    EXPECT_EQ(steps, std::vector<std::string>{"work"});
    main->runUntilIdle();
    EXPECT_EQ(steps, (std::vector<std::string>{"work", "resumed", "error disk full"}));

    steps.clear();
    SerialQueue queue("flush-test", background);
    queue.async([&] { steps.push_back("earlier"); });
    PersistenceFlush::drain(queue, [] {}, [&] { steps.push_back("drained"); });
    background->runUntilIdle();
    main->runUntilIdle();
    EXPECT_EQ(steps, (std::vector<std::string>{"earlier", "drained"}));
}

TEST_F(FlushTest, BackgroundWorkRunsSideBySide) {
    // Each piece waits (boundedly) for the other to have started: run one after the other, the
    // first would give up without seeing the second.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<bool> sawTheOther;
    std::vector<std::thread::id> threads;
    int finished = 0;
    int resumed = 0;
    for (int piece = 0; piece < 2; ++piece) {
        PersistenceFlush::offMain(
            [&] {
                std::unique_lock lock(mutex);
                ++started;
                threads.push_back(std::this_thread::get_id());
                changed.notify_all();
                sawTheOther.push_back(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }));
                ++finished;
                changed.notify_all();
            },
            [&] { ++resumed; });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; }));
    }
    // The resumptions are posted to the main actor as the pieces end.
    while (resumed < 2) main->runUntilIdle();
    EXPECT_EQ(sawTheOther, (std::vector<bool>{true, true}));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(resumed, 2);
}

// --- what quitting would lose ---

TEST(JournalQuitSafety, UnsavedCountsAddTheStoresAndTheCriticalJobCountsAtLeastOne) {
    const Json none = Json{{"unjournaled", 0}};
    struct Case {
        const char* name;
        Result result;
        Json journal, captures, extensions, comparisons;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"the critical job unfinished", {{"journal-admission"}, {}}, none, none, none, none, 1},
        {"counts and no critical job", {{"spool"}, {"history"}}, Json{{"unjournaled", 2}}, none, Json{{"unjournaled", 3}}, none, 5},
        {"the critical job failed with a count", {{}, {"journal-admission"}}, Json{{"unjournaled", 4}}, none, none, none, 4},
        {"a count stored as text", {}, Json{{"unjournaled", "7"}}, none, none, none, 0},
        {"a fractional or Boolean count", {}, Json{{"unjournaled", 1.5}}, Json{{"unjournaled", true}}, none, none, 0},
        {"an integral count written with a fraction", {}, Json{{"unjournaled", 2.0}}, none, none, none, 2},
        {"a negative count hides nothing", {}, Json{{"unjournaled", -5}}, Json{{"unjournaled", 2}}, none, none, 2},
        {"missing keys and non-objects", {}, Json::object(), Json::array(), Json(3), Json(), 0},
        {"a sum that would overflow", {}, Json{{"unjournaled", INT64_MAX}}, Json{{"unjournaled", 1}}, none, none, INT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JournalQuitSafety::unsavedCount(c.result, c.journal, c.captures, c.extensions, c.comparisons),
                  c.expected)
            << c.name;
    }
}

class JournalQuitHonesty : public test::ManualJournalTest {};

TEST_F(JournalQuitHonesty, IntentsSetAsideCountNothingWhileUnwrittenOnesDo) {
    auto journal = makeJournal();
    const Json none = Json{{"unjournaled", 0}};
    const auto unsaved = [&] {
        return JournalQuitSafety::unsavedCount({}, journal->status().toJSON(), none, none, none);
    };
    journal->submit("not a kind", "payload");
    journal->submit("verdict", "{}", [](const Uuid&, std::string_view) { return true; });
    EXPECT_EQ(unsaved(), 1) << "the invalid intent is refused at once; the other is not written yet";
    settle();
    EXPECT_EQ(unsaved(), 0) << "the invalid intent was set aside, the other written and applied";

    {
        SystemCallOverride failingWrite([](SystemCalls& calls) {
            calls.write = [](int, const void*, size_t) -> ssize_t {
                errno = EIO;
                return -1;
            };
        });
        journal->submit("verdict", "{}");
        settle();
    }
    EXPECT_EQ(unsaved(), 1) << "an admission that failed is unsaved until a retry writes it";
    journal->startRetrying();
    executor->advance(5);
    EXPECT_EQ(unsaved(), 0);
}

}  // namespace
}  // namespace persistence_flush_tests
}  // namespace burlix
