// The compound editor's six edits through the admission check: the window kept ordered, the
// capture-history limit (7000 ms refused, 6500 ms admitted), a replaced or removed component
// losing its action, and a stored window that is not two values.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "Burlix/settings/CompoundSettingsControls.h"

namespace burlix {
namespace compound_edits_tests {
namespace {

namespace Controls = CompoundSettingsControls;
const std::set<std::string> modelLabels = {"cluck", "gulp", "hiss", "hum", "silence"};
const std::map<std::string, RoviroSoundSettings> noSettings;

ShadowCompositeDefinition mix(std::vector<double> window = {450, 600}) {
    return {"mix", {"cluck", "gulp"}, true, std::move(window), 350, std::nullopt};
}

TEST(CompoundEdits, EachEditChangesItsFieldAndTheCheckDecides) {
    const std::string tooLong = "Window and component timing exceed capture history";
    struct Case {
        const char* why;
        Controls::Edit edit;
        std::vector<double> window;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"minimum above the maximum moves both", Controls::setWindow(0, 900), {900, 900}, std::nullopt},
        {"maximum below the minimum moves both", Controls::setWindow(1, 300), {300, 300}, std::nullopt},
        {"7000 ms is past the capture history", Controls::setWindow(1, 7000), {450, 7000}, tooLong},
        {"6500 ms fits", Controls::setWindow(1, 6500), {450, 6500}, std::nullopt},
        {"a cooldown typed past the slider", Controls::setCooldown(45000), {450, 600}, std::nullopt},
    };
    for (const Case& row : cases) {
        const Controls::Outcome outcome = Controls::apply(mix(), row.edit, modelLabels, noSettings);
        EXPECT_EQ(outcome.definition.pairWindowMs, row.window) << row.why;
        EXPECT_EQ(outcome.error, row.error) << row.why;
    }
    EXPECT_EQ(Controls::apply(mix(), Controls::setCooldown(45000), modelLabels, noSettings).definition.completionCooldownMs,
              45000);
    EXPECT_FALSE(Controls::apply(mix(), Controls::setOrdered(false), modelLabels, noSettings).definition.ordered);
}

TEST(CompoundEdits, ComponentsComeAndGoWithTheirActions) {
    ShadowCompositeDefinition three = mix();
    three.components.push_back("hum");
    three.componentActions = std::map<std::string, CompoundComponentAction>{{"gulp", CompoundComponentAction::ownAction},
                                                                             {"hum", CompoundComponentAction::none}};
    const auto removed = Controls::apply(three, Controls::remove(1), modelLabels, noSettings);
    EXPECT_EQ(removed.definition.components, (std::vector<std::string>{"cluck", "hum"}));
    EXPECT_EQ(removed.definition.componentActions->count("gulp"), 0u) << "a removed component loses its action";
    EXPECT_FALSE(removed.error.has_value());

    const auto replaced = Controls::apply(three, Controls::setComponent(2, "hiss"), modelLabels, noSettings);
    EXPECT_EQ(replaced.definition.components[2], "hiss");
    EXPECT_EQ(Controls::mode(replaced.definition, "hiss"), CompoundComponentAction::deferToCompound);
    EXPECT_EQ(Controls::apply(three, Controls::setComponent(7, "hiss"), modelLabels, noSettings).definition.components,
              three.components)
        << "a position outside the list changes nothing";

    const auto added = Controls::apply(mix(), Controls::add("cluck"), modelLabels, noSettings);
    EXPECT_EQ(added.definition.components, (std::vector<std::string>{"cluck", "gulp", "cluck"})) << "repeats are allowed";
    const auto moded = Controls::apply(mix(), Controls::setMode("gulp", CompoundComponentAction::ownAction), modelLabels, noSettings);
    EXPECT_EQ(Controls::mode(moded.definition, "gulp"), CompoundComponentAction::ownAction);
    EXPECT_EQ(Controls::mode(moded.definition, "cluck"), CompoundComponentAction::deferToCompound);

    const auto stranger = Controls::apply(mix(), Controls::setComponent(0, "bell"), modelLabels, noSettings);
    EXPECT_EQ(stranger.error, "Invalid compound definition") << "not a label of the model";
}

TEST(CompoundEdits, AWindowThatIsNotTwoValuesShowsZeroAndIsRefused) {
    for (const std::vector<double>& window : {std::vector<double>{}, std::vector<double>{300}, std::vector<double>{1, 2, 3}}) {
        const ShadowCompositeDefinition odd = mix(window);
        EXPECT_EQ(Controls::windowBound(odd, 0), 0);
        EXPECT_EQ(Controls::windowBound(odd, 1), 0);
        const auto outcome = Controls::apply(odd, Controls::setWindow(1, 500), modelLabels, noSettings);
        EXPECT_EQ(outcome.definition.pairWindowMs, window) << "never indexed past its end";
        EXPECT_EQ(outcome.error, "Invalid compound definition");
    }
}

}  // namespace
}  // namespace compound_edits_tests
}  // namespace burlix
