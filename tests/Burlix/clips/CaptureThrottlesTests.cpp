#include "Burlix/clips/CaptureThrottles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace burlix {
namespace capture_throttles_tests {
namespace {

struct Call {
    double at;
    std::optional<double> spacing;
    bool allowed;
};

// Replays calls on one key of a limiter with the blocked-capture figures (10 s, 1 h, 30).
void expectCalls(const std::vector<Call>& calls, const std::string& what) {
    CaptureRateLimit<int> limit(10, 3'600, 30);
    for (std::size_t index = 0; index < calls.size(); ++index) {
        EXPECT_EQ(limit.allow(7, calls[index].at, calls[index].spacing), calls[index].allowed)
            << what << ": call " << index << " at " << calls[index].at;
    }
}

TEST(CaptureRateLimitTest, SpacingDecidesBetweenCallsOfOneKey) {
    expectCalls({{0, {}, true}}, "first call");
    expectCalls({{0, {}, true}, {9.9, {}, false}, {10, {}, true}}, "spacing boundary");
    expectCalls({{0, {}, true}, {5, {}, false}, {10, {}, true}}, "refusal records nothing");
    expectCalls({{0, {}, true}, {6, 5.0, true}}, "the caller's own spacing");
    expectCalls({{0, {}, true}, {6, 0.0, true}, {6, 0.0, true}}, "no spacing at all");
}

TEST(CaptureRateLimitTest, CapCountsOverTheSlidingWindow) {
    CaptureRateLimit<int> limit(10, 3'600, 30);
    for (int index = 0; index < 30; ++index) ASSERT_TRUE(limit.allow(1, index * 10.0)) << index;
    EXPECT_FALSE(limit.allow(1, 300)) << "the 31st within the hour";
    EXPECT_FALSE(limit.allow(1, 3'599.9)) << "the oldest is not yet an hour old";
    EXPECT_TRUE(limit.allow(1, 3'600)) << "an entry exactly 3,600 s old no longer counts";
    EXPECT_FALSE(limit.allow(1, 3'605)) << "spacing still holds after the window frees a slot";
}

TEST(CaptureRateLimitTest, KeysAreLimitedIndependently) {
    auto& limit = BlockedCaptureThrottle::shared().limit;
    EXPECT_EQ(limit.spacing(), 10);
    EXPECT_EQ(limit.window(), 3'600);
    EXPECT_EQ(limit.cap(), 30u);
    const BlockedCaptureThrottle::Key popSpeech{RoviroSound::pop, BlockedCaptureCategory::speech};
    const BlockedCaptureThrottle::Key popTyping{RoviroSound::pop, BlockedCaptureCategory::typing};
    const BlockedCaptureThrottle::Key cluckSpeech{RoviroSound::cluck, BlockedCaptureCategory::speech};
    EXPECT_TRUE(limit.allow(popSpeech, 100));
    EXPECT_TRUE(limit.allow(popTyping, 100.5));
    EXPECT_TRUE(limit.allow(cluckSpeech, 101));
    EXPECT_FALSE(limit.allow(popSpeech, 105));
    EXPECT_EQ(&BlockedCaptureThrottle::shared(), &BlockedCaptureThrottle::shared());
}

TEST(CaptureRateLimitTest, ConcurrentCallersNeverExceedTheCap) {
    CaptureRateLimit<int> limit(0, 3'600, 30);
    std::vector<std::thread> threads;
    std::atomic<int> allowed{0};
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&] {
            for (int call = 0; call < 100; ++call) {
                if (limit.allow(1, 5.0)) ++allowed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed.load(), 30);
}

TEST(BlockedCaptureChoiceTest, StartsEmptyAndIsReplacedWhole) {
    BlockedCaptureChoice choice;
    EXPECT_FALSE(choice.contains(BlockedCaptureCategory::speech));
    choice.setCategories({BlockedCaptureCategory::speech, BlockedCaptureCategory::typing});
    EXPECT_TRUE(choice.contains(BlockedCaptureCategory::typing));
    choice.setCategories({BlockedCaptureCategory::typing});
    EXPECT_FALSE(choice.contains(BlockedCaptureCategory::speech));
    EXPECT_EQ(choice.categories(), BlockedCaptureCategorySet{BlockedCaptureCategory::typing});
}

}  // namespace
}  // namespace capture_throttles_tests
}  // namespace burlix
