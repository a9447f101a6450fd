#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/controller/BurlixTab.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/settings/CompoundSettingsControls.h"

namespace burlix {
namespace compound_settings_controls_tests {
namespace {

const std::set<std::string> labels = {"cluck", "gulp", "hiss", "silence"};

ShadowCompositeDefinition twoCalls(double maximumMs) {
    return {"mix", {"cluck", "gulp"}, true, {0, maximumMs}, 350, std::nullopt};
}

TEST(CompoundSettingsControlsTests, AdmissionAgainstCaptureHistory) {
    RoviroSoundSettings slow;
    slow.refractoryMs = 1000;
    RoviroSoundSettings framed;
    framed.minFrames = 101;
    const std::string tooLong = "Window and component timing exceed capture history";
    struct Case {
        const char* name;
        ShadowCompositeDefinition definition;
        std::map<std::string, RoviroSoundSettings> settings;
        std::optional<std::string> expected;
    };
    auto named = twoCalls(600);
    named.name = "cluck";  // a label of the model
    auto oneWindow = twoCalls(600);
    oneWindow.pairWindowMs = {600};
    auto unknown = twoCalls(600);
    unknown.components = {"cluck", "bark"};
    const Case cases[] = {
        {"default timing at 7000 ms", twoCalls(7000), {}, tooLong},
        {"default timing at 6500 ms", twoCalls(6500), {}, std::nullopt},
        {"1000 ms refractory at 5000 ms", twoCalls(5000), {{"gulp", slow}}, std::nullopt},
        {"1000 ms refractory at 5100 ms", twoCalls(5100), {{"gulp", slow}}, tooLong},
        {"101 frames at 4000 ms", twoCalls(4000), {{"cluck", framed}}, std::nullopt},
        {"101 frames at 4100 ms", twoCalls(4100), {{"cluck", framed}}, tooLong},
        {"name is a label", named, {}, "Invalid compound definition"},
        {"one window value", oneWindow, {}, "Invalid compound definition"},
        {"component the model lacks", unknown, {}, "Invalid compound definition"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompoundSettingsControls::admissionError(c.definition, labels, c.settings), c.expected) << c.name;
    }
}

TEST(SettingsRecordTests, DecodersOfStoredPreferences) {
    EXPECT_TRUE(BurlixTab::fromRawValue("sound:x").has_value());
    for (const char* refused : {"sound:", "pop", "Sound:pop", ""}) EXPECT_FALSE(BurlixTab::fromRawValue(refused)) << refused;
    EXPECT_EQ(BurlixTab::fixedRawValues().size(), 21u);

    auto ripple = PopVisualizationSettings::fromJSON(nlohmann::json{{"size", 1.5}, {"duration", 2}, {"intensity", 0.5}});
    ASSERT_TRUE(ripple);
    EXPECT_EQ(ripple->size, 156);
    EXPECT_FALSE(PopVisualizationSettings::fromJSON(nlohmann::json{{"size", 100}, {"duration", 1}}));

    EXPECT_FALSE(HissScrollSettings::fromJSON(nlohmann::json{{"direction", "sideways"}, {"maximumPixelsPerSecond", 1}}));
    EXPECT_FALSE(HissScrollSettings::fromJSON(nlohmann::json{{"maximumPixelsPerSecond", 1}}));
    const HissScrollSettings up{HissScrollDirection::up, 300};
    EXPECT_EQ(HissScrollSettings::fromJSON(up.toJSON()), up);
}

}  // namespace
}  // namespace compound_settings_controls_tests
}  // namespace burlix
