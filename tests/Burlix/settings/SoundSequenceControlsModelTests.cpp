// The calls-to-trigger and partner-lookback arithmetic: what stored values show as, what a change
// stores, the power-mode conversion with odd gates, the separations, and the helps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Burlix/settings/SoundSequenceControlsModel.h"

namespace burlix {
namespace sound_sequence_controls_model_tests {
namespace {

namespace Model = SoundSequenceControlsModel;
using Lookback = PartnerLookbackSettings;
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
constexpr float infF = std::numeric_limits<float>::infinity();

TEST(SoundSequenceControlsModel, StoredCountsAndWindowsShowLimitedAndStayStored) {
    struct Calls {
        std::int64_t stored;
        int shown;
        bool sequence;
    };
    for (const Calls& row : {Calls{-3, 1, false}, Calls{0, 1, false}, Calls{1, 1, false}, Calls{2, 2, true},
                             Calls{3, 3, true}, Calls{7, 3, true}}) {
        EXPECT_EQ(Model::shownCalls(row.stored), row.shown) << row.stored;
        EXPECT_EQ(Model::showsSequence(row.stored), row.sequence) << row.stored;
    }
    struct Window {
        float seconds;
        double shown;
    };
    for (const Window& row : {Window{0.1f, 200}, Window{5, 2000}, Window{nanF, 800}, Window{infF, 800},
                              Window{-infF, 800}, Window{0.5f, 500}, Window{-1, 200}}) {
        EXPECT_DOUBLE_EQ(Model::windowMilliseconds(row.seconds), row.shown) << row.seconds;
    }
    const RoviroSoundSettings stored = Model::withWindow(RoviroSoundSettings{}, 450);
    EXPECT_EQ(stored.callWindowSeconds, 0.45f);
    EXPECT_NEAR(Model::windowMilliseconds(stored.callWindowSeconds), 449.99998807907104, 1e-9);
    EXPECT_EQ(Model::withCalls(RoviroSoundSettings{}, 2).requiredCalls, 2);
}

TEST(SoundSequenceControlsModel, OnlyTheHorseCallGetsItsOwnNamesAndOnlyShortGenericSoundsTheDip) {
    EXPECT_EQ(Model::callsIdentifier(RoviroSound::horseCall), "horseCallsToTrigger");
    EXPECT_EQ(Model::windowIdentifier(RoviroSound::horseCall), "horseCallSequenceWindow");
    EXPECT_EQ(Model::callsIdentifier(RoviroSound::pop), "soundCallsToTrigger");
    EXPECT_EQ(Model::windowIdentifier(RoviroSound::shush), "soundSequenceWindow");
    EXPECT_FALSE(Model::showsRoomRelativeDip(RoviroSound::pop));
    EXPECT_FALSE(Model::showsRoomRelativeDip(RoviroSound::cluck));
    EXPECT_FALSE(Model::showsRoomRelativeDip(RoviroSound::hum)) << "held";
    EXPECT_TRUE(Model::showsRoomRelativeDip(RoviroSound::horseCall));
}

TEST(SoundSequenceControlsModel, TheSpeechVetoHelpNamesTheWaitWithinTheVetosLimits) {
    struct Case {
        std::optional<UserDefaults::Value> after;
        const char* wait;
    };
    const Case cases[] = {{std::nullopt, "100"}, {UserDefaults::Value(400.0), "250"},
                          {UserDefaults::Value(std::string("soon")), "100"}, {UserDefaults::Value(87.5), "88"}};
    for (const Case& row : cases) {
        UserDefaults defaults;
        if (row.after) (void)defaults.set("horseDoubleSpeechVetoAfterMs", *row.after);
        EXPECT_EQ(Model::speechVetoHelp(defaults),
                  std::string("The second call waits ") + row.wait +
                      " ms; if the model hears sustained speech overlapping it, the action is cancelled and the cue "
                      "shows blocked by speech. For dictation misheard as a double. Window and run: Speech ▸ Horse "
                      "double veto.");
    }
}

TEST(SoundSequenceControlsModel, SwitchingThePowerModeConvertsThroughTheHorseGate) {
    Lookback fraction;
    fraction.powerMode = Lookback::PowerMode::fraction;
    fraction.minPowerFraction = 0.5f;
    Lookback absolute;
    absolute.powerMode = Lookback::PowerMode::absolute;
    absolute.minPower = 75;
    absolute.minPowerFraction = 0.3f;
    struct Case {
        const char* why;
        Lookback from;
        Lookback::PowerMode to;
        float gate;
        std::optional<float> power, fractionAfter;
    };
    const Case cases[] = {
        {"0.5 of 120", fraction, Lookback::PowerMode::absolute, 120, 60.0f, 0.5f},
        {"75 of 120 keeps two decimals", absolute, Lookback::PowerMode::fraction, 120, 75.0f, 0.63f},
        {"a zero gate keeps the fraction", absolute, Lookback::PowerMode::fraction, 0, 75.0f, 0.3f},
        {"a NaN gate keeps the fraction", absolute, Lookback::PowerMode::fraction, nanF, 75.0f, 0.3f},
        {"a zero gate gives power 0 (the controller raises it)", fraction, Lookback::PowerMode::absolute, 0, 0.0f, 0.5f},
    };
    for (const Case& row : cases) {
        const auto after = Model::withPowerMode(row.from, row.to, row.gate);
        ASSERT_TRUE(after.has_value()) << row.why;
        EXPECT_EQ(after->powerMode, row.to) << row.why;
        EXPECT_EQ(after->minPower, *row.power) << row.why;
        EXPECT_EQ(after->minPowerFraction, *row.fractionAfter) << row.why;
    }
    EXPECT_FALSE(Model::withPowerMode(fraction, Lookback::PowerMode::fraction, 120).has_value()) << "nothing to write";
    EXPECT_EQ(Model::powerValue(fraction), 0.5);
    EXPECT_EQ(Model::withPowerValue(absolute, 90).minPower, 90.0f);
    EXPECT_EQ(Model::withPowerValue(absolute, 90).minPowerFraction, 0.3f) << "the other mode's value survives";
}

TEST(SoundSequenceControlsModel, SeparationsKeepTheirOrderAndTheReadoutShowsADashForOddGates) {
    Lookback settings;
    settings.minSeparationMs = 100;
    settings.maxSeparationMs = 200;
    EXPECT_EQ(Model::withMinSeparation(settings, 250).minSeparationMs, 200) << "the controller then limits it to 195";
    EXPECT_EQ(Model::withMinSeparation(settings, 250).sanitized().minSeparationMs, 195);
    EXPECT_EQ(Model::withMaxSeparation(settings, 50).maxSeparationMs, 100);
    EXPECT_EQ(Model::withMaxSeparation(settings, 50).sanitized().minSeparationMs, 90);
    settings.minPowerFraction = 0.5f;
    EXPECT_EQ(Model::readout(settings, 50), "= 25");
    EXPECT_EQ(Model::readout(settings, nanF), "= —");
    EXPECT_EQ(Model::readout(settings, 3e38f), "= —");
    EXPECT_EQ(Model::readoutHelp(50).rfind("The partner power at the current gate (50). Lower partner power", 0), 0u);
    EXPECT_EQ(Model::maxSeparationHelp(),
              "The partner's farthest distance from the counted call. When partner lookback acts, a double waits twice "
              "this long to settle, so it's at most 250 ms: longer and the action would come after Quennivar's 1000 ms "
              "limit.");
}

}  // namespace
}  // namespace sound_sequence_controls_model_tests
}  // namespace burlix
