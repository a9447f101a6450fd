#include "Burlix/actions/CompoundActionRouter.h"

#include <gtest/gtest.h>

#include "Burlix/actions/DetectionKey.h"

namespace burlix {
namespace compound_action_router_tests {
namespace {

ShadowCompositeConfiguration compound(std::string name, std::vector<std::string> components, double maximumMs,
                                      std::optional<std::map<std::string, CompoundComponentAction>> actions = std::nullopt) {
    ShadowCompositeConfiguration configuration;
    configuration.definition.name = std::move(name);
    configuration.definition.components = std::move(components);
    configuration.definition.pairWindowMs = {0, maximumMs};
    configuration.definition.componentActions = std::move(actions);
    return configuration;
}

using Route = CompoundActionRouter::Route;
using Action = CompoundComponentAction;

TEST(CompoundActionRouter, RoutesByTheComponentActionsOfEveryRelevantCompound) {
    const auto deferring = compound("click_hum", {"cluck", "hum"}, 400);
    const auto silencing = compound("hum_hiss", {"hum", "hiss"}, 900, std::map<std::string, Action>{{"hum", Action::none}});
    const auto owning = compound("hum_pop", {"hum", "pop"}, 900, std::map<std::string, Action>{{"hum", Action::ownAction}});
    struct Row {
        const char* what;
        std::vector<ShadowCompositeConfiguration> configurations;
        Route expected;
    };
    const std::vector<Row> rows{
        {"no compound contains it", {compound("a_b", {"cluck", "hiss"}, 400)}, Route::perform()},
        {"no compounds at all", {}, Route::perform()},
        {"missing map defers by the window", {deferring}, Route::deferUntil(10.4)},
        {"own action wins over others", {deferring, silencing, owning}, Route::perform()},
        {"all none suppress", {silencing}, Route::suppress()},
        {"defer and none: the deferring window", {deferring, silencing}, Route::deferUntil(10.4)},
        {"two deferring: the longest window", {deferring, compound("hum_x", {"x", "hum"}, 650)}, Route::deferUntil(10.65)},
    };
    for (const Row& row : rows) {
        CompoundActionRouter router;
        EXPECT_EQ(router.route({"hum", 10}, row.configurations), row.expected) << row.what;
    }
}

TEST(CompoundActionRouter, ClaimedDetectionsAreSuppressedUnlessAComponentOwnsItsAction) {
    const auto deferring = compound("click_hum", {"cluck", "hum"}, 400);
    const auto owning = compound("hum_pop", {"hum", "pop"}, 900, std::map<std::string, Action>{{"hum", Action::ownAction}});
    CompoundActionRouter router;
    router.completed.insert({"hum", 10});
    EXPECT_EQ(router.route({"hum", 10}, {deferring}), Route::suppress());
    EXPECT_EQ(router.route({"hum", 10}, {deferring, owning}), Route::perform());
    // Only the exact detection is claimed.
    EXPECT_EQ(router.route({"hum", 10.001}, {deferring}), Route::deferUntil(10.401));
}

TEST(CompoundActionRouter, ClaimsArePrunedSixteenSecondsBehindTheRoutedDetection) {
    CompoundActionRouter router;
    router.completed = {{"hum", 4}, {"hum", 3.999}, {"cluck", 20}};
    // Pruning happens whatever the answer, here with nothing relevant.
    EXPECT_EQ(router.route({"pop", 20}, {}), Route::perform());
    EXPECT_TRUE(router.completed.contains({"hum", 4}));
    EXPECT_FALSE(router.completed.contains({"hum", 3.999}));
    EXPECT_TRUE(router.completed.contains({"cluck", 20}));
}

TEST(CompoundActionRouter, DetectionKeysTreatBothZerosAsOneKey) {
    std::unordered_set<DetectionKey, DetectionKeyHash> keys{{"hum", 0.0}};
    EXPECT_TRUE(keys.contains({"hum", -0.0}));
    EXPECT_FALSE(keys.contains({"hiss", 0.0}));
    EXPECT_FALSE(keys.contains({"hum", 1e-12}));
}

}  // namespace
}  // namespace compound_action_router_tests
}  // namespace burlix
