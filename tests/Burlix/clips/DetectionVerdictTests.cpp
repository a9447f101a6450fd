#include "Burlix/clips/DetectionVerdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace detection_verdict_tests {
namespace {

using Tags = std::vector<FinderTag>;

TEST(DetectionVerdictTest, RawValuesAreExact) {
    for (DetectionVerdict verdict : allCases<DetectionVerdict>()) {
        EXPECT_EQ(fromRawValue<DetectionVerdict>(rawValue(verdict)), verdict);
    }
    EXPECT_EQ(rawValue(DetectionVerdict::missedDouble), "missed_double");
    for (const char* text : {"True_Positive", "TRUE_POSITIVE", "", "maybe", "true_positive "}) {
        EXPECT_FALSE(fromRawValue<DetectionVerdict>(text).has_value()) << text;
    }
}

TEST(DetectionVerdictTest, ApplyingAVerdictReplacesOnlyVerdictTags) {
    struct Case {
        const char* name;
        std::optional<DetectionVerdict> verdict;
        Tags before;
        Tags after;
    };
    const std::vector<Case> cases{
        {"no verdict", std::nullopt, {{"Red", 6}, {"Followup", 0}}, {{"Followup", 0}}},
        {"missed double",
         DetectionVerdict::missedDouble,
         {{"Red", 6}, {"Followup", 0}, {"Speech", 7}},
         {{"Followup", 0}, {"Speech", 7}, {"Green", 2}, {"Blue", 4}}},
        {"true positive over a tangle",
         DetectionVerdict::truePositive,
         {{"Green", 2}, {"Missed Double", 0}, {"Green", 5}, {"False Double", 0}},
         {{"Green", 2}}},
        {"false positive", DetectionVerdict::falsePositive, {}, {{"Red", 6}}},
        {"unsure", DetectionVerdict::unsure, {{"Single", 0}}, {{"Single", 0}, {"Yellow", 5}}},
        {"false double", DetectionVerdict::falseDouble, {{"Blue", 4}}, {{"Green", 2}, {"False Double", 0}}},
        // Names match exactly: other capitals or a trailing space are not verdict tags.
        {"near names stay", DetectionVerdict::unsure, {{"red", 6}, {"Green ", 2}}, {{"red", 6}, {"Green ", 2}, {"Yellow", 5}}},
    };
    for (const Case& c : cases) {
        Tags tags = c.before;
        FalsePositiveLog::applyVerdict(c.verdict, tags);
        EXPECT_EQ(tags, c.after) << c.name;
    }
}

TEST(DetectionVerdictTest, ReadingTagsFollowsTheRuleOrder) {
    struct Case {
        std::vector<std::string> names;
        std::optional<DetectionVerdict> verdict;
    };
    const std::vector<Case> cases{
        {{"Green", "Red"}, DetectionVerdict::falsePositive},
        {{"Green", "Blue"}, DetectionVerdict::missedDouble},
        {{"Missed Double"}, DetectionVerdict::missedDouble},
        {{"Yellow", "Green"}, DetectionVerdict::truePositive},
        {{"Green", "False Double"}, DetectionVerdict::falseDouble},
        {{"False Double"}, std::nullopt},
        {{"False Double", "Yellow"}, DetectionVerdict::unsure},
        {{"green", "Red "}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FalsePositiveLog::verdict(std::span<const std::string>(c.names)), c.verdict)
            << testing::PrintToString(c.names);
    }
}

TEST(DetectionVerdictTest, EveryVerdictReadsBackAfterItIsApplied) {
    std::vector<std::optional<DetectionVerdict>> verdicts{std::nullopt};
    for (DetectionVerdict verdict : allCases<DetectionVerdict>()) verdicts.push_back(verdict);
    for (const auto& verdict : verdicts) {
        for (const auto& verdictBefore : verdicts) {
            Tags tags{{"Followup", 0}};
            FalsePositiveLog::applyVerdict(verdictBefore, tags);
            FalsePositiveLog::applyVerdict(verdict, tags);
            EXPECT_EQ(FalsePositiveLog::verdict(std::span<const FinderTag>(tags)), verdict);
            EXPECT_EQ(tags.front(), (FinderTag{"Followup", 0}));
        }
    }
}

}  // namespace
}  // namespace detection_verdict_tests
}  // namespace burlix
