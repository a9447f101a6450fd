#include "Burlix/audio/PopEventResult.h"

#include <gtest/gtest.h>

#include "Burlix/audio/PopSafetyLog.h"

namespace burlix {
namespace pop_event_result_tests {
namespace {

TEST(PopEventResult, EqualityComparesTheCaseAndTheSequenceCounts) {
    EXPECT_EQ(PopEventResult::sequenceProgress(1, 3), PopEventResult::sequenceProgress(1, 3));
    EXPECT_NE(PopEventResult::sequenceProgress(1, 3), PopEventResult::sequenceProgress(2, 3));
    EXPECT_NE(PopEventResult::sequenceProgress(1, 3), PopEventResult::sequenceProgress(1, 2));
    EXPECT_NE(PopEventResult::clicked(), PopEventResult::suppressed());
    EXPECT_NE(PopEventResult::clickFailed(), PopEventResult::clicked());
}

TEST(PopSafetyLog, WritesUnderThePopSafetyCategory) {
    Log::Capture capture;
    popSafetyLogger().notice("pop suppressed");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "PopSafety");
    EXPECT_FALSE(entries[0].subsystem.empty());
    EXPECT_EQ(entries[0].text, "pop suppressed");
}

}  // namespace
}  // namespace pop_event_result_tests
}  // namespace burlix
