// The held-sound cue as the controller drives it: the style in force per sound, storing a new
// style, the 2 s preview on a fake clock, and held sounds taking the cue over from a preview.
#include <gtest/gtest.h>

#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_held_cue_tests {
namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

TEST(HeldSoundCueStyle, RawValuesLabelsAndDefaultsPerSound) {
    struct Row {
        HeldSoundCueStyle style;
        const char* raw;
        const char* label;
    };
    const Row rows[] = {{HeldSoundCueStyle::halo, "halo", "Breathing halo"},
                        {HeldSoundCueStyle::waves, "waves", "Flowing waves"},
                        {HeldSoundCueStyle::orbit, "orbit", "Orbiting dots"},
                        {HeldSoundCueStyle::risingZs, "risingZs", "Rising Zs"},
                        {HeldSoundCueStyle::off, "off", "Off"}};
    ASSERT_EQ(allCases<HeldSoundCueStyle>().size(), std::size(rows));
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        EXPECT_EQ(allCases<HeldSoundCueStyle>()[index], rows[index].style) << "declaration order";
        EXPECT_EQ(rawValue(rows[index].style), rows[index].raw);
        EXPECT_EQ(label(rows[index].style), rows[index].label);
        EXPECT_EQ(fromRawValue<HeldSoundCueStyle>(rows[index].raw), rows[index].style);
    }
    EXPECT_EQ(fromRawValue<HeldSoundCueStyle>("Halo"), std::nullopt);
    EXPECT_EQ(fromRawValue<HeldSoundCueStyle>("pulse"), std::nullopt);

    const std::pair<const char*, HeldSoundCueStyle> defaults[] = {
        {"hum", HeldSoundCueStyle::halo},        {"guttural", HeldSoundCueStyle::halo},
        {"harmonica", HeldSoundCueStyle::halo},  {"hiss", HeldSoundCueStyle::waves},
        {"shush", HeldSoundCueStyle::waves},     {"blowing_air_through_lips", HeldSoundCueStyle::waves},
        {"f_blowing_through_teeth", HeldSoundCueStyle::waves}, {"rolling-rs", HeldSoundCueStyle::orbit},
        {"zzh", HeldSoundCueStyle::risingZs},    {"cluck", HeldSoundCueStyle::off},
        {"my_whistle", HeldSoundCueStyle::off},
    };
    for (const auto& [sound, style] : defaults) {
        EXPECT_EQ(defaultHeldSoundCueStyle(RoviroSound(sound)), style) << sound;
    }
}

class ControllerHeldCue : public DetectionFixture {};

TEST_F(ControllerHeldCue, TheStyleInForceAndStoringANewOne) {
    (void)defaults.set("heldSoundCueStyles", UserDefaults::Value(UserDefaults::Value::Dictionary{
                                                 {"hum", UserDefaults::Value("orbit")},
                                                 {"hiss", UserDefaults::Value("sparkles")},
                                                 {"speech", UserDefaults::Value("halo")}}));
    build();
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::hum), HeldSoundCueStyle::orbit) << "stored";
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::hiss), HeldSoundCueStyle::waves) << "not a style: the default";
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::speech), HeldSoundCueStyle::off) << "blocker-only";
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::zzh), HeldSoundCueStyle::risingZs) << "nothing stored";

    controller->setHeldSoundCue(HeldSoundCueStyle::halo, RoviroSound::cluck);
    controller->setHeldSoundCue(HeldSoundCueStyle::orbit, RoviroSound::hum);
    EXPECT_TRUE(heldVisuals.empty()) << "a sound that is not held, and the style in force, change nothing";
    EXPECT_EQ(defaults.dictionary("heldSoundCueStyles")->size(), 3u);

    controller->setHeldSoundCue(HeldSoundCueStyle::off, RoviroSound::hiss);
    EXPECT_EQ(heldVisuals, (Calls{{"hiss", "off"}})) << "the sound's cue is hidden first";
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::hiss), HeldSoundCueStyle::off) << "off, not the default";
    const auto stored = defaults.dictionary("heldSoundCueStyles");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("hiss").string() ? *stored->at("hiss").string() : "", "off");
    EXPECT_EQ(stored->at("hum").string() ? *stored->at("hum").string() : "", "orbit");
}

TEST_F(ControllerHeldCue, APreviewShowsTheCueFromSixTenthsToTwoSixSecondsThenHidesIt) {
    build();
    controller->previewHeldSoundCue(RoviroSound::hum);
    EXPECT_EQ(heldVisuals, (Calls{{"", "off"}})) << "any cue is hidden first";
    EXPECT_TRUE(controller->isPreviewingHeldSoundCue());
    advance(0.59);
    EXPECT_EQ(heldVisuals.size(), 1u);
    advance(0.02);
    EXPECT_EQ(heldVisuals.back(), (std::pair<std::string, std::string>{"hum", "halo"}));
    advance(1.95);  // 2.56 s: the 40th refresh was at 2.55 s
    EXPECT_EQ(heldVisuals.size(), 41u);
    EXPECT_TRUE(controller->isPreviewingHeldSoundCue());
    advance(0.05);
    EXPECT_EQ(heldVisuals.size(), 42u);
    EXPECT_EQ(heldVisuals.back(), (std::pair<std::string, std::string>{"hum", "off"}));
    EXPECT_FALSE(controller->isPreviewingHeldSoundCue());
    advance(5);
    EXPECT_EQ(heldVisuals.size(), 42u);
}

TEST_F(ControllerHeldCue, StoppingOrRestartingAPreviewEndsTheOldOneSilently) {
    build();
    struct Case {
        const char* what;
        void (*interrupt)(BurlixController&);
        std::size_t callsAfter;  // calls counted from the interruption on, 10 s later
    };
    const Case cases[] = {
        {"stopped", [](BurlixController& c) { c.stopHeldSoundCue(); }, 1},
        {"restarted", [](BurlixController& c) { c.previewHeldSoundCue(RoviroSound::hiss); }, 1 + 41},
        {"a sound that shows none", [](BurlixController& c) { c.previewHeldSoundCue(RoviroSound::cluck); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->previewHeldSoundCue(RoviroSound::hum);
        advance(1.0);
        heldVisuals.clear();
        c.interrupt(*controller);
        EXPECT_EQ(heldVisuals.front(), (std::pair<std::string, std::string>{"", "off"}));
        advance(10);
        EXPECT_EQ(heldVisuals.size(), c.callsAfter);
        for (const auto& call : heldVisuals) EXPECT_NE(call.first, "hum") << "the old preview never comes back";
        EXPECT_FALSE(controller->isPreviewingHeldSoundCue());
    }
}

TEST_F(ControllerHeldCue, AHeldSoundTakesTheCueOverAndItsReleaseHidesIt) {
    build();
    setSettings(RoviroSound::hum, acting());
    controller->previewHeldSoundCue(RoviroSound::hiss);
    advance(1.0);
    heldVisuals.clear();

    const double t = clock->uptime();
    controller->handleRoviroSoundActivity({RoviroSound::hum, 0, true}, t, RoviroModelChoice::expanded);
    EXPECT_EQ(heldVisuals, (Calls{{"hum", "halo"}}));
    EXPECT_FALSE(controller->isPreviewingHeldSoundCue());
    advance(0.1);
    controller->handleRoviroSoundActivity({RoviroSound::hum, 0, false}, t + 0.1, RoviroModelChoice::expanded);
    EXPECT_EQ(heldVisuals, (Calls{{"hum", "halo"}, {"hum", "off"}}));
    advance(5);
    EXPECT_EQ(heldVisuals.size(), 2u) << "the cancelled preview stays quiet";

    // A start reported more than 0.2 s late shows nothing.
    advance(1.0);
    controller->handleRoviroSoundActivity({RoviroSound::hum, 0, true}, clock->uptime() - 0.25, RoviroModelChoice::expanded);
    EXPECT_EQ(heldVisuals.size(), 2u);
}

}  // namespace
}  // namespace controller_held_cue_tests
}  // namespace burlix::detectiontest
