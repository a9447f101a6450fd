#include "Burlix/controller/ShadowSoundSettings.h"

#include <gtest/gtest.h>

#include "Burlix/controller/RoviroCalibration.h"

namespace burlix {
namespace shadow_sound_settings_tests {
namespace {

using Value = ModelSettingValue;

ModelCard cardWith(ModelCard::Settings settings) {
    ModelCard card;
    card.name = "drones";
    card.settings = std::move(settings);
    return card;
}

TEST(ShadowSoundSettings, ShadowOnlyLabelsAreAdmissibleSoundsTheLiveModelLacks) {
    const std::string tooLong(65, 'a');
    const std::set<std::string> shadow = {"pop", "hiss", "Hiss", "2tone", tooLong, std::string(64, 'b'),
                                          "speech", "background", "silence", "nothing", "quiet", "drone-1"};
    EXPECT_EQ(ShadowSoundSettings::labels({"pop"}, shadow, {"quiet"}),
              (std::set<std::string>{"hiss", std::string(64, 'b'), "drone-1"}));
}

TEST(ShadowSoundSettings, OnlyABooleanFalseSwitchesASoundOff) {
    struct Case {
        const char* name;
        std::optional<ModelCard> card;
        bool enabled;
    };
    const Case cases[] = {
        {"no card", std::nullopt, true},
        {"no entry", cardWith({{"tap", {{"enabled", Value{false}}}}}), true},
        {"no key", cardWith({{"drone", {{"confidence", Value{0.5}}}}}), true},
        {"false", cardWith({{"drone", {{"enabled", Value{false}}}}}), false},
        {"number 0", cardWith({{"drone", {{"enabled", Value{0.0}}}}}), true},
        {"text false", cardWith({{"drone", {{"enabled", Value{std::string("false")}}}}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShadowSoundSettings::isEnabled("drone", c.card), c.enabled);
    }
}

TEST(ShadowSoundSettings, DigestIgnoresKeyOrderAndHashesNoCardAsNull) {
    EXPECT_EQ(ShadowSoundSettings::digest(std::nullopt),
              "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    ModelCard a = cardWith({{"drone", {{"enabled", Value{true}}, {"confidence", Value{0.5}}}}});
    ModelCard b = cardWith({{"drone", {{"confidence", Value{0.5}}, {"enabled", Value{true}}}}});
    EXPECT_EQ(ShadowSoundSettings::digest(a), ShadowSoundSettings::digest(b));
    EXPECT_EQ(ShadowSoundSettings::digest(a).size(), 64u);
    b.purpose = "other";
    EXPECT_NE(ShadowSoundSettings::digest(a), ShadowSoundSettings::digest(b));
}

TEST(ShadowSoundSettings, ShadowOnlySoundsTakeTheCardButNeverAct) {
    RoviroCalibration calibration;
    calibration.sounds["drone"] = RoviroCalibration::Curve{{0.99f, 0.6f}, {0.5f, 0.9f}, {1, 5}, 100};
    const ModelCard card = cardWith({
        {"drone",
         {{"action", Value{std::string("leftClick")}},
          {"showsCards", Value{true}},
          {"power", Value{std::string("loud")}},  // the wrong type: skipped, the rest applies
          {"continuationConfidence", Value{0.8}},
          {"targetRecall", Value{0.9}}}},
        {"pop", {{"power", Value{7.0}}}},
    });
    const RoviroSoundSettings drone = ShadowSoundSettings::configuration(RoviroSound("drone"), card, calibration);
    const RoviroSoundSettings defaults = RoviroSoundSettings::defaults(RoviroSound("drone"));
    EXPECT_TRUE(drone.enabled);
    EXPECT_EQ(drone.action, RoviroSoundAction::none);
    EXPECT_FALSE(drone.showsCards);
    EXPECT_EQ(drone.blockedCaptures, BlockedCaptureCategorySet{});
    EXPECT_EQ(drone.power, defaults.power);
    EXPECT_FLOAT_EQ(drone.confidence, 0.6f);  // the calibrated cutoff of the card's catch rate
    EXPECT_FLOAT_EQ(drone.continuationConfidence, 0.6f);  // never above the start

    // The card's pop settings are ignored.
    const RoviroSoundSettings pop = ShadowSoundSettings::configuration(RoviroSound::pop, card, std::nullopt);
    EXPECT_EQ(pop.power, RoviroSoundSettings::defaults(RoviroSound::pop).power);
}

TEST(ShadowSoundSettings, CompositesComeFromTheCardWithCheckedTiming) {
    const Value window{Value::Array{Value{100.0}, Value{400.0}}};
    const Value composite{Value::Object{{"components", Value{Value::Array{Value{std::string("tap")},
                                                                           Value{std::string("drone")}}}},
                                        {"ordered", Value{true}},
                                        {"pairWindowMs", window},
                                        {"completionCooldownMs", Value{0.0}}}};
    Value::Object misnamed = std::get<Value::Object>(composite.value);
    misnamed["name"] = Value{std::string("other")};
    const ModelCard card = cardWith({
        {"tapdrone", {{"composite", composite}}},
        {"mislabelled", {{"composite", Value{misnamed}}}},
        {"tap", {{"minFrames", Value{2.5}}, {"confidence", Value{1.2}}, {"power", Value{300.0}}}},
        {"drone", {{"minFrames", Value{3.0}}, {"refractoryMs", Value{-1.0}}}},
    });
    const std::set<std::string> labels = {"tap", "drone"};
    auto configurations = ShadowSoundSettings::compositeConfigurations(card, labels);
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].definition.name, "tapdrone");
    const auto& tap = configurations[0].components.at("tap");
    EXPECT_EQ(tap.minFrames, 2);
    EXPECT_FLOAT_EQ(tap.confidence, 0.95f);
    EXPECT_FLOAT_EQ(tap.power, 300);
    const auto& drone = configurations[0].components.at("drone");
    EXPECT_EQ(drone.minFrames, 3);
    EXPECT_EQ(drone.refractoryMs, 120);

    // A component the card switches off takes the composite with it.
    ModelCard off = card;
    (*off.settings)["drone"]["enabled"] = Value{false};
    EXPECT_TRUE(ShadowSoundSettings::compositeConfigurations(off, labels).empty());
    EXPECT_EQ(ShadowSoundSettings::compositeDefinitions(off, labels).size(), 1u);
}

}  // namespace
}  // namespace shadow_sound_settings_tests
}  // namespace burlix
