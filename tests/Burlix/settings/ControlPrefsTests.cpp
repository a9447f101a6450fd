// The preference table on a real controller: the validators' texts, each row's edge cases as one
// table, the writers that never apply part of a value, and the "prefs" command's order and
// refusals.
#include "Burlix/settings/ControlPrefs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/audio/InputGateOffset.h"
#include "BurlixCore/clips/InputDevice.h"
#include "Platform/Audio.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "tests/support/PrivateSoundServer.h"

namespace burlix {
namespace control_prefs_tests {
namespace {

using Json = nlohmann::json;

std::string refusal(const auto& result) { return result ? std::string("accepted") : result.error().errorDescription; }

TEST(ControlPrefsValidators, AcceptOnlyTheirKindAndNameTheKeyInEveryRefusal) {
    EXPECT_EQ(ControlPrefs::boolean(Json(true), "k").value_or(false), true);
    for (const Json& value : {Json(1), Json(0), Json("true"), Json(nullptr)}) {
        EXPECT_EQ(refusal(ControlPrefs::boolean(value, "k")), "k takes true or false") << value.dump();
    }
    struct NumberCase {
        Json value;
        std::optional<ControlPrefs::Range> range;
        std::string expected;  // the accepted number's text, or the refusal
    };
    const std::vector<NumberCase> numbers{
        {Json(5), std::nullopt, "5.0"},
        {Json(true), std::nullopt, "k takes a number"},
        {Json("5"), std::nullopt, "k takes a number"},
        {Json(0.3), ControlPrefs::Range{0.3, 0.95}, "0.3"},
        {Json(0.96), ControlPrefs::Range{0.3, 0.95}, "k is 0.3…0.95"},
        {Json(30.4), ControlPrefs::Range{1, 30}, "k is 1.0…30.0"},
        {Json(0.05), ControlPrefs::Range{double(0.05f), 1}, "k is 0.05000000074505806…1.0"},
    };
    for (const auto& c : numbers) {
        const auto result = ControlPrefs::number(c.value, "k", c.range);
        EXPECT_EQ(result ? ControlPrefs::shortestText(*result) : result.error().errorDescription, c.expected) << c.value.dump();
    }
    const std::vector<double> snaps{0, 80, 160, 240, 400};
    EXPECT_EQ(ControlPrefs::oneOf(Json(160.0), "k", snaps).value_or(-1), 160);
    EXPECT_EQ(refusal(ControlPrefs::oneOf(Json(100), "k", snaps)), "k is one of: 0, 80, 160, 240, 400");
    EXPECT_EQ(refusal(ControlPrefs::oneOf(Json("80"), "k", snaps)), "k takes a number");

    const std::vector<std::string> sizes{"256", "512", "1024"};
    for (const Json& value : {Json(512), Json(512.0), Json("512")}) {
        EXPECT_EQ(ControlPrefs::choice(value, "k", sizes).value_or(9), 1u) << value.dump();
    }
    for (const Json& value : {Json(500), Json(true), Json("0512")}) {
        EXPECT_EQ(refusal(ControlPrefs::choice(value, "k", sizes)), "k is one of: 256, 512, 1024") << value.dump();
    }
}

class ControlPrefsTest : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        build();
        ControlPrefs::owners().defaults = [this] { return &defaults; };
        ControlPrefs::owners().updater = [this]() -> AppUpdater& { return updater; };
        ControlPrefs::owners().applyClipMetadataWatcher = [this] { ++watcherApplications; };
        ControlPrefs::owners().inputDevices = [this] { return devices; };
    }
    void TearDown() override {
        ControlPrefs::owners() = {};
        DetectionFixture::TearDown();
    }

    Json set(const std::string& key, const Json& value) {
        return ControlPrefs::handle(Json{{"cmd", "prefs"}, {"set", {{key, value}}}}, *controller);
    }
    Json value(const std::string& key) { return ControlPrefs::find(key)->get(*controller); }

    test::NoCounters updaterCounters;
    UserDefaults updaterDefaults;
    AppUpdater updater{UpdateFramework::unavailable(), {}, updaterDefaults, updaterCounters};
    int watcherApplications = 0;
    std::vector<CoreAudioInputCapture::Listing> devices{{1, "usb-1", "Desk Mic"}, {2, "usb-2", "Studio Mic"}};
};

TEST_F(ControlPrefsTest, RowsTakeTheirValuesOrRefuseThemWithTheirTexts) {
    struct Case {
        std::string key;
        Json given;
        Json readBack;        // the row's value afterwards when accepted
        std::string refusal;  // the error text when refused
    };
    const std::vector<Case> cases{
        {"inputBuffer", 512, 512, ""},
        {"inputBuffer", 1024.0, 1024, ""},
        {"inputBuffer", "256", 256, ""},
        {"inputBuffer", 500, nullptr, "inputBuffer is one of: 256, 512, 1024"},
        {"verdictCards", true, true, ""},
        {"popCards", "never", nullptr, "popCards is one of: off, whenStill, always"},
        {"popCardStillSeconds", 2.5, 3.0, ""},
        {"popCardStillSeconds", 30.4, nullptr, "popCardStillSeconds is 1.0…30.0"},
        {"stackSnapDistance", 80, 80.0, ""},
        {"stackAutoCollapseSeconds", 45, nullptr, "stackAutoCollapseSeconds is one of: 0, 30, 60, 120, 300"},
        {"stackCorner", "topLeft", "topLeft", ""},
        {"speechGate", "silero", "silero", ""},
        {"speechGate", "Silero", nullptr, "speechGate is one of: off, model, silero, both"},
        {"roviroGateOpensAt", 0.2, nullptr, "roviroGateOpensAt is 0.3…0.95"},
        {"roviroGateOpensAt", 0.8, double(0.8f), ""},
        {"roviroGateOpenFrames", 7.9, 7.0, ""},
        {"roviroGateHoldsFrames", 201, nullptr, "roviroGateHoldsFrames is 10.0…200.0"},
        {"speechVetoRun", 4.9, 4, ""},
        {"speechVetoBeforeMs", 300, 300.0, ""},
        {"horseSingleExtensionSeconds", 2.5, nullptr, "horseSingleExtensionSeconds is 0.0…2.0"},
        {"missedCallSeconds", 8, 8.0, ""},
        {"partnerLookbackMinScore", 0.05, nullptr, "partnerLookbackMinScore is 0.05000000074505806…1.0"},
        {"partnerLookbackMinScore", 0.06, 0.05999999865889549, ""},
        {"partnerLookbackPowerMode", "absolute", "absolute", ""},
        {"partnerLookbackMaxSeparationMs", 99, nullptr, "partnerLookbackMaxSeparationMs is 100.0…250.0"},
        {"partnerLookbackDirection", "before", "before", ""},
        {"speechDropoutSpacing", 10, 10.0, ""},
        {"speechDropoutSpacing", 2, nullptr, "speechDropoutSpacing is one of: 1, 5, 10, 30"},
        {"transcriptionModel", "", nullptr, "transcriptionModel takes a model ID"},
        {"transcriptionModel", 3, nullptr, "transcriptionModel takes a model ID"},
        {"transcriptionModel", "whisper-1", "whisper-1", ""},
        {"catalogRefreshHours", 24, 24.0, ""},
        {"microphone", nullptr, nullptr, ""},
        {"microphone", "usb-2", InputDevice::publicIdentifier("usb-2"), ""},
        {"microphone", InputDevice::publicIdentifier("usb-1"), InputDevice::publicIdentifier("usb-1"), ""},
        {"microphone", "gone", nullptr,
         "microphone is null or one of: " + InputDevice::publicIdentifier("usb-1") + " (Desk Mic), " +
             InputDevice::publicIdentifier("usb-2") + " (Studio Mic)"},
        {"warnedMicrophones", Json::array(), Json::array(), ""},
        {"warnedMicrophones", Json::array({InputDevice::publicIdentifier("Desk Mic"), "Other"}), Json::array({"Desk Mic", "Other"}), ""},
        {"warnedMicrophones", Json::array({1}), nullptr, "warnedMicrophones wants [\"Mic name\", …]"},
        {"checkUpdates", false, false, ""},
        {"installUpdatesWhenIdle", false, false, ""},
    };
    for (const Case& c : cases) {
        restart();
        const Json before = value(c.key);
        const Json reply = set(c.key, c.given);
        SCOPED_TRACE(c.key + " " + c.given.dump());
        if (c.refusal.empty()) {
            EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
            EXPECT_EQ(value(c.key), c.readBack);
        } else {
            EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.refusal}}));
            EXPECT_EQ(value(c.key), before) << "a refused value changes nothing";
        }
    }
}

// The microphone row over a real sound server with two sources: a raw device id and its public
// identity both select it and read back as the identity, and a device that is gone is refused with
// the sources that are present.
TEST_F(ControlPrefsTest, TheMicrophoneRowSelectsTheSoundServersSourcesByIdentity) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    ASSERT_TRUE((*server)->addSource("second").has_value());
    std::shared_ptr<audio::AudioHardware> hardware = audio::makeSoundServerHardware((*server)->address());
    ASSERT_NE(hardware, nullptr);
    ControlPrefs::owners().inputDevices = [hardware] { return CoreAudioInputCapture::inputDevices(*hardware); };
    const auto present = CoreAudioInputCapture::inputDevices(*hardware);
    ASSERT_GE(present.size(), 2u) << "two pipe sources";

    const std::string identity = InputDevice::publicIdentifier("second");
    for (const std::string& given : {std::string("second"), identity}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(set("microphone", nullptr).value("ok", false), true);
        EXPECT_EQ(set("microphone", given).value("ok", false), true);
        EXPECT_EQ(*controller->inputDeviceUID, "second");
        EXPECT_EQ(value("microphone"), identity) << "the raw id never leaves the process";
    }
    const Json refused = set("microphone", "gone");
    const std::string error = refused.value("error", "");
    EXPECT_TRUE(error.starts_with("microphone is null or one of: ")) << error;
    for (const auto& device : present) {
        EXPECT_NE(error.find(InputDevice::publicIdentifier(device.uid)), std::string::npos) << device.uid;
        EXPECT_EQ(error.find(device.uid + " "), std::string::npos) << "a raw id in " << error;
    }
    EXPECT_EQ(value("microphone"), identity) << "a refused value changes nothing";
}

TEST_F(ControlPrefsTest, BooleanRowsTakeOnlyTrueAndFalse) {
    for (const ControlPrefs::Pref& pref : ControlPrefs::all()) {
        if (!pref.get(*controller).is_boolean()) continue;
        for (const Json& value : {Json(1), Json(0), Json("true"), Json(nullptr)}) {
            EXPECT_EQ(set(pref.key, value), (Json{{"ok", false}, {"error", pref.key + " takes true or false"}}))
                << value.dump();
        }
        const bool current = pref.get(*controller).get<bool>();
        EXPECT_EQ(set(pref.key, !current).value("ok", false), true) << pref.key;
        EXPECT_EQ(value(pref.key), !current) << pref.key << " reads back what it was given";
    }
}

TEST_F(ControlPrefsTest, VerdictCardsAlwaysWriteFourSecondsAndAnyPositiveTimeReadsTrue) {
    controller->falsePositiveBadgeSeconds.set(9);
    EXPECT_EQ(value("verdictCards"), true);
    set("verdictCards", true);
    EXPECT_EQ(*controller->falsePositiveBadgeSeconds, 4.0);
    EXPECT_EQ(defaults.number("falsePositiveBadgeSeconds"), 4.0);
    set("verdictCards", false);
    EXPECT_EQ(*controller->falsePositiveBadgeSeconds, 0.0);
}

TEST_F(ControlPrefsTest, SiblingChoicesMergeOnlyWhenEveryMemberPasses) {
    controller->micSiblingSettings.set(MicSiblingSettings{false, {{"usb-1", true}, {"old", false}}});
    const Json bad = set("micSiblingChoices", {{InputDevice::publicIdentifier("usb-2"), true}, {"usb-1", 1}});
    EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "micSiblingChoices entry takes true or false"}}));
    EXPECT_EQ(controller->micSiblingSettings->choices, (std::map<std::string, bool>{{"usb-1", true}, {"old", false}}));

    ASSERT_EQ(set("micSiblingChoices", {{InputDevice::publicIdentifier("usb-2"), true}, {"old", nullptr}, {"unknown", false}})
                  .value("ok", false),
              true);
    EXPECT_EQ(*controller->micSiblingSettings,
              (MicSiblingSettings{false, {{"usb-1", true}, {"usb-2", true}, {"unknown", false}}}));
    EXPECT_EQ(value("micSiblingChoices"), (Json{{InputDevice::publicIdentifier("usb-1"), true},
                                                {InputDevice::publicIdentifier("usb-2"), true},
                                                {InputDevice::publicIdentifier("unknown"), false}}));
    EXPECT_EQ(set("micSiblingChoices", Json::array()).value("error", ""), "micSiblingChoices takes {UID: true/false}");
}

TEST_F(ControlPrefsTest, GateOffsetsReplaceTheWholeDictionaryOrNothing) {
    (void)defaults.set(InputGateOffset::defaultsKey, UserDefaults::Dictionary{{"Desk Mic", 6.0}, {"Old Mic", 3.0}});
    EXPECT_EQ(set("inputGateOffsets", {{"Studio Mic", 40}, {"Desk Mic", 40.5}}).value("error", ""),
              "inputGateOffsets: a device wants a number of dB within ±40");
    EXPECT_EQ(InputGateOffset::offsets(defaults), (InputGateOffset::Offsets{{"Desk Mic", 6.0}, {"Old Mic", 3.0}}));

    ASSERT_EQ(set("inputGateOffsets", {{InputDevice::publicIdentifier("Studio Mic"), 40}, {"Desk Mic", 0}}).value("ok", false), true);
    EXPECT_EQ(InputGateOffset::offsets(defaults), (InputGateOffset::Offsets{{"Studio Mic", 40.0}}));
    ASSERT_EQ(set("inputGateOffsets", R"({"Old Mic": -2.5})").value("ok", false), true);
    EXPECT_EQ(value("inputGateOffsets"), (Json{{"Old Mic", -2.5}}));
    ASSERT_EQ(set("inputGateOffsets", Json::object()).value("ok", false), true);
    EXPECT_EQ(value("inputGateOffsets"), Json::object());
    EXPECT_EQ(set("inputGateOffsets", "[1]").value("error", ""), "inputGateOffsets wants {\"Device name\": dB}");
}

TEST_F(ControlPrefsTest, SeparationsCheckTheOtherBoundAndCornersResetTheNudges) {
    set("partnerLookbackMinSeparationMs", 200);
    EXPECT_EQ(set("partnerLookbackMaxSeparationMs", 150).value("error", ""),
              "partnerLookbackMaxSeparationMs must not be below partnerLookbackMinSeparationMs");
    set("partnerLookbackMaxSeparationMs", 210);
    EXPECT_EQ(set("partnerLookbackMinSeparationMs", 220).value("error", ""),
              "partnerLookbackMinSeparationMs must not exceed partnerLookbackMaxSeparationMs");
    EXPECT_EQ(controller->partnerLookbackSettings->minSeparationMs, 200);
    EXPECT_EQ(controller->partnerLookbackSettings->maxSeparationMs, 210);

    (void)defaults.set("catchUpNudgeX", 12.0);
    (void)defaults.set("catchUpNudgeY", -7.0);
    set("stackCorner", "bottomRight");
    EXPECT_EQ(defaults.number("catchUpNudgeX"), 0.0) << "also when the corner does not change";
    EXPECT_EQ(defaults.number("catchUpNudgeY"), 0.0);
    EXPECT_EQ(defaults.string("catchUpCorner"), "bottomRight");

    set("flacMetadataSync", true);
    set("observeExternalClipTags", false);
    EXPECT_EQ(watcherApplications, 2);
}

TEST_F(ControlPrefsTest, TheListingHasEveryRowInOrderWithChoicesOnTen) {
    const Json listing = ControlPrefs::handle(Json{{"cmd", "prefs"}, {"set", Json::object()}}, *controller);
    ASSERT_EQ(listing.value("ok", false), true);
    const Json& rows = listing["prefs"];
    ASSERT_EQ(rows.size(), 55u);
    EXPECT_EQ(rows.front()["key"], "microphone");
    EXPECT_EQ(rows.front()["value"], nullptr) << "the system default device";
    EXPECT_EQ(rows.back()["key"], "installUpdatesWhenIdle");
    EXPECT_EQ(rows[40]["row"], "Horse call ▸ Partner lookback ▸ Separation to (ms, 100…250)");
    std::set<std::string> withChoices;
    for (const Json& row : rows) {
        if (row.contains("choices")) withChoices.insert(row["key"].get<std::string>());
    }
    EXPECT_EQ(withChoices, (std::set<std::string>{"inputBuffer", "popCards", "stackCorner", "stackAutoCollapseSeconds",
                                                  "stackSnapDistance", "speechGate", "partnerLookbackPowerMode",
                                                  "partnerLookbackDirection", "speechDropoutSpacing", "catalogRefreshHours"}));
    EXPECT_EQ(rows[1]["choices"], Json::array({256, 512, 1024}));
}

TEST_F(ControlPrefsTest, SetIsCheckedWholeThenAppliedInTableOrderUntilTheFirstRefusal) {
    EXPECT_EQ(ControlPrefs::handle(Json{{"cmd", "prefs"}, {"set", Json::array()}}, *controller),
              (Json{{"ok", false}, {"error", "set takes {pref: value, …}"}}));

    const Json unknown =
        ControlPrefs::handle(Json{{"cmd", "prefs"}, {"set", {{"zeta", 1}, {"popCards", "always"}, {"alpha", 2}}}}, *controller);
    const std::string error = unknown.value("error", "");
    EXPECT_TRUE(error.starts_with("unknown pref alpha, zeta; prefs: microphone, inputBuffer, ")) << error;
    EXPECT_TRUE(error.ends_with(", checkUpdates, installUpdatesWhenIdle")) << error;
    EXPECT_EQ(value("popCards"), "whenStill") << "nothing applied";

    const Json stopped = ControlPrefs::handle(
        Json{{"cmd", "prefs"},
             {"set", {{"soundBlockers", !*controller->soundBlockersEnabled}, {"speechGate", "loud"},
                      {"popCardStillSeconds", 99}, {"popCards", "always"}}}},
        *controller);
    EXPECT_EQ(stopped, (Json{{"ok", false}, {"error", "popCardStillSeconds is 1.0…30.0"}}));
    EXPECT_EQ(value("popCards"), "always") << "the row before the refusal stays applied";
    EXPECT_NE(value("soundBlockers"), !*controller->soundBlockersEnabled) << "rows after it are not tried";

    // In the request's order the maximum would pass and the minimum fail; the table tries the
    // minimum first.
    const Json ordered = ControlPrefs::handle(
        Json{{"cmd", "prefs"}, {"set", {{"partnerLookbackMaxSeparationMs", 120}, {"partnerLookbackMinSeparationMs", 200}}}},
        *controller);
    EXPECT_EQ(ordered.value("error", ""), "partnerLookbackMaxSeparationMs must not be below partnerLookbackMinSeparationMs");

    const Json applied = ControlPrefs::handle(Json{{"cmd", "prefs"}, {"set", {{"verdictCards", true}}}}, *controller);
    EXPECT_EQ(applied["prefs"][4], (Json{{"key", "verdictCards"}, {"row", "Cards ▸ Verdict cards"}, {"value", true}}));
}

TEST_F(ControlPrefsTest, TheSettingsPagesReadAndWriteBooleansThroughTheRows) {
    ControlPrefs::Access access(controller);
    EXPECT_TRUE(access.hasEntry("roomRelativeDip"));
    EXPECT_FALSE(access.hasEntry("nothing"));
    access.setBoolean("roomRelativeDip", true);
    EXPECT_EQ(defaults.boolean("roomRelativeDip"), true);
    EXPECT_EQ(access.boolean("roomRelativeDip"), true);
    EXPECT_EQ(access.boolean("inputBuffer"), std::nullopt);
}

}  // namespace
}  // namespace control_prefs_tests
}  // namespace burlix
