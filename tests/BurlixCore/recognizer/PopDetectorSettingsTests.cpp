#include "BurlixCore/recognizer/PopDetectorSettings.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace pop_detector_settings_tests {
namespace {

TEST(PopDetectorSettings, DefaultsAndTheSevenFieldInitialiser) {
    const PopDetectorSettings settings = PopDetectorSettings::defaults();
    EXPECT_EQ(settings.sensitivity, 8.5f);
    EXPECT_EQ(settings.cooldownSeconds, 0.05);
    EXPECT_EQ(settings.lowCutoffHz, 172.0);
    EXPECT_EQ(settings.maxShiftDown, 4);
    EXPECT_EQ(settings.maxShiftUp, 2);
    EXPECT_EQ(settings.silenceFloorDBFS, -60.0f);
    EXPECT_EQ(settings.humFilterHz, 400.0);
    EXPECT_EQ(settings.roviroVetoThreshold, 0.9f);

    const PopDetectorSettings custom(7, 0.1, 200, 3, 1, -55, 0);
    EXPECT_EQ(custom.roviroVetoThreshold, 0.9f);
    EXPECT_EQ(custom.humFilterHz, 0.0);
    EXPECT_NE(custom, settings);
    PopDetectorSettings vetoOnly = settings;
    vetoOnly.roviroVetoThreshold = 0;
    EXPECT_NE(vetoOnly, settings);  // equality covers the eighth field too
}

TEST(PopDetectorSettings, EncodesAllEightKeysAndRoundTrips) {
    PopDetectorSettings settings(0.1f, 0.25, 300, 6, 0, -45.5f, 0);
    settings.roviroVetoThreshold = 0;
    const json::Value encoded = settings.toJSON();
    EXPECT_EQ(test::keysOf(encoded),
              (std::vector<std::string>{"cooldownSeconds", "humFilterHz", "lowCutoffHz", "maxShiftDown", "maxShiftUp",
                                        "roviroVetoThreshold", "sensitivity", "silenceFloorDBFS"}));
    EXPECT_EQ(json::compact(encoded["sensitivity"]).value_or(""), "0.1");
    EXPECT_EQ(test::throughJSON(settings).value_or(PopDetectorSettings{}), settings);
}

TEST(PopDetectorSettings, DecodingFallsBackOnlyForTheThreeOptionalKeys) {
    const auto minimal = PopDetectorSettings::fromJSON(test::parseJSON(
        R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1,"extra":true})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(*minimal, PopDetectorSettings(7, 0.1, 150, 5, 1, -60, 400));

    struct Case {
        const char* text;
        const char* failingPath;
    };
    const Case failures[] = {
        {R"({"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1})", "sensitivity"},
        {R"({"sensitivity":7,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1})", "cooldownSeconds"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"maxShiftDown":5,"maxShiftUp":1})", "lowCutoffHz"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftUp":1})", "maxShiftDown"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5})", "maxShiftUp"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":2.5,"maxShiftUp":1})", "maxShiftDown"},
        {R"({"sensitivity":true,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1})", "sensitivity"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1,"humFilterHz":"400"})",
         "humFilterHz"},
        {R"({"sensitivity":7,"cooldownSeconds":0.1,"lowCutoffHz":150,"maxShiftDown":5,"maxShiftUp":1,"silenceFloorDBFS":1e300})",
         "silenceFloorDBFS"},
    };
    for (const Case& c : failures) {
        const auto decoded = PopDetectorSettings::fromJSON(test::parseJSON(c.text));
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error().path, c.failingPath) << c.text;
    }
    EXPECT_FALSE(PopDetectorSettings::fromJSON(test::parseJSON("[1,2]")).has_value());
}

}  // namespace
}  // namespace pop_detector_settings_tests
}  // namespace burlix
