#include "BurlixCore/recognizer/BlockerAges.h"

#include <gtest/gtest.h>

namespace burlix {
namespace {

TEST(BlockerAgesTest, FramesBecomeSecondsAndTheTextListsTheYoungestFirst) {
    RoviroDetection detection;
    detection.blockerAgeFrames = {{RoviroSound::background, 100}, {RoviroSound::speech, 8}, {RoviroSound::hum, 8}};
    const auto ages = BlockerAges::seconds(detection);
    EXPECT_DOUBLE_EQ(ages.at(RoviroSound::background), 1.5);
    EXPECT_DOUBLE_EQ(ages.at(RoviroSound::speech), 0.12);
    EXPECT_EQ(BlockerAges::text(ages), "hum 0.12s, speech 0.12s, background 1.50s");
    EXPECT_EQ(BlockerAges::text({}), "");
}

}  // namespace
}  // namespace burlix
