#include "BurlixCore/sound/RoviroBlockerRule.h"

#include <gtest/gtest.h>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace roviro_blocker_rule_tests {
namespace {

TEST(RoviroBlockerRule, DerivedFlags) {
    struct Row {
        const char* name;
        RoviroBlockerRule rule;
        bool vetoes, isEmpty, blocksFromRecognition;
    };
    const Row rows[] = {
        {"no field", {}, false, true, true},
        {"hold only", {std::nullopt, std::nullopt, std::nullopt, true}, false, true, true},
        {"duration only", {std::nullopt, std::nullopt, 0.5f, std::nullopt}, false, false, true},
        {"confidence veto", {0.9f, std::nullopt, std::nullopt, std::nullopt}, true, false, false},
        {"power veto", {std::nullopt, 30.0f, std::nullopt, std::nullopt}, true, false, false},
        {"veto with hold", {0.9f, 30.0f, std::nullopt, true}, true, false, true},
        {"veto without hold", {0.9f, 30.0f, std::nullopt, false}, true, false, false},
        {"pop preset", RoviroBlockerRule::cluckPopVeto, true, false, false},
        {"background preset", RoviroBlockerRule::cluckBackgroundVeto, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.rule.vetoes(), row.vetoes);
        EXPECT_EQ(row.rule.isEmpty(), row.isEmpty);
        EXPECT_EQ(row.rule.blocksFromRecognition(), row.blocksFromRecognition);
        EXPECT_EQ(test::throughJSON(row.rule), row.rule);
    }
    EXPECT_EQ(RoviroBlockerRule::cluckPopVeto, (RoviroBlockerRule{0.93f, 0.0f, 0.195f, std::nullopt}));
    EXPECT_EQ(RoviroBlockerRule::cluckBackgroundVeto, (RoviroBlockerRule{0.95f, 20.0f, 0.09f, std::nullopt}));
}

TEST(RoviroBlockerRule, Coding) {
    EXPECT_EQ(RoviroBlockerRule::cluckPopVeto.toJSON(),
              test::parseJSON(R"({"confidence":0.93,"power":0,"durationSeconds":0.195})"));
    EXPECT_EQ(RoviroBlockerRule::fromJSON(test::parseJSON("{}")), RoviroBlockerRule{});
    EXPECT_EQ(RoviroBlockerRule::fromJSON(test::parseJSON(R"({"power":null,"recognitionHold":true,"other":1})")),
              (RoviroBlockerRule{std::nullopt, std::nullopt, std::nullopt, true}));
    for (const char* text : {R"({"confidence":"0.9"})", R"({"recognitionHold":1})", R"({"power":true})", "[]"}) {
        EXPECT_FALSE(RoviroBlockerRule::fromJSON(test::parseJSON(text)).has_value()) << text;
    }
}

}  // namespace
}  // namespace roviro_blocker_rule_tests
}  // namespace burlix
