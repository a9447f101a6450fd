#include "Burlix/controller/BurlixPreferences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "Platform/Log.h"

namespace burlix {
namespace burlix_preferences_tests {
namespace {

UserDefaults::Value::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(BurlixPreferences, SoundSettingsDecodeWholeOrNotAtAll) {
    auto pop = RoviroSoundSettings::defaults(RoviroSound::pop);
    pop.enabled = true;
    pop.confidence = 0.5f;
    auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    const nlohmann::json good = nlohmann::json::array({"pop", pop.toJSON(), "cluck", cluck.toJSON()});

    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroSoundSettingsKey, bytes(good.dump())));
    auto read = BurlixPreferences::roviroSoundSettings(defaults);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at(RoviroSound::pop), pop);
    EXPECT_EQ(read.at(RoviroSound::cluck), cluck);

    const std::vector<std::string> broken = {
        nlohmann::json::array({"pop", pop.toJSON(), "cluck"}).dump(),             // odd length
        nlohmann::json::array({"pop", pop.toJSON(), "cluck", {{"x", 1}}}).dump(),  // one entry fails
        nlohmann::json::object({{"pop", pop.toJSON()}}).dump(),                    // not the array form
        "not json",
    };
    for (const auto& text : broken) {
        UserDefaults store;
        ASSERT_TRUE(store.set(BurlixPreferences::roviroSoundSettingsKey, bytes(text)));
        EXPECT_TRUE(BurlixPreferences::roviroSoundSettings(store).empty()) << text;
    }
    UserDefaults asString;
    ASSERT_TRUE(asString.set(BurlixPreferences::roviroSoundSettingsKey, good.dump()));
    EXPECT_TRUE(BurlixPreferences::roviroSoundSettings(asString).empty());
}

TEST(BurlixPreferences, ModelChoiceAndRecognizerSettings) {
    struct Case {
        std::optional<UserDefaults::Value> stored;
        RoviroModelChoice choice;
    };
    const Case cases[] = {
        {std::nullopt, RoviroModelChoice::standard},
        {UserDefaults::Value("guttural"), RoviroModelChoice::guttural},
        {UserDefaults::Value("Guttural"), RoviroModelChoice::standard},
        {UserDefaults::Value("bogus"), RoviroModelChoice::standard},
        {UserDefaults::Value(3), RoviroModelChoice::standard},
        {UserDefaults::Value("trained"), RoviroModelChoice::trained},  // no trained manifest: no invalid name
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set(BurlixPreferences::roviroModelKey, *c.stored));
        }
        EXPECT_EQ(BurlixPreferences::roviroModel(defaults), c.choice);
    }

    UserDefaults defaults;
    auto saved = RoviroRecognizerSettings::defaults(RoviroModelChoice::expanded);
    saved.popPowerThreshold = 321;
    ASSERT_TRUE(defaults.set("expandedRoviroRecognizerSettings", bytes(nlohmann::json(saved.toJSON()).dump())));
    ASSERT_TRUE(defaults.set("gutturalRoviroRecognizerSettings", bytes(R"({"popPowerThreshold":1})")));
    EXPECT_EQ(BurlixPreferences::nativeRoviroSettings(RoviroModelChoice::expanded, defaults), saved);
    EXPECT_EQ(BurlixPreferences::nativeRoviroSettings(RoviroModelChoice::guttural, defaults),
              RoviroRecognizerSettings::defaults(RoviroModelChoice::guttural));
    EXPECT_EQ(BurlixPreferences::nativeRoviroSettings(RoviroModelChoice::standard, defaults),
              RoviroRecognizerSettings::defaults(RoviroModelChoice::standard));
    EXPECT_EQ(BurlixPreferences::recognizerSettingsKey(RoviroModelChoice::standard), "nativeRoviroRecognizerSettings");
    EXPECT_EQ(BurlixPreferences::recognizerSettingsKey(RoviroModelChoice::trained), "trainedRoviroRecognizerSettings");
}

// A stored record whose numbers are out of range (an edited defaults file) would leave a
// recogniser that never fires: the choice's defaults are read instead, and the log names the
// field and its range.
TEST(BurlixPreferences, RecognizerSettingsOutOfRangeReadAsTheDefaults) {
    ::setenv("LC_ALL", "C", 1);
    Log::Capture capture;
    UserDefaults defaults;
    auto nonsense = RoviroRecognizerSettings::defaults(RoviroModelChoice::experimental);
    nonsense.popProbabilityThreshold = 40;
    ASSERT_TRUE(defaults.set("experimentalRoviroRecognizerSettings", bytes(nonsense.toJSON().dump())));
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(BurlixPreferences::nativeRoviroSettings(RoviroModelChoice::experimental, defaults),
                  RoviroRecognizerSettings::defaults(RoviroModelChoice::experimental));
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << "one line, however often the record is read";
    EXPECT_EQ(lines[0], "[Burlix] recognizer-settings-refused key=experimentalRoviroRecognizerSettings "
                             "reason=popProbabilityThreshold is 0\u20261");

    auto edge = nonsense;
    edge.popProbabilityThreshold = 1;
    ASSERT_TRUE(defaults.set("experimentalRoviroRecognizerSettings", bytes(edge.toJSON().dump())));
    EXPECT_EQ(BurlixPreferences::nativeRoviroSettings(RoviroModelChoice::experimental, defaults), edge);
}

TEST(BurlixPreferences, PopSwitchReadsWithoutWritingUnlessMigrating) {
    {
        UserDefaults defaults;
        EXPECT_TRUE(BurlixPreferences::roviroEnabled(defaults, false));
        EXPECT_TRUE(defaults.persistentDomain().empty()) << "a plain read wrote the store";
        EXPECT_TRUE(BurlixPreferences::roviroEnabled(defaults, true));
        EXPECT_EQ(defaults.boolean(BurlixPreferences::roviroEnabledKey), true);
    }
    {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set("roviroClicksEnabled", false));
        ASSERT_TRUE(defaults.set("nativeRoviroRecognizerEnabled", true));
        const UserDefaults& readOnly = defaults;
        EXPECT_FALSE(BurlixPreferences::roviroEnabled(readOnly));
        EXPECT_FALSE(BurlixPreferences::roviroEnabled(defaults, false));
        EXPECT_TRUE(defaults.boolean("roviroClicksEnabled"));
        EXPECT_FALSE(BurlixPreferences::roviroEnabled(defaults, true));
        EXPECT_EQ(defaults.boolean(BurlixPreferences::roviroEnabledKey), false);
        EXPECT_FALSE(defaults.object("roviroClicksEnabled"));
        EXPECT_FALSE(defaults.object("nativeRoviroRecognizerEnabled"));
    }
    {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroEnabledKey, true));
        ASSERT_TRUE(defaults.set("roviroClicksEnabled", false));
        EXPECT_TRUE(BurlixPreferences::roviroEnabled(defaults, true));
        EXPECT_TRUE(defaults.object("roviroClicksEnabled")) << "a stored switch needs no migration";
    }
}

TEST(BurlixPreferences, GuardSettings) {
    UserDefaults defaults;
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), RoviroGuardSettings{});
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroGuardSettingsKey,
                             bytes(R"({"typing":false,"speech":true,"meeting":false,"korvath":true})")));
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), (RoviroGuardSettings{false, true, false, true}));
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroGuardSettingsKey, bytes(R"({"typing":0,"speech":true,"meeting":false,"korvath":true})")));
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), RoviroGuardSettings{});
    // Every key is optional and reads as on when missing; null counts as missing.
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroGuardSettingsKey, bytes(R"({"meeting":false})")));
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), (RoviroGuardSettings{true, true, false, true}));
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroGuardSettingsKey, bytes(R"({"typing":null,"korvath":false})")));
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), (RoviroGuardSettings{true, true, true, false}));
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroGuardSettingsKey, bytes("{}")));
    EXPECT_EQ(BurlixPreferences::roviroGuardSettings(defaults), RoviroGuardSettings{});
}

}  // namespace
}  // namespace burlix_preferences_tests
}  // namespace burlix

namespace burlix {
namespace burlix_preferences_tests {
namespace {

TEST(BurlixPreferences, RunawaySettingsAreReadAndStoredClamped) {
    struct Case {
        std::string stored;
        PopRunawaySettings expected;
    };
    const std::vector<Case> cases = {
        {R"({"tripCount":1,"windowDuration":100})", {2, 30}},
        {R"({})", {6, 5}},
        {R"({"tripCount":45})", {30, 5}},
        {R"({"windowDuration":0.25})", {6, 1}},
        {R"({"tripCount":4,"windowDuration":2.5})", {4, 2.5}},
        {R"({"tripCount":"4"})", {6, 5}},          // wrong type: the record does not decode
        {R"({"tripCount":true})", {6, 5}},
        {R"([4, 2.5])", {6, 5}},
        {"not json", {6, 5}},
    };
    for (const auto& test : cases) {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::runawaySettingsKey, bytes(test.stored)));
        EXPECT_EQ(BurlixPreferences::runawaySettings(defaults), test.expected) << test.stored;
    }
    UserDefaults empty;
    EXPECT_EQ(BurlixPreferences::runawaySettings(empty), (PopRunawaySettings{6, 5}));

    struct Stored {
        PopRunawaySettings given;
        std::string json;
    };
    const std::vector<Stored> writes = {
        {{40, 0.5}, R"({"tripCount":30,"windowDuration":1})"},
        {{6, std::numeric_limits<double>::quiet_NaN()}, R"({"tripCount":6,"windowDuration":5})"},
        {{3, 12.5}, R"({"tripCount":3,"windowDuration":12.5})"},
    };
    for (const auto& write : writes) {
        UserDefaults defaults;
        BurlixPreferences::setRunawaySettings(write.given, defaults);
        const auto data = defaults.data(BurlixPreferences::runawaySettingsKey);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data->begin(), data->end()), write.json);
    }
}

TEST(BurlixPreferences, CursorStylesAndHissScrollRoundTripAndFallBack) {
    UserDefaults defaults;
    EXPECT_TRUE(BurlixPreferences::actionCursorStyles(defaults).empty());
    EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), HissScrollSettings{});

    const std::map<std::string, CursorCueStyle> styles{{"roviro.pop.none", CursorCueStyle::bellRing},
                                                       {"roviro.cluck.none", CursorCueStyle::off}};
    BurlixPreferences::setActionCursorStyles(styles, defaults);
    EXPECT_EQ(defaults.dictionary("actionCursorStyles"),
              (UserDefaults::Dictionary{{"roviro.cluck.none", "off"}, {"roviro.pop.none", "bellRing"}}));
    EXPECT_EQ(BurlixPreferences::actionCursorStyles(defaults), styles);

    const HissScrollSettings up{HissScrollDirection::up, 1200};
    BurlixPreferences::setHissScrollSettings(up, defaults);
    EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), up);

    // Each stored form that does not decode reads as down at 900.
    for (const std::string text : {R"({"direction":"sideways","maximumPixelsPerSecond":5})", R"({"direction":"up"})",
                                   R"({"direction":"up","maximumPixelsPerSecond":"fast"})", "[", "null"}) {
        ASSERT_TRUE(defaults.set("hissScrollSettings", bytes(text)));
        EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), HissScrollSettings{}) << text;
    }
}

}  // namespace
}  // namespace burlix_preferences_tests
}  // namespace burlix
