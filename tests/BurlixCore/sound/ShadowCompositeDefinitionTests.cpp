#include "BurlixCore/sound/ShadowCompositeDefinition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace shadow_composite_definition_tests {
namespace {

const std::set<std::string> kLabels{"silence", "background", "speech", "pop", "cluck", "hiss", "click"};

ShadowCompositeDefinition validDefinition() {
    return ShadowCompositeDefinition{"double_cluck", {"cluck", "hiss"}, true, {0, 10000}, 60000, std::nullopt};
}

TEST(ShadowCompositeDefinition, Validation) {
    using D = ShadowCompositeDefinition;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        std::function<void(D&)> change;
        bool valid;
    };
    const Row rows[] = {
        {"as built", [](D&) {}, true},
        {"negative zero window", [](D& d) { d.pairWindowMs = {-0.0, 0.0}; }, true},
        {"repeated component", [](D& d) { d.components = {"cluck", "cluck"}; }, true},
        {"32 components", [](D& d) { d.components.assign(32, "click"); }, true},
        {"empty action map", [](D& d) { d.componentActions.emplace(); }, true},
        {"action for a component", [](D& d) {
             d.componentActions = std::map<std::string, CompoundComponentAction>{
                 {"hiss", CompoundComponentAction::ownAction}};
         }, true},
        {"window past 10000", [](D& d) { d.pairWindowMs = {0, 10000.5}; }, false},
        {"cooldown past 60000", [](D& d) { d.completionCooldownMs = 60001; }, false},
        {"one window entry", [](D& d) { d.pairWindowMs = {100}; }, false},
        {"three window entries", [](D& d) { d.pairWindowMs = {0, 100, 200}; }, false},
        {"descending window", [](D& d) { d.pairWindowMs = {300, 200}; }, false},
        {"negative window", [](D& d) { d.pairWindowMs = {-1, 200}; }, false},
        {"infinite window", [=](D& d) { d.pairWindowMs = {0, inf}; }, false},
        {"NaN window", [=](D& d) { d.pairWindowMs = {nan, 200}; }, false},
        {"negative cooldown", [](D& d) { d.completionCooldownMs = -1; }, false},
        {"NaN cooldown", [=](D& d) { d.completionCooldownMs = nan; }, false},
        {"named like a label", [](D& d) { d.name = "click"; }, false},
        {"named nothing", [](D& d) { d.name = "nothing"; }, false},
        {"named pop", [](D& d) { d.name = "pop"; }, false},
        {"inadmissible name", [](D& d) { d.name = "Double"; }, false},
        {"stamped name", [](D& d) { d.name = "cluck20250814"; }, false},
        {"pop component", [](D& d) { d.components = {"cluck", "pop"}; }, false},
        {"speech component", [](D& d) { d.components = {"speech", "cluck"}; }, false},
        {"unknown component", [](D& d) { d.components = {"cluck", "whistle"}; }, false},
        {"one component", [](D& d) { d.components = {"cluck"}; }, false},
        {"33 components", [](D& d) { d.components.assign(33, "click"); }, false},
        {"action for a stranger", [](D& d) {
             d.componentActions = std::map<std::string, CompoundComponentAction>{
                 {"click", CompoundComponentAction::none}};
         }, false},
    };
    for (const auto& row : rows) {
        D definition = validDefinition();
        row.change(definition);
        EXPECT_EQ(D::validated(definition, kLabels), row.valid) << row.name;
    }
    EXPECT_FALSE(D::validated(validDefinition(), {}));
}

TEST(ShadowCompositeDefinition, Coding) {
    auto withActions = validDefinition();
    withActions.componentActions = std::map<std::string, CompoundComponentAction>{
        {"cluck", CompoundComponentAction::deferToCompound}, {"hiss", CompoundComponentAction::none}};
    for (const auto& definition : {validDefinition(), withActions}) {
        EXPECT_EQ(test::throughJSON(definition), definition);
    }
    EXPECT_FALSE(validDefinition().toJSON().contains("componentActions"));
    EXPECT_EQ(withActions.toJSON()["componentActions"], test::parseJSON(R"({"cluck":"deferToCompound","hiss":"none"})"));

    const char* complete =
        R"({"name":"x","components":["a","b"],"ordered":false,"pairWindowMs":[1,2],"completionCooldownMs":3,"extra":1})";
    auto decoded = ShadowCompositeDefinition::fromJSON(test::parseJSON(complete));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->componentActions, std::nullopt);
    EXPECT_EQ(decoded->pairWindowMs, (std::vector<double>{1, 2}));

    const char* failing[] = {
        R"({"name":"x","components":["a","b"],"pairWindowMs":[1,2],"completionCooldownMs":3})",
        R"({"components":["a","b"],"ordered":false,"pairWindowMs":[1,2],"completionCooldownMs":3})",
        R"({"name":"x","components":["a",1],"ordered":false,"pairWindowMs":[1,2],"completionCooldownMs":3})",
        R"({"name":"x","components":["a"],"ordered":false,"pairWindowMs":[1,"2"],"completionCooldownMs":3})",
        R"({"name":"x","components":["a"],"ordered":false,"pairWindowMs":[1,2],"completionCooldownMs":3,
            "componentActions":{"a":"Own action"}})",
        R"({"name":"x","components":["a"],"ordered":false,"pairWindowMs":[1,2],"completionCooldownMs":3,
            "componentActions":["a"]})",
    };
    for (const char* text : failing) {
        EXPECT_FALSE(ShadowCompositeDefinition::fromJSON(test::parseJSON(text)).has_value()) << text;
    }
}

TEST(ShadowCompositeDefinition, HashAgreesWithEquality) {
    auto a = validDefinition();
    auto b = validDefinition();
    a.pairWindowMs = {0.0, 100};
    b.pairWindowMs = {-0.0, 100};
    a.completionCooldownMs = 0.0;
    b.completionCooldownMs = -0.0;
    a.componentActions = std::map<std::string, CompoundComponentAction>{
        {"cluck", CompoundComponentAction::ownAction}, {"hiss", CompoundComponentAction::none}};
    b.componentActions = a.componentActions;
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::hash<ShadowCompositeDefinition>{}(a), std::hash<ShadowCompositeDefinition>{}(b));
    b.componentActions->at("hiss") = CompoundComponentAction::ownAction;
    EXPECT_NE(a, b);
}

TEST(CompoundComponentAction, CasesAndTitles) {
    const std::pair<std::string, std::string> rows[] = {
        {"deferToCompound", "Defer to compound"}, {"ownAction", "Own action"}, {"none", "None"}};
    const auto all = allCases<CompoundComponentAction>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), rows[i].first);
        EXPECT_EQ(ComponentAction::title(all[i]), rows[i].second);
        EXPECT_EQ(fromRawValue<CompoundComponentAction>(rows[i].first), all[i]);
    }
    EXPECT_EQ(fromRawValue<CompoundComponentAction>("None"), std::nullopt);
}

}  // namespace
}  // namespace shadow_composite_definition_tests
}  // namespace burlix
