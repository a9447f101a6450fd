// The lid-microphone check on an in-memory audio hardware layer: the warning for the captured
// device, the badge, the 5 s re-check, the fix through the system default input, and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "Burlix/controller/ListeningFixture.h"
#include "Platform/Log.h"

namespace burlix {
namespace burlix_controller_lid_mic_tests {
namespace {

using Warning = LidMicWarning::Warning;

class LidMicCheck : public test::ListeningTest {
public:
    void SetUp() override {
        ListeningTest::SetUp();
        hardware.devicesByID[builtIn].transport = audio::transport::builtIn;
        hardware.devicesByID[headset].transport = audio::transport::usb;
    }
    // Starts listening on the built-in microphone with the lid as given.
    BurlixController& started(bool closed) {
        lidClosed = closed;
        BurlixController& c = build();
        c.start();
        main->runUntilIdle();
        return c;
    }
    static bool logged(const Log::Capture& captured, const std::string& line) {
        const auto lines = captured.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

const Warning closedLid{"Lid closed \u00B7 built-in mic muted", Warning::Level::silent, "USB Headset", "usb-headset-1"};

TEST_F(LidMicCheck, AClosedLidWarnsAndTheWarningFollowsTheLidEveryFiveSeconds) {
    Log::Capture captured;
    BurlixController& c = started(true);
    EXPECT_EQ(*c.lidMicWarning, closedLid);
    EXPECT_EQ(badge.shown, (std::vector<std::optional<Warning>>{closedLid}));
    EXPECT_TRUE(logged(captured, "[Burlix] Mic warning: Lid closed \u00B7 built-in mic muted"));

    main->advance(5);
    EXPECT_EQ(badge.shown.size(), 1u) << "an unchanged warning is not shown again";
    lidClosed = false;
    main->advance(4.9);
    EXPECT_TRUE(c.lidMicWarning->has_value());
    main->advance(0.1);
    EXPECT_FALSE(*c.lidMicWarning);
    EXPECT_EQ(badge.shown.back(), std::nullopt);
    EXPECT_TRUE(logged(captured, "[Burlix] Mic warning: cleared"));
}

TEST_F(LidMicCheck, AListedWrongMicrophoneWarnsWithTheLidOpen) {
    (void)defaults.set("warnedMicrophones", UserDefaults::Value::Array{UserDefaults::Value("MacBook Pro Microphone")});
    BurlixController& c = started(false);
    ASSERT_TRUE(*c.lidMicWarning);
    EXPECT_EQ((*c.lidMicWarning)->text, "On MacBook Pro Microphone");
    EXPECT_EQ((*c.lidMicWarning)->level, Warning::Level::wrongMic);
}

TEST_F(LidMicCheck, TheFixMakesTheSuggestionTheSystemDefaultAndStopsPinning) {
    struct Row {
        const char* what;
        bool refused;
        const char* line;
    };
    for (const Row& row : {Row{"accepted", false, "[Burlix] Mic warning clicked: system default input \u2192 USB Headset (done)"},
                           Row{"refused", true, "[Burlix] Mic warning clicked: system default input \u2192 USB Headset (refused)"}}) {
        SCOPED_TRACE(row.what);
        hardware.defaultDevice = builtIn;
        if (row.refused) hardware.refusals["setDefaultInputDevice"] = -1;
        (void)defaults.set("inputDeviceUID", "BuiltInMicrophoneDevice");
        Log::Capture captured;
        BurlixController& c = started(true);
        ASSERT_TRUE(c.inputDeviceUID->has_value());
        ASSERT_TRUE(badge.fix);
        badge.fix();
        EXPECT_TRUE(logged(captured, row.line));
        EXPECT_EQ(hardware.defaultDevice, row.refused ? builtIn : headset);
        EXPECT_FALSE(*c.inputDeviceUID) << "capture follows the system default either way";
        EXPECT_FALSE(defaults.string("inputDeviceUID"));
        controller.reset();
        main->runUntilIdle();
        hardware.refusals.clear();
        badge = {};
    }
}

TEST_F(LidMicCheck, AClickWithoutASuggestionFollowsTheDefaultAndChecksAgainASecondLater) {
    Log::Capture captured;
    BurlixController& c = started(false);
    ASSERT_TRUE(badge.fix);
    lidClosed = true;
    badge.fix();
    EXPECT_TRUE(logged(captured, "[Burlix] Mic warning clicked: following the system default mic"));
    EXPECT_FALSE(*c.lidMicWarning);
    main->advance(0.9);
    EXPECT_FALSE(*c.lidMicWarning);
    main->advance(0.1);
    EXPECT_EQ(*c.lidMicWarning, closedLid);
}

TEST_F(LidMicCheck, ShutdownHidesTheBadgeAndEndsTheChecks) {
    BurlixController& c = started(true);
    (void)c.shutdown(false);
    EXPECT_EQ(badge.shown.back(), std::nullopt);
    const std::size_t shown = badge.shown.size();
    lidClosed = false;
    main->advance(20);
    EXPECT_EQ(badge.shown.size(), shown);
}

}  // namespace
}  // namespace burlix_controller_lid_mic_tests
}  // namespace burlix
