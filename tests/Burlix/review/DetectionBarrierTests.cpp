#include "Burlix/review/DetectionBarrier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/review/DeferredPersistenceQueue.h"
#include "Platform/Dispatch.h"

namespace burlix {
namespace detection_barrier_tests {
namespace {

class DetectionBarrierTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(main_); }
    void TearDown() override { MainActor::install(nullptr); }

    std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<DetectionBarrier> barrier_ = std::make_shared<DetectionBarrier>();
};

// Out-of-order notes move the watermark only over the contiguous run, and each waiter hears true
// exactly when the watermark reaches its target.
TEST_F(DetectionBarrierTest, OutOfOrderNotesReleaseWaitersAsTheWatermarkReachesThem) {
    for (int i = 0; i < 3; ++i) barrier_->nextSequence();
    std::vector<std::string> heard;
    for (int target : {1, 2, 3}) {
        barrier_->whenHandled(target, 5, [&heard, target](bool ok) {
            heard.push_back(std::to_string(target) + (ok ? "+" : "-"));
        });
    }
    struct Step {
        std::int64_t note;
        std::int64_t watermark;
        std::vector<std::string> heard;
    };
    const std::vector<Step> steps{{3, 0, {}}, {1, 1, {"1+"}}, {2, 3, {"1+", "2+", "3+"}}};
    for (const auto& step : steps) {
        barrier_->noteHandled(step.note);
        EXPECT_EQ(barrier_->handledThrough(), step.watermark) << "after noting " << step.note;
        EXPECT_EQ(heard, step.heard) << "after noting " << step.note;
    }
    main_->advance(10);  // the timeouts find nobody left
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(DetectionBarrierTest, TargetAlreadyReachedAnswersBeforeReturning) {
    std::optional<bool> answer;
    barrier_->whenHandled(0, 1, [&answer](bool ok) { answer = ok; });
    EXPECT_EQ(answer, true);
    barrier_->nextSequence();
    barrier_->noteHandled(1);
    answer.reset();
    barrier_->whenHandled(1, 1, [&answer](bool ok) { answer = ok; });
    EXPECT_EQ(answer, true);
    EXPECT_EQ(main_->pendingCount(), 0u);
}

// Whichever of the timeout and the last note comes first decides; the other finds nothing to call.
TEST_F(DetectionBarrierTest, EachWaiterIsAnsweredExactlyOnce) {
    barrier_->nextSequence();
    barrier_->nextSequence();
    std::vector<bool> early, late;
    barrier_->whenHandled(1, 2, [&early](bool ok) { early.push_back(ok); });
    barrier_->whenHandled(2, 2, [&late](bool ok) { late.push_back(ok); });
    barrier_->noteHandled(1);
    main_->advance(1.99);
    EXPECT_EQ(early, std::vector<bool>{true});
    EXPECT_TRUE(late.empty());
    main_->advance(0.02);
    EXPECT_EQ(late, std::vector<bool>{false});
    barrier_->noteHandled(2);
    EXPECT_EQ(early, std::vector<bool>{true});
    EXPECT_EQ(late, std::vector<bool>{false});
    EXPECT_EQ(barrier_->handledThrough(), 2);
}

// Numbers that were never sent, or are counted already, neither move the watermark nor linger.
TEST_F(DetectionBarrierTest, NumbersOutsideTheRunningWindowAreIgnored) {
    barrier_->nextSequence();
    barrier_->nextSequence();
    for (std::int64_t bogus : {std::int64_t{0}, std::int64_t{-4}, std::int64_t{3}, std::int64_t{1'000'000}}) {
        barrier_->noteHandled(bogus);
        EXPECT_EQ(barrier_->handledThrough(), 0) << bogus;
    }
    barrier_->noteHandled(1);
    barrier_->noteHandled(1);
    EXPECT_EQ(barrier_->handledThrough(), 1);
    // Had 3 been kept, sending and handling a third number would jump past 2.
    barrier_->nextSequence();
    barrier_->noteHandled(3);
    EXPECT_EQ(barrier_->handledThrough(), 1);
    barrier_->noteHandled(2);
    EXPECT_EQ(barrier_->handledThrough(), 3);
}

TEST_F(DetectionBarrierTest, CallbacksMayCallBackIntoTheBarrier) {
    barrier_->nextSequence();
    std::optional<bool> inner;
    barrier_->whenHandled(1, 1, [&](bool) { barrier_->whenHandled(1, 1, [&inner](bool ok) { inner = ok; }); });
    barrier_->noteHandled(1);
    EXPECT_EQ(inner, true);
}

// The judged waiter: both the model's judgement and the barrier must come about in time.
TEST_F(DetectionBarrierTest, JudgedWaiterNeedsTheJudgementAndTheBarrier) {
    struct Case {
        const char* name;
        bool judged;
        bool handleSent;
        bool expected;
    };
    for (const Case& c : {Case{"both", true, true, true}, Case{"judgement timed out", false, true, false},
                          Case{"barrier timed out", true, false, false}}) {
        auto barrier = std::make_shared<DetectionBarrier>();
        double askedThrough = -1;
        auto wait = DetectionBarrier::judgedWaiter(
            [&](double through, double, DetectionBarrier::Done done) {
                askedThrough = through;
                barrier->nextSequence();  // a detection sent before the judgement came back
                main_->post([done, judged = c.judged] { done(judged); });
            },
            barrier);
        std::optional<bool> answer;
        wait(12.5, 2, [&answer](bool ok) { answer = ok; });
        main_->runUntilIdle();
        EXPECT_EQ(askedThrough, 12.5) << c.name;
        if (c.handleSent) barrier->noteHandled(1);
        main_->advance(DetectionBarrier::handledTimeoutSeconds + 0.01);
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

TEST(DeferredPersistenceQueueTest, FlushRunsDeferredItemsAfterEverythingQueuedBefore) {
    auto worker = std::make_shared<ManualExecutor>();
    auto queue = std::make_shared<SerialQueue>("test.false-positives", worker);
    auto deferred = std::make_shared<DeferredPersistenceQueue>(queue);
    std::vector<std::string> order;
    queue->async([&order] { order.push_back("queued before"); });
    deferred->defer([&order, deferred] {
        order.push_back(deferred->isCurrent() ? "deferred on queue" : "deferred elsewhere");
    });
    bool done = false;
    deferred->flush([&done] { done = true; }, worker);
    EXPECT_FALSE(done);
    worker->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(order, (std::vector<std::string>{"queued before", "deferred on queue"}));

    // With nothing deferred a flush is a barrier behind the queue's work.
    order.clear();
    done = false;
    queue->async([&order] { order.push_back("later work"); });
    deferred->flush([&done, &order] { done = !order.empty(); }, worker);
    worker->runUntilIdle();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace detection_barrier_tests
}  // namespace burlix
