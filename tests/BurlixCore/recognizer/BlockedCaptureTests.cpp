#include <gtest/gtest.h>

#include <string>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/recognizer/BlockedCaptureInfo.h"
#include "BurlixCore/recognizer/RoviroBlockedNearMiss.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace blocked_capture_tests {
namespace {

using C = BlockedCaptureCategory;

TEST(BlockedCaptureCategory, CasesTitlesAndBlockers) {
    const std::tuple<C, std::string, std::string> rows[] = {
        {C::speech, "speech", "Speech"},
        {C::background, "background", "Background"},
        {C::otherSound, "other", "Other sound"},
        {C::typing, "typing", "Typing"},
    };
    const auto all = allCases<C>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [category, raw, title] = rows[i];
        EXPECT_EQ(all[i], category);
        EXPECT_EQ(rawValue(category), raw);
        EXPECT_EQ(BlockedCapture::title(category), title);
        EXPECT_EQ(fromRawValue<C>(raw), category);
    }
    for (const std::string text : {"otherSound", "Speech", ""}) EXPECT_EQ(fromRawValue<C>(text), std::nullopt) << text;
    EXPECT_EQ(decodeRawValue<C>(test::parseJSON("\"typing\"")), C::typing);
    EXPECT_FALSE(decodeRawValue<C>(test::parseJSON("\"Typing\"")).has_value());

    const std::pair<RoviroSound, C> blockers[] = {
        {RoviroSound::speech, C::speech},
        {RoviroSound::background, C::background},
        {RoviroSound::pop, C::otherSound},
        {RoviroSound("my_trained_label"), C::otherSound},
    };
    for (const auto& [blocker, category] : blockers) EXPECT_EQ(BlockedCapture::category(blocker), category);
}

TEST(BlockedCaptureInfo, FromNearMisses) {
    struct Row {
        RoviroSound blocker;
        std::optional<float> blockerConfidence;
        std::int64_t gapFrames;
        std::string category;
        double gapSeconds;
    };
    const Row rows[] = {
        {RoviroSound::pop, 0.9f, 0, "other", 0},
        {RoviroSound::background, std::nullopt, 1, "background", 0.015},
        {RoviroSound::speech, 0.5f, 67, "speech", 1.005},
    };
    for (const auto& row : rows) {
        const RoviroBlockedNearMiss nearMiss{RoviroSound::cluck, 0.97f, 160, 1234, row.blocker, row.blockerConfidence,
                                             row.gapFrames};
        const auto info = BlockedCaptureInfo::fromNearMiss(nearMiss);
        EXPECT_EQ(info, (BlockedCaptureInfo{row.category, row.blocker.rawValue(), row.blockerConfidence, row.gapSeconds,
                                            0.97f, 160}));
        EXPECT_EQ(rawValue(nearMiss.category()), row.category);
        EXPECT_EQ(info.toJSON().contains("blockerConfidence"), row.blockerConfidence.has_value());
        EXPECT_EQ(test::throughJSON(info), info);
    }
}

TEST(BlockedCaptureInfo, GuardBlockedAndDecoding) {
    const auto guarded = BlockedCaptureInfo::guardBlocked(C::typing, "keyboard active", 0.9f, 70);
    EXPECT_EQ(guarded, (BlockedCaptureInfo{"typing", "keyboard active", std::nullopt, 0, 0.9f, 70}));
    EXPECT_EQ(test::throughJSON(guarded), guarded);

    auto unknownCategory = BlockedCaptureInfo::fromJSON(test::parseJSON(
        R"({"category":"sneeze","blocker":"x","gapSeconds":0.5,"confidence":0.9,"power":70,"blockerConfidence":null})"));
    ASSERT_TRUE(unknownCategory.has_value());
    EXPECT_EQ(unknownCategory->category, "sneeze");
    EXPECT_EQ(unknownCategory->blockerConfidence, std::nullopt);

    const char* failing[] = {
        R"({"category":"speech","blocker":"x","confidence":0.9,"power":70})",
        R"({"blocker":"x","gapSeconds":0.5,"confidence":0.9,"power":70})",
        R"({"category":"speech","blocker":"x","gapSeconds":0.5,"confidence":0.9})",
        R"({"category":"speech","blocker":3,"gapSeconds":0.5,"confidence":0.9,"power":70})",
        R"({"category":"speech","blocker":"x","gapSeconds":0.5,"confidence":0.9,"power":70,"blockerConfidence":"high"})",
    };
    for (const char* text : failing) {
        EXPECT_FALSE(BlockedCaptureInfo::fromJSON(test::parseJSON(text)).has_value()) << text;
    }
}

}  // namespace
}  // namespace blocked_capture_tests
}  // namespace burlix
