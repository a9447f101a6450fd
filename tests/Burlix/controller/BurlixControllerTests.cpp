#include "Burlix/controller/BurlixController.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace burlix_controller_tests {
namespace {

// Every call the controller makes on a collaborator, as one line of text, in order.
struct CallLog {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
    bool contains(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

struct FakePolicy final : PopSourceSwitches {
    std::atomic<bool> native{false}, roviro{true}, stopped{false};
    void setNativeEnabled(bool enabled) override { native = enabled; }
    void setRoviroEnabled(bool enabled) override { roviro = enabled; }
    void setEmergencyStopped(bool value) override { stopped = value; }
};

struct FakeBridge final : PopBridgeControls {
    CallLog* log;
    RunawayHandler handler;
    explicit FakeBridge(CallLog* calls) : log(calls) {}
    void resetRunawayProtection() override { log->add("bridge.resetRunawayProtection"); }
    void resetSequence() override { log->add("bridge.resetSequence"); }
    void updateSequenceSettings(const RoviroSoundSettings&, double cooldown) override {
        log->add("bridge.updateSequenceSettings " + std::to_string(cooldown));
    }
    void updateRunawaySettings(const PopRunawaySettings& settings) override {
        log->add("bridge.updateRunawaySettings " + std::to_string(settings.tripCount));
    }
    void setRunawayHandler(RunawayHandler newHandler) override { handler = std::move(newHandler); }
};

struct FakeAlert final : RunawayAlertDisplay {
    std::vector<std::string> shown;
    void show(const std::string& message) override { shown.push_back(message); }
};

struct FakeGuard final : ContextGuardSettingsSink {
    std::vector<RoviroGuardSettings> received;
    void setSettings(const RoviroGuardSettings& settings) override { received.push_back(settings); }
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {}
    void stop() override {}
};

struct FakeTemplateWorker final : TemplateProcessing {
    CallLog* log;
    explicit FakeTemplateWorker(CallLog* calls) : log(calls) {}
    void update(const PopDetectorSettings&) override { log->add("template.update"); }
    void updateHiss(const HissDetectorSettings&) override { log->add("template.updateHiss"); }
    void setNativeDetectionEnabled(bool on) override { log->add(std::string("template.native ") + (on ? "on" : "off")); }
    void setHissDetectionEnabled(bool on) override { log->add(std::string("template.hiss ") + (on ? "on" : "off")); }
    void prepareMissedCall(double, std::chrono::system_clock::time_point,
                           std::function<void(std::optional<Uuid>)> done) override {
        log->add("template.prepareMissedCall");
        done(std::nullopt);
    }
    void commitMissedCall(const Uuid&, MissedCallCommitDone done, MissedCallCommitHeld) override { done(nullptr, {}, 0); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
};

struct FakeNativeWorker final : NativeProcessing {
    std::vector<std::optional<float>> speechFramesPowers;
    std::vector<PartnerLookbackSettings> partnerLookbacks;
    int updates = 0;
    void update(const RoviroRecognizerSettings&) override { ++updates; }
    void setSpeechFramesPower(std::optional<float> threshold) override { speechFramesPowers.push_back(threshold); }
    void setPartnerLookback(const PartnerLookbackSettings& settings) override { partnerLookbacks.push_back(settings); }
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
};

struct FakeEmitter final : HissScrollEmitting {
    struct Update {
        bool isActive;
        float speedLevel;
        bool isEnabled;
        HissScrollSettings settings;
        bool operator==(const Update&) const = default;
    };
    int resets = 0;
    std::vector<Update> updates;
    std::function<void()> failure;
    void reset() override { ++resets; }
    void handle(bool isActive, float speedLevel, bool isEnabled, const HissScrollSettings& settings) override {
        updates.push_back({isActive, speedLevel, isEnabled, settings});
    }
    void setFailureHandler(std::function<void()> handler) override { failure = std::move(handler); }
};

struct FakeLight final : HissLightSwitch {
    bool enabled = false;
    int hides = 0;
    void setEnabled(bool on) override { enabled = on; }
    void hide() override { ++hides; }
    void update(float) override {}
};

struct FakeStack final : CatchUpStackSwitch {
    CallLog* log;
    bool shown = true;
    explicit FakeStack(CallLog* calls) : log(calls) {}
    bool isShown() const override { return shown; }
    void setShown(bool value) override { shown = value; }
    void presentIfNeeded() override { log->add("stack.presentIfNeeded"); }
    void hidePanel() override { log->add("stack.hidePanel"); }
};

struct FakePermissions final : ControllerPermissions {
    Microphone microphoneStatus = Microphone::authorized;
    bool trusted = true;
    int prompts = 0;
    std::vector<std::function<void(bool)>> pendingRequests;
    Microphone microphone() override { return microphoneStatus; }
    void requestMicrophone(std::function<void(bool)> answer) override { pendingRequests.push_back(std::move(answer)); }
    bool isTrusted(bool prompt) override {
        if (prompt) ++prompts;
        return trusted;
    }
};

// The shared objects' news, delivered when the test says so.
struct FakeEvents final : ControllerEvents {
    std::vector<std::shared_ptr<std::function<void()>>> catalogObservers;
    std::vector<std::shared_ptr<std::function<void(const std::optional<std::filesystem::path>&)>>> recoveryObservers;
    std::vector<std::shared_ptr<std::function<void()>>> scoreboardObservers;
    std::function<void(bool)> feedHook;
    bool feedSubscribed = false;
    std::filesystem::path trained = "/models/trained";

    template <class F>
    static ControllerSubscription keep(std::vector<std::shared_ptr<F>>& list, F observer) {
        auto shared = std::make_shared<F>(std::move(observer));
        list.push_back(shared);
        return ControllerSubscription([&list, raw = shared.get()] {
            std::erase_if(list, [raw](const auto& entry) { return entry.get() == raw; });
        });
    }
    ControllerSubscription observeCatalog(std::function<void()> changed) override {
        return keep(catalogObservers, std::move(changed));
    }
    ControllerSubscription observeSlotRecovery(
        std::function<void(const std::optional<std::filesystem::path>&)> recovered) override {
        return keep(recoveryObservers, std::move(recovered));
    }
    std::filesystem::path trainedDirectory() const override { return trained; }
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()> loaded) override {
        return keep(scoreboardObservers, std::move(loaded));
    }
    void setSpeechFeedSubscribersChanged(std::function<void(bool)> hook) override { feedHook = std::move(hook); }
    bool speechFeedHasSubscribers() const override { return feedSubscribed; }
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(main); }
    void TearDown() override {
        controller.reset();
        MainActor::install(nullptr);
    }

    BurlixController::Collaborators collaborators() {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = policy;
        c.runawayAlert = &alert;
        c.roviroContextGuard = &guard;
        c.captureWorker = &templateWorker;
        c.shadowWorker = &shadowWorker;
        c.nativeRoviroWorker = &nativeWorker;
        c.hissScrollEmitter = &liveEmitter;
        c.previewHissScrollEmitter = &previewEmitter;
        c.hissLight = &light;
        c.catchUpStack = &stack;
        c.permissions = &permissions;
        c.counters = &counters;
        c.uptime = [this] { return clock->uptime(); };
        c.defaultInputDeviceName = [this] { return defaultDevice; };
        c.events = &events;
        c.revealInFileManager = [this](const std::vector<std::filesystem::path>& items) {
            revealed.insert(revealed.end(), items.begin(), items.end());
        };
        c.recordingsFolder = std::filesystem::path(std::getenv("HOME")) / "Documents" / "Roviro Clips";
        return c;
    }

    BurlixController& build() {
        controller = BurlixController::make(collaborators());
        return *controller;
    }

    // The JSON stored as data under `key`, or null.
    json::Value storedJSON(const std::string& key) {
        auto data = defaults.data(key);
        if (!data) return nullptr;
        return json::parse(std::string(data->begin(), data->end())).value_or(nullptr);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    UserDefaults defaults;
    UserDefaults standard;
    CallLog log;
    FakeBridge bridge{&log};
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    FakeAlert alert;
    FakeGuard guard;
    FakeTemplateWorker templateWorker{&log};
    FakeNativeWorker shadowWorker;
    FakeNativeWorker nativeWorker;
    FakeEmitter liveEmitter;
    FakeEmitter previewEmitter;
    FakeLight light;
    FakeStack stack{&log};
    FakePermissions permissions;
    test::CountingPublications counters;
    std::optional<std::string> defaultDevice = std::string("Built-in Microphone");
    FakeEvents events;
    std::vector<std::filesystem::path> revealed;
    std::shared_ptr<BurlixController> controller;
};

// --- construction ---

TEST_F(ControllerTest, EmptyStoreGivesTheDocumentedDefaults) {
    BurlixController& c = build();
    struct Row {
        const char* what;
        bool ok;
    };
    const Row rows[] = {
        {"speech gate both", *c.speechGate == SpeechGate::both},
        {"sound blockers on", *c.soundBlockersEnabled},
        {"speech light off", !*c.showsSpeechLight},
        {"model speech gate on", *c.roviroGateEnabled},
        {"gate does not follow the speech label", !*c.roviroGateFollowsSpeechLabel},
        {"all guards on", *c.roviroGuardSettings == RoviroGuardSettings{}},
        {"buffer 1024 frames", *c.audioBufferSize == AudioBufferSize::frames1024},
        {"Korvath pops off", !*c.isEnabled},
        {"Korvath hiss off", !*c.isHissEnabled},
        {"Roviro pops on", *c.isRoviroEnabled},
        {"roviroEnabled true stored", defaults.boolean("roviroEnabled") == true},
        {"hiss extend on", *c.isHissExtendEnabled},
        {"hiss scroll off", !*c.isHissScrollEnabled},
        {"cards whenStill", *c.popCards == BurlixController::PopCards::whenStill},
        {"badge 4 s", *c.falsePositiveBadgeSeconds == 4},
        {"card stillness 3 s", *c.popCardStillSeconds == 3},
        {"standard model", *c.roviroModel == RoviroModelChoice::standard},
        {"no shadow model", !*c.shadowModelKey},
        {"status", *c.status == "Starting native pop recognition"},
        {"native status while needed", *c.nativeRoviroStatus == "Loading personalized Roviro model…"},
        {"guard status", *c.guardStatus().text == "Starting pop guards…"},
        {"default input", *c.defaultInputName == "Built-in Microphone"},
        {"no chosen input", !*c.inputDeviceUID},
        {"policy: Korvath off", !policy->native},
        {"policy: Roviro on", policy->roviro.load()},
        {"guard told once", guard.received.size() == 1},
        {"hiss floor marker set", defaults.boolean("easierHissControlFloorMigrationV1") == true},
        {"visualisation 104/1/1", *c.visualizationSettings == PopVisualizationSettings{104, 1, 1}},
        {"runaway 6 in 5 s", *c.runawaySettings == PopRunawaySettings{6, 5}},
        {"bridge told the runaway settings", log.contains("bridge.updateRunawaySettings 6")},
        {"hiss scroll down at 900", *c.hissScrollSettings == HissScrollSettings{}},
        {"hiss visualisation on", *c.hissTelemetry.isVisualizationEnabled},
        {"siblings on, no choices", *c.micSiblingSettings == MicSiblingSettings{true, {}}},
        {"no cursor styles", c.cursorCueStyles->empty()},
        {"no sound status", c.roviroSoundStatus->empty()},
        {"no recent signals", c.recentSignals->empty()},
        {"no microphone warning", !*c.lidMicWarning},
        {"pop's default blocked captures chosen",
         c.popBlockedCaptures->categories() ==
             RoviroSoundSettings::defaults(RoviroSound::pop).blockedCaptureCategories(RoviroSound::pop)},
        {"diagnostics hold the live settings", c.roviroDiagnosticsSettings->settings() == *c.nativeRoviroSettings},
        {"clip folder", c.recordingsURL().filename() == "Roviro Clips"},
        {"catalogue followed", events.catalogObservers.size() == 1},
        {"slot recovery followed", events.recoveryObservers.size() == 1},
        {"scoreboards followed", events.scoreboardObservers.size() == 1},
        {"speech feed hook set", static_cast<bool>(events.feedHook)},
        {"gate not subscribed", !*c.roviroGateSubscribed},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.ok) << row.what;
    // Construction stores only the switch migration and the marker; it counts no publication.
    for (const auto& [label, count] : counters.counts) EXPECT_EQ(count.load(), 0u) << label;
}

TEST_F(ControllerTest, BadStoredValuesFallBackSilently) {
    ASSERT_TRUE(defaults.set("speechGate", "loud"));
    ASSERT_TRUE(defaults.set("audioBufferFrames", 300));
    ASSERT_TRUE(defaults.set("soundBlockersEnabled", "yes"));       // wrong type
    ASSERT_TRUE(defaults.set("detectorSettings", UserDefaults::Value::Data{'{', 'x'}));  // undecodable
    ASSERT_TRUE(defaults.set("shadowModel", "nonsense"));
    ASSERT_TRUE(standard.set("falsePositiveBadgeSeconds", std::nan("")));
    ASSERT_TRUE(standard.set("popCardStillSeconds", "3"));
    ASSERT_TRUE(standard.set("popCards", "sometimes"));
    ASSERT_TRUE(standard.set("labelPopDetections", false));
    ASSERT_TRUE(defaults.set("visualizationSettings", UserDefaults::Value::Data{'[', ']'}));  // wrong shape
    ASSERT_TRUE(defaults.set("hissScrollSettings", "down"));                                 // not data
    const std::string runaway = R"({"tripCount": 300, "windowDuration": 0.01})";
    ASSERT_TRUE(defaults.set("popRunawaySettings", UserDefaults::Value::Data(runaway.begin(), runaway.end())));
    ASSERT_TRUE(defaults.set("micSiblingChoices", UserDefaults::Dictionary{{"usb", true}, {"bt", "no"}}));
    ASSERT_TRUE(defaults.set("micSiblingsEnabled", 0));
    ASSERT_TRUE(defaults.set("actionCursorStyles", UserDefaults::Dictionary{{"roviro.pop.none", "spark"},
                                                                            {"roviro.cluck.none", "sparkle"},
                                                                            {"roviro.gulp.none", 3}}));
    defaultDevice.reset();
    BurlixController& c = build();
    EXPECT_EQ(*c.visualizationSettings, PopVisualizationSettings{});
    EXPECT_EQ(*c.hissScrollSettings, HissScrollSettings{});
    EXPECT_EQ(*c.runawaySettings, (PopRunawaySettings{30, 1})) << "huge and tiny values are clamped";
    EXPECT_EQ(*c.micSiblingSettings, MicSiblingSettings{}) << "one value of another kind spoils the choices";
    EXPECT_EQ(*c.cursorCueStyles, (std::map<std::string, CursorCueStyle>{{"roviro.pop.none", CursorCueStyle::spark}}));
    EXPECT_EQ(*c.speechGate, SpeechGate::both);
    EXPECT_EQ(*c.audioBufferSize, AudioBufferSize::frames1024);
    EXPECT_TRUE(*c.soundBlockersEnabled);
    EXPECT_EQ(*c.settings, PopDetectorSettings{});
    EXPECT_FALSE(*c.shadowModelKey);
    EXPECT_EQ(*c.falsePositiveBadgeSeconds, 4);
    EXPECT_EQ(*c.popCardStillSeconds, 3);
    EXPECT_EQ(*c.popCards, BurlixController::PopCards::off) << "unknown text falls back to the legacy false";
    EXPECT_EQ(*c.defaultInputName, "none");
}

TEST_F(ControllerTest, PopCardsComeFromTheRawValueOrTheLegacySwitch) {
    struct Case {
        std::optional<std::string> cards;
        std::optional<bool> legacy;
        BurlixController::PopCards expected;
    };
    const Case cases[] = {
        {"always", false, BurlixController::PopCards::always},
        {std::nullopt, false, BurlixController::PopCards::off},
        {std::nullopt, true, BurlixController::PopCards::whenStill},
        {"sometimes", std::nullopt, BurlixController::PopCards::whenStill},
        {"Off", std::nullopt, BurlixController::PopCards::whenStill},
    };
    for (const Case& row : cases) {
        UserDefaults store;
        if (row.cards) {
            ASSERT_TRUE(store.set("popCards", *row.cards));
        }
        if (row.legacy) {
            ASSERT_TRUE(store.set("labelPopDetections", *row.legacy));
        }
        auto c = collaborators();
        c.standardDefaults = &store;
        auto built = BurlixController::make(c);
        EXPECT_EQ(*built->popCards, row.expected) << row.cards.value_or("(none)");
    }
}

// The default input's name at start is shown only as the capture-name admission allows, as it
// is after every later change of the default.
TEST_F(ControllerTest, TheDefaultInputsNameAtStartIsShownOnlyWhenAdmitted) {
    const struct {
        std::optional<std::string> device;
        const char* shown;
    } cases[] = {
        {"Yeti (Left, Mono)", "Yeti (Left, Mono)"},
        {"Shure MV7 deadbeef", "Microphone"},  // a serial number could name the user's device
        {"", "Microphone"},
        {std::nullopt, "none"},
    };
    for (const auto& row : cases) {
        defaultDevice = row.device;
        auto built = BurlixController::make(collaborators());
        EXPECT_EQ(*built->defaultInputName, row.shown) << row.device.value_or("(no device)");
    }
}

using ControllerDeathTest = ControllerTest;

// The abort names the required collaborators that are missing, and none of the detection
// services the fixture leaves unset.
TEST_F(ControllerDeathTest, BuildingWithoutRequiredCollaboratorsNamesOnlyThose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto c = collaborators();
    c.uptime = nullptr;
    c.events = nullptr;
    c.recordingsFolder.clear();
    EXPECT_DEATH((void)BurlixController::make(c), "built without uptime, events, recordingsFolder\n");
}

TEST_F(ControllerTest, StoredScrollWithoutTheHissRecogniserIsSwitchedOffAndStored) {
    ASSERT_TRUE(defaults.set("hissScrollEnabled", true));
    BurlixController& c = build();
    EXPECT_FALSE(*c.isHissScrollEnabled);
    EXPECT_EQ(defaults.boolean("hissScrollEnabled"), false);
}

TEST_F(ControllerTest, LegacyRoviroSwitchesMigrate) {
    ASSERT_TRUE(defaults.set("nativeRoviroRecognizerEnabled", false));
    BurlixController& c = build();
    EXPECT_FALSE(*c.isRoviroEnabled);
    EXPECT_EQ(*c.nativeRoviroStatus, "Native Roviro disabled");
    EXPECT_EQ(defaults.boolean("roviroEnabled"), false);
    EXPECT_FALSE(defaults.object("nativeRoviroRecognizerEnabled"));
    EXPECT_FALSE(defaults.object("roviroClicksEnabled"));
}

TEST_F(ControllerTest, ParsableShadowKeyIsStoredInItsNormalForm) {
    ASSERT_TRUE(defaults.set("shadowModel", "builtin:expanded"));
    BurlixController& c = build();
    EXPECT_EQ(*c.shadowModelKey, "builtin:expanded");
}

TEST_F(ControllerTest, LegacyHissFloorMovesOnceToTheDefault) {
    HissDetectorSettings old;
    old.quietPowerDBFS = -42;
    const std::string text = json::compact(old.toJSON()).value();
    ASSERT_TRUE(defaults.set("hissDetectorSettings", UserDefaults::Value::Data(text.begin(), text.end())));
    BurlixController& first = build();
    EXPECT_EQ(first.hissSettings->quietPowerDBFS, -52);
    EXPECT_EQ(storedJSON("hissDetectorSettings")["quietPowerDBFS"], -52);

    // The marker keeps a floor the user chooses later.
    ASSERT_TRUE(defaults.set("hissDetectorSettings", UserDefaults::Value::Data(text.begin(), text.end())));
    controller.reset();
    BurlixController& second = build();
    EXPECT_EQ(second.hissSettings->quietPowerDBFS, -42);
}

// --- assignments: effect and counter ---

TEST_F(ControllerTest, AssignmentsStoreHandOnAndCount) {
    BurlixController& c = build();
    struct Case {
        std::string label;
        std::function<void()> assign;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"speechGate", [&] { c.speechGate.set(SpeechGate::silero); },
         [&] { EXPECT_EQ(defaults.string("speechGate"), "silero"); }},
        {"soundBlockersEnabled", [&] { c.soundBlockersEnabled.set(false); },
         [&] { EXPECT_EQ(defaults.boolean("soundBlockersEnabled"), false); }},
        {"popCards", [&] { c.popCards.set(BurlixController::PopCards::always); },
         [&] { EXPECT_EQ(defaults.string("popCards"), "always"); }},
        {"popCardStillSeconds", [&] { c.popCardStillSeconds.set(1.5); },
         [&] { EXPECT_EQ(defaults.number("popCardStillSeconds"), 1.5); }},
        {"settings", [&] { auto s = *c.settings; s.sensitivity = 7; c.settings.set(s); },
         [&] {
             EXPECT_TRUE(log.contains("template.update"));
             EXPECT_EQ(storedJSON("detectorSettings")["sensitivity"], 7);
         }},
        {"roviroGuardSettings", [&] { c.roviroGuardSettings.set({.typing = false}); },
         [&] {
             EXPECT_EQ(guard.received.back(), (RoviroGuardSettings{.typing = false}));
             EXPECT_EQ(storedJSON("roviroGuardSettings")["typing"], false);
         }},
        {"inputDeviceUID", [&] { c.inputDeviceUID.set("usb-mic"); },
         [&] { EXPECT_EQ(defaults.string("inputDeviceUID"), "usb-mic"); }},
        {"showsSpeechLight", [&] { c.showsSpeechLight.set(true); },
         [&] { EXPECT_EQ(defaults.boolean("speechLightEnabled"), true); }},
        {"roviroGateEnabled", [&] { c.roviroGateEnabled.set(false); },
         [&] { EXPECT_EQ(defaults.boolean("roviroGateEnabled"), false); }},
        {"partnerLookbackLive", [&] { c.partnerLookbackLive.set(true); },
         [&] { EXPECT_EQ(defaults.boolean("partnerLookbackLive"), true); }},
        {"nativeRoviroSettings", [&] { auto s = *c.nativeRoviroSettings; s.popCooldownSeconds = 0.25; c.nativeRoviroSettings.set(s); },
         [&] {
             EXPECT_EQ(nativeWorker.updates, 1);
             EXPECT_TRUE(log.contains("bridge.updateSequenceSettings 0.250000"));
             EXPECT_EQ(storedJSON("nativeRoviroRecognizerSettings")["popCooldownSeconds"], 0.25);
             EXPECT_EQ(c.roviroDiagnosticsSettings->settings().popCooldownSeconds, 0.25);
         }},
        {"hissSettings", [&] { auto s = *c.hissSettings; s.sensitivity = 3; c.hissSettings.set(s); },
         [&] {
             EXPECT_TRUE(log.contains("template.updateHiss"));
             EXPECT_EQ(storedJSON("hissDetectorSettings")["sensitivity"], 3);
         }},
        {"status", [&] { c.status.set("x"); }, [] {}},
        {"visualizationSettings", [&] { c.visualizationSettings.set({.size = 1.5, .duration = 2, .intensity = 0.5}); },
         [&] { EXPECT_EQ(storedJSON("visualizationSettings"), (json::Value{{"size", 1.5}, {"duration", 2.0}, {"intensity", 0.5}})); }},
        {"runawaySettings", [&] { c.runawaySettings.set({.tripCount = 40, .windowDuration = 0.5}); },
         [&] {
             EXPECT_EQ(storedJSON("popRunawaySettings"), (json::Value{{"tripCount", 30}, {"windowDuration", 1.0}}))
                 << "the stored copy is clamped";
             EXPECT_TRUE(log.contains("bridge.updateRunawaySettings 40")) << "the bridge clamps its own";
         }},
        {"hissScrollSettings", [&] { c.hissScrollSettings.set({HissScrollDirection::up, 400}); },
         [&] {
             EXPECT_EQ(storedJSON("hissScrollSettings")["direction"], "up");
             EXPECT_EQ(liveEmitter.resets, 1);
         }},
        {"micSiblingSettings", [&] { c.micSiblingSettings.set({false, {{"usb-1", true}}}); },
         [&] {
             EXPECT_EQ(defaults.boolean("micSiblingsEnabled"), false);
             EXPECT_EQ(defaults.dictionary("micSiblingChoices"), (UserDefaults::Dictionary{{"usb-1", true}}));
         }},
        {"roviroSoundSettings",
         [&] {
             RoviroSoundSettings pop = RoviroSoundSettings::defaults(RoviroSound::pop);
             pop.blockedCaptures = BlockedCaptureCategorySet{BlockedCaptureCategory::typing};
             c.roviroSoundSettings.set({{RoviroSound::pop, pop}});
         },
         [&] { EXPECT_EQ(c.popBlockedCaptures->categories(), BlockedCaptureCategorySet{BlockedCaptureCategory::typing}); }},
        {"roviroSoundStatus", [&] { c.roviroSoundStatus.set({{RoviroSound::cluck, {"Sent", {}}}}); }, [] {}},
        {"cursorCueStyles", [&] { c.cursorCueStyles.set({{"roviro.pop.none", CursorCueStyle::orbit}}); }, [] {}},
        {"recentSignals", [&] { c.recentSignals.set({{-20, 0.3f}}); }, [] {}},
        {"lidMicWarning", [&] { c.lidMicWarning.set(LidMicWarning::Warning{"Lid closed", {}, {}, {}}); }, [] {}},
    };
    for (const Case& row : cases) {
        const std::string label = "BurlixController." + row.label;
        const std::uint64_t before = counters.count(label);
        row.assign();
        EXPECT_EQ(counters.count(label), before + 1) << label;
        row.check();
    }
}

TEST_F(ControllerTest, EqualValuesCountButEffectsThatCompareStoreNothing) {
    BurlixController& c = build();
    struct Case {
        std::string label;
        std::string key;
        std::function<void()> assignSame;
    };
    const std::vector<Case> cases = {
        {"roviroGuardSettings", "roviroGuardSettings", [&] { c.roviroGuardSettings.set(*c.roviroGuardSettings); }},
        {"inputDeviceUID", "inputDeviceUID", [&] { c.inputDeviceUID.set(*c.inputDeviceUID); }},
        {"showsSpeechLight", "speechLightEnabled", [&] { c.showsSpeechLight.set(*c.showsSpeechLight); }},
        {"roviroGateEnabled", "roviroGateEnabled", [&] { c.roviroGateEnabled.set(*c.roviroGateEnabled); }},
        {"roviroGateFollowsSpeechLabel", "roviroGateFollowsSpeechLabel",
         [&] { c.roviroGateFollowsSpeechLabel.set(*c.roviroGateFollowsSpeechLabel); }},
        {"roviroGateSettings", "roviroGateSettings", [&] { c.roviroGateSettings.set(*c.roviroGateSettings); }},
        {"partnerLookbackLive", "partnerLookbackLive", [&] { c.partnerLookbackLive.set(*c.partnerLookbackLive); }},
        {"partnerLookbackSettings", "partnerLookbackSettings",
         [&] { c.partnerLookbackSettings.set(*c.partnerLookbackSettings); }},
        {"silentShadowKeys", "silentShadowModels", [&] { c.silentShadowKeys.set(*c.silentShadowKeys); }},
        {"shadowModelKey", "shadowModel", [&] { c.shadowModelKey.set(*c.shadowModelKey); }},
        {"micSiblingSettings", "micSiblingsEnabled", [&] { c.micSiblingSettings.set(*c.micSiblingSettings); }},
    };
    const std::size_t guardCalls = guard.received.size();
    for (const Case& row : cases) {
        const std::string label = "BurlixController." + row.label;
        row.assignSame();
        EXPECT_EQ(counters.count(label), 1u) << label;
        EXPECT_FALSE(defaults.object(row.key)) << row.key << " stored for an unchanged value";
    }
    EXPECT_EQ(guard.received.size(), guardCalls);
    // Effects without a comparison repeat on an equal value.
    c.speechGate.set(*c.speechGate);
    EXPECT_EQ(defaults.string("speechGate"), "both");
}

TEST_F(ControllerTest, HissExtendIsTheOnePropertyWithoutACounter) {
    BurlixController& c = build();
    c.isHissExtendEnabled.set(false);
    EXPECT_EQ(c.isHissExtendEnabled.label(), "");
    for (const auto& [label, count] : counters.counts) EXPECT_NE(label, "BurlixController.isHissExtendEnabled");
    c.guardStatus().text.set("Guards ready");
    EXPECT_EQ(counters.count("RoviroGuardStatus.text"), 1u);
}

TEST_F(ControllerTest, BadgeSecondsSwitchTheCatchUpStack) {
    BurlixController& c = build();
    log.lines.clear();
    c.falsePositiveBadgeSeconds.set(5);
    EXPECT_EQ(defaults.number("falsePositiveBadgeSeconds"), 5);
    EXPECT_TRUE(log.lines.empty()) << "still on: neither presents nor hides";
    c.falsePositiveBadgeSeconds.set(0);
    EXPECT_EQ(log.lines, std::vector<std::string>{"stack.hidePanel"});
    c.falsePositiveBadgeSeconds.set(2);
    EXPECT_EQ(log.lines.back(), "stack.presentIfNeeded");
    c.falsePositiveBadgeSeconds.set(std::nan(""));
    EXPECT_FALSE(stack.shown) << "a NaN time switches the stack off";
}

TEST_F(ControllerTest, OutOfRangeSettingsEndSanitisedEverywhere) {
    BurlixController& c = build();
    PartnerLookbackSettings wild = *c.partnerLookbackSettings;
    wild.minSeparationMs = -5;
    c.partnerLookbackSettings.set(wild);
    const PartnerLookbackSettings sane = wild.sanitized();
    EXPECT_EQ(*c.partnerLookbackSettings, sane);
    ASSERT_FALSE(nativeWorker.partnerLookbacks.empty());
    EXPECT_EQ(nativeWorker.partnerLookbacks.back(), sane);
    EXPECT_EQ(PartnerLookbackSettings::fromJSON(storedJSON("partnerLookbackSettings")).value(), sane);
}

TEST_F(ControllerTest, ShadowKeysAreNormalisedAndNoneRemovesTheKey) {
    BurlixController& c = build();
    c.shadowModelKey.set("builtin:guttural");
    EXPECT_EQ(defaults.string("shadowModel"), "builtin:guttural");
    c.shadowModelKey.set(std::nullopt);
    EXPECT_FALSE(defaults.object("shadowModel"));
    c.inputDeviceUID.set("usb");
    c.inputDeviceUID.set(std::nullopt);
    EXPECT_FALSE(defaults.object("inputDeviceUID"));
}

TEST_F(ControllerTest, SpeechFramesPowerIsSentOnlyOnChange) {
    BurlixController& c = build();
    ASSERT_EQ(nativeWorker.speechFramesPowers, (std::vector<std::optional<float>>{std::nullopt}))
        << "construction sends once";
    c.syncSpeechFramesPower();
    c.popCards.set(BurlixController::PopCards::always);  // an unrelated defaults change
    main->runUntilIdle();
    EXPECT_EQ(nativeWorker.speechFramesPowers.size(), 1u);

    // The double-speech veto switched on elsewhere: the speech sound's power is sent.
    ASSERT_TRUE(defaults.set("horseDoubleSpeechVeto", true));
    main->runUntilIdle();
    ASSERT_EQ(nativeWorker.speechFramesPowers.size(), 2u);
    EXPECT_EQ(nativeWorker.speechFramesPowers.back(), RoviroSoundSettings::defaults(RoviroSound::speech).power);

    // Korvath on with a veto threshold overrides it with 0.
    c.isEnabled.set(true);
    EXPECT_EQ(nativeWorker.speechFramesPowers.back(), 0.0f);
    auto s = *c.settings;
    s.roviroVetoThreshold = 0;
    c.settings.set(s);
    EXPECT_EQ(nativeWorker.speechFramesPowers.back(), RoviroSoundSettings::defaults(RoviroSound::speech).power);
}

TEST_F(ControllerTest, DefaultsChangeAfterTheControllerIsGoneTouchesNothing) {
    build();
    const std::size_t sent = nativeWorker.speechFramesPowers.size();
    ASSERT_TRUE(defaults.set("horseDoubleSpeechVeto", true));
    controller.reset();
    main->runUntilIdle();
    ASSERT_TRUE(defaults.set("horseDoubleSpeechVeto", false));
    main->runUntilIdle();
    EXPECT_EQ(nativeWorker.speechFramesPowers.size(), sent);
}

// --- status line ---

TEST_F(ControllerTest, StatusTextFollowsTheFirstMatchingRow) {
    struct Case {
        bool listening, stopped, korvath, roviro, modelListening, trusted;
        std::string expected;
    };
    const Case cases[] = {
        {false, false, true, true, true, true, "Starting native pop recognition"},
        {true, true, true, true, true, true, "Roviro pops paused — Korvath pop recognition remains active"},
        {true, true, false, true, true, true, "Roviro pops paused — resume Roviro pops or enable Korvath for clicks"},
        {true, false, true, true, true, false, std::string(ControllerPermissions::cannotClick)},
        {true, false, true, true, false, false, "Recording all pops — first recognizer clicks"},
        {true, false, true, false, false, true, "Recording all pops — Korvath-only clicks"},
        {true, false, false, true, true, true, "Recording all pops — native Roviro clicks"},
        {true, false, false, true, false, true, "Native pop clicks off — external events only"},
        {true, false, false, false, false, true, "Native pop clicks off — external events only"},
    };
    BurlixController& c = build();
    for (const Case& row : cases) {
        c.status.set("Starting native pop recognition");
        c.isListening.set(row.listening);
        c.isPopRunawayStopped.set(row.stopped);
        c.isEnabled.set(row.korvath);
        c.isRoviroEnabled.set(row.roviro);
        c.isNativeRoviroListening = row.modelListening;
        permissions.trusted = row.trusted;
        c.updateStatus();
        EXPECT_EQ(*c.status, row.expected) << row.expected;
    }
}

TEST_F(ControllerTest, CaptureStartFollowsTheMicrophonePermission) {
    BurlixController& c = build();
    permissions.microphoneStatus = ControllerPermissions::Microphone::denied;
    c.startAudioCapture();
    EXPECT_EQ(*c.status, "Starting native pop recognition") << "nothing before the controller has started";

    c.hasStarted = true;
    permissions.microphoneStatus = ControllerPermissions::Microphone::notDetermined;
    c.startAudioCapture();
    EXPECT_EQ(*c.status, "Waiting for microphone permission…");
    ASSERT_EQ(permissions.pendingRequests.size(), 1u);

    // A refusal that arrives after the controller has gone does nothing.
    auto answer = permissions.pendingRequests.front();
    controller.reset();
    answer(false);
    main->runUntilIdle();  // under AddressSanitizer, a touch of the freed controller fails here
    EXPECT_EQ(main->pendingCount(), 0u);
}

// --- runaway stop ---

TEST_F(ControllerTest, RunawayStopLatchesOnceAndRearmLeavesPopsOff) {
    BurlixController& c = build();
    c.isListening.set(true);
    ASSERT_TRUE(bridge.handler);
    Log::Capture console;
    bridge.handler(PopEventSource::talon, 12.0);
    EXPECT_TRUE(policy->stopped) << "the emergency stop holds on the tripping thread at once";
    EXPECT_FALSE(*c.isPopRunawayStopped) << "the rest waits for the main actor";
    bridge.handler(PopEventSource::talon, 12.1);
    main->runUntilIdle();

    EXPECT_TRUE(*c.isPopRunawayStopped);
    EXPECT_FALSE(*c.isRoviroEnabled);
    EXPECT_EQ(c.roviroEnabledBeforeRunaway, true);
    EXPECT_FALSE(policy->roviro);
    EXPECT_EQ(defaults.boolean("roviroEnabled"), true) << "the stored switch is the user's";
    EXPECT_EQ(alert.shown, std::vector<std::string>{
                               "Burlix paused Roviro pops after too many pops (talon). Other recognizers remain available."});
    EXPECT_EQ(*c.status, "Roviro pops paused — resume Roviro pops or enable Korvath for clicks");
    EXPECT_EQ(c.roviroPopStatus(), "Roviro pops paused by pop safety");
    // Said on the console once, not only to whatever alert there is.
    std::vector<std::string> consoleLines;
    for (const auto& entry : console.entries())
        if (entry.kind == Log::Entry::Kind::standardError) consoleLines.push_back(entry.text);
    EXPECT_EQ(consoleLines, std::vector<std::string>{"[Burlix] Roviro pops paused after too many pops (talon); they "
                                                     "stay paused until Roviro pops are resumed"});

    c.completePopRunawayRearm();
    EXPECT_FALSE(*c.isPopRunawayStopped);
    EXPECT_FALSE(policy->stopped);
    EXPECT_FALSE(c.roviroEnabledBeforeRunaway);
    EXPECT_FALSE(*c.isRoviroEnabled);
    EXPECT_TRUE(log.contains("bridge.resetRunawayProtection"));
}

TEST_F(ControllerTest, RunawayTripAfterTheControllerIsGoneTouchesNothing) {
    build();
    auto handler = bridge.handler;
    controller.reset();
    handler(PopEventSource::roviro, 1.0);
    main->runUntilIdle();
    EXPECT_TRUE(alert.shown.empty());
    // A new controller replaces the handler and works.
    BurlixController& again = build();
    bridge.handler(PopEventSource::native, 2.0);
    main->runUntilIdle();
    EXPECT_TRUE(*again.isPopRunawayStopped);
    EXPECT_EQ(alert.shown.size(), 1u);
}

TEST_F(ControllerTest, SwitchingRoviroOnWhileStoppedRearms) {
    BurlixController& c = build();
    bridge.handler(PopEventSource::roviro, 1.0);
    main->runUntilIdle();
    c.setRoviroEnabled(true);
    EXPECT_FALSE(*c.isPopRunawayStopped);
    EXPECT_TRUE(*c.isRoviroEnabled);
    EXPECT_TRUE(policy->roviro);
    EXPECT_FALSE(policy->stopped);
}

TEST_F(ControllerTest, HissScrollFailureSwitchesScrollingOffAndSaysWhy) {
    ASSERT_TRUE(defaults.set("korvathHissRecognizerEnabled", true));
    ASSERT_TRUE(defaults.set("hissScrollEnabled", true));
    BurlixController& c = build();
    ASSERT_TRUE(*c.isHissScrollEnabled);
    ASSERT_TRUE(previewEmitter.failure);
    previewEmitter.failure();
    main->runUntilIdle();
    EXPECT_FALSE(*c.isHissScrollEnabled);
    EXPECT_EQ(defaults.boolean("hissScrollEnabled"), false);
    EXPECT_EQ(liveEmitter.resets, 1);
    EXPECT_EQ(*c.status, std::string(ControllerPermissions::cannotScroll));
}

TEST_F(ControllerTest, ScrollPreviewRunsAQuarterSecondFromTheLastPress) {
    BurlixController& c = build();
    using Update = FakeEmitter::Update;
    const HissScrollSettings first;
    const HissScrollSettings second{HissScrollDirection::up, 500};
    c.previewHissScroll();
    EXPECT_EQ(previewEmitter.updates, (std::vector<Update>{{true, 0.35f, true, first}}));
    main->advance(0.2);
    c.hissScrollSettings.set(second);
    c.previewHissScroll();
    main->advance(0.2);
    EXPECT_EQ(previewEmitter.updates.size(), 2u) << "the second press cancelled the first stop";
    main->advance(0.05);
    EXPECT_EQ(previewEmitter.updates,
              (std::vector<Update>{{true, 0.35f, true, first}, {true, 0.35f, true, second}, {false, 0, true, second}}));
    EXPECT_FALSE(c.hissScrollPreviewTask);
    EXPECT_TRUE(liveEmitter.updates.empty()) << "the preview has an emitter of its own";
}

TEST_F(ControllerTest, ScrollPreviewWithoutTrustOnlyAsksForIt) {
    BurlixController& c = build();
    permissions.trusted = false;
    c.previewHissScroll();
    main->advance(1);
    EXPECT_EQ(permissions.prompts, 1);
    EXPECT_EQ(*c.status, std::string(ControllerPermissions::cannotScroll));
    EXPECT_TRUE(previewEmitter.updates.empty());
}

TEST_F(ControllerTest, APreviewStopAfterTheControllerWentChangesNothing) {
    BurlixController& c = build();
    c.previewHissScroll();
    controller.reset();
    main->advance(1);
    EXPECT_EQ(previewEmitter.updates.size(), 1u) << "a stop after the controller went changes nothing";
}

TEST_F(ControllerTest, ClickPromptOnlyWhenNeeded) {
    BurlixController& c = build();
    c.hasStarted = true;
    c.isNativeRoviroListening = true;
    c.promptForNativeRoviroClickPermissionIfNeeded();
    EXPECT_EQ(permissions.prompts, 0);
    EXPECT_EQ(*c.status, "Starting native pop recognition");
    permissions.trusted = false;
    c.promptForNativeRoviroClickPermissionIfNeeded();
    EXPECT_EQ(permissions.prompts, 1);
    // The cause here is the display, not a permission: the line says so and what to do.
    EXPECT_EQ(*c.status, "Can't click: no X display with XTest \u2014 start Burlix in an X11 session");
    EXPECT_EQ(c.roviroPopStatus(), "Roviro clicks need an X display with XTest \u2014 start Burlix in an X11 session");
}

TEST_F(ControllerTest, SequenceResetRestartsTheHissSequenceAsOfNow) {
    BurlixController& c = build();
    clock->advance(42);
    c.resetSoundSequences();
    EXPECT_EQ(c.korvathHissSequence().lastStart, clock->uptime());
    EXPECT_FALSE(c.korvathHissSequence().isActive);
    EXPECT_TRUE(log.contains("bridge.resetSequence"));
}

// --- switches ---

TEST_F(ControllerTest, KorvathSwitchNeedsTrust) {
    BurlixController& c = build();
    permissions.trusted = false;
    c.setEnabled(true);
    c.setEnabled(true);
    EXPECT_FALSE(*c.isEnabled);
    EXPECT_FALSE(defaults.object("korvathRecognizerEnabled"));
    EXPECT_EQ(*c.status, std::string(ControllerPermissions::cannotClick));
    EXPECT_EQ(permissions.prompts, 2) << "each attempt prompts again";

    permissions.trusted = true;
    c.setEnabled(true);
    EXPECT_TRUE(*c.isEnabled);
    EXPECT_EQ(defaults.boolean("korvathRecognizerEnabled"), true);
    EXPECT_TRUE(policy->native);
    EXPECT_TRUE(log.contains("template.native on"));
}

TEST_F(ControllerTest, UnchangedSwitchesDoNothingAtAll) {
    BurlixController& c = build();
    const auto before = log.lines;
    c.setEnabled(false);
    c.setRoviroEnabled(true);
    c.setHissEnabled(false);
    c.setHissScrollEnabled(false);
    c.setHissExtendEnabled(true);
    c.setAudioBufferSize(AudioBufferSize::frames1024);
    EXPECT_EQ(log.lines, before);
    for (const char* key : {"korvathRecognizerEnabled", "korvathHissRecognizerEnabled", "hissScrollEnabled",
                            "hissExtendsQuennivar", "audioBufferFrames"}) {
        EXPECT_FALSE(defaults.object(key)) << key;
    }
}

TEST_F(ControllerTest, HissSwitchesPullEachOtherAlong) {
    BurlixController& c = build();
    c.setHissScrollEnabled(true);
    EXPECT_TRUE(*c.isHissEnabled) << "scrolling switches the hiss recogniser on first";
    EXPECT_TRUE(*c.isHissScrollEnabled);
    EXPECT_TRUE(light.enabled);
    c.setHissEnabled(false);
    EXPECT_FALSE(*c.isHissScrollEnabled);
    EXPECT_EQ(defaults.boolean("hissScrollEnabled"), false);
    EXPECT_FALSE(light.enabled);
    EXPECT_GE(light.hides, 1);

    c.setHissExtendEnabled(false);
    c.setHissExtendEnabled(true);
    EXPECT_TRUE(*c.isHissEnabled) << "extending switches the hiss recogniser on";
    EXPECT_TRUE(light.enabled);
    EXPECT_EQ(defaults.boolean("hissExtendsQuennivar"), true);

    permissions.trusted = false;
    c.setHissScrollEnabled(true);
    EXPECT_FALSE(*c.isHissScrollEnabled);
    EXPECT_EQ(*c.status, std::string(ControllerPermissions::cannotScroll));
}

TEST_F(ControllerTest, BufferSizeIsStoredAndRestartsOnlyARunningCapture) {
    BurlixController& c = build();
    c.recognizerTimingSummary.set(RecognizerTimingSummary{}.adding({1.0, 1.01}));
    c.setAudioBufferSize(AudioBufferSize::frames512);
    EXPECT_EQ(defaults.integer("audioBufferFrames"), 512);
    EXPECT_EQ(*c.recognizerTimingSummary, RecognizerTimingSummary{});
    EXPECT_EQ(*c.status, "Starting native pop recognition");
    c.isCapturing = true;
    c.setAudioBufferSize(AudioBufferSize::frames256);
    EXPECT_EQ(*c.status, "Restarting microphone…");
}

TEST_F(ControllerTest, CallbackTextNeedsBothFiguresAndAPositiveRate) {
    BurlixController& c = build();
    struct Case {
        std::optional<std::int64_t> frames;
        std::optional<double> rate;
        std::string expected;
    };
    const Case cases[] = {
        {512, 48'000, "512 / 10.7 ms"},
        {256, 44'100, "256 / 5.8 ms"},
        {512, 0, "Actual —"},
        {512, std::nullopt, "Actual —"},
        {std::nullopt, 48'000, "Actual —"},
        {512, std::nan(""), "Actual —"},
    };
    for (const Case& row : cases) {
        c.actualAudioCallbackFrames.set(row.frames);
        c.audioInputSampleRate.set(row.rate);
        EXPECT_EQ(c.actualAudioCallbackText(), row.expected);
    }
}

TEST_F(ControllerTest, PopStatusRows) {
    BurlixController& c = build();
    c.setRoviroEnabled(false);
    EXPECT_EQ(c.roviroPopStatus(), "Roviro pops disabled");
    c.roviroSoundPausedForTuning.set(RoviroSound::pop);
    EXPECT_EQ(c.roviroPopStatus(), "Testing Roviro pops · clicks off");
    c.isNativeRoviroUnavailable = true;
    c.nativeRoviroStatus.set("Model unavailable");
    EXPECT_EQ(c.roviroPopStatus(), "Model unavailable");
    c.setRoviroEnabled(true);
    EXPECT_FALSE(policy->roviro) << "an unavailable model keeps its pops from acting";
}

// --- construction's observers and hooks ---

TEST_F(ControllerTest, ObserversAreInstalledOnceAndLeaveWithTheController) {
    BurlixController& c = build();
    c.observeModelCatalog();  // a resumed quit asks again: nothing more is installed
    EXPECT_EQ(events.catalogObservers.size(), 1u);
    EXPECT_EQ(events.recoveryObservers.size(), 1u);

    // Subscribing started nothing; each later change of the catalogue starts one main-actor task.
    EXPECT_EQ(main->pendingCount(), 0u);
    (*events.catalogObservers.front())();
    EXPECT_EQ(main->pendingCount(), 1u);
    main->runUntilIdle();

    // News that arrives for a controller that is gone touches nothing.
    auto catalogChanged = events.catalogObservers.front();
    auto recovered = events.recoveryObservers.front();
    auto scoreboards = events.scoreboardObservers.front();
    controller.reset();
    EXPECT_TRUE(events.catalogObservers.empty());
    EXPECT_TRUE(events.recoveryObservers.empty());
    EXPECT_TRUE(events.scoreboardObservers.empty());
    (*catalogChanged)();
    (*recovered)(events.trained);
    (*scoreboards)();
    main->runUntilIdle();  // under AddressSanitizer, a touch of the freed controller fails here
}

TEST_F(ControllerTest, SpeechFeedSubscribersReachTheGateAndTheNewestControllerHoldsTheHook) {
    events.feedSubscribed = true;
    BurlixController& first = build();
    EXPECT_TRUE(*first.roviroGateSubscribed) << "a subscriber already connected counts at once";
    events.feedHook(false);
    EXPECT_FALSE(*first.roviroGateSubscribed);

    auto firstHook = events.feedHook;
    controller.reset();
    firstHook(true);  // the old controller's hook is harmless once it is gone
    events.feedSubscribed = false;
    BurlixController& second = build();
    events.feedHook(true);
    EXPECT_TRUE(*second.roviroGateSubscribed);
}

// --- hiss view and the clip folder ---

TEST_F(ControllerTest, HissViewPublishesItsHistoryOnlyWhenItOpensWithSomethingToShow) {
    struct Case {
        bool wasVisible, visible, visualization, latestFrame;
        bool publishes;
    };
    const Case cases[] = {
        {false, true, true, true, true},
        {false, true, false, true, false},
        {false, true, true, false, false},
        {true, false, true, true, false},
        {true, true, true, true, false},  // unchanged: nothing at all
    };
    for (const Case& row : cases) {
        controller.reset();
        BurlixController& c = build();
        c.setHissVisualizationEnabled(row.visualization);
        c.hissTelemetry.setViewVisible(row.wasVisible);
        if (row.latestFrame) c.hissTelemetry.ingest(HissDetectorFrame{});
        const std::uint64_t before = counters.count("HissTelemetryModel.snapshot");
        c.setHissViewVisible(row.visible);
        EXPECT_EQ(c.hissTelemetry.isViewVisible(), row.visible);
        EXPECT_EQ(counters.count("HissTelemetryModel.snapshot") - before, row.publishes ? 1u : 0u)
            << row.wasVisible << row.visible << row.visualization << row.latestFrame;
        if (row.publishes) {
            EXPECT_EQ(c.hissTelemetry.snapshot->recentFrames.size(), 1u) << "with its history";
        }
    }
}

TEST_F(ControllerTest, SwitchingHissOffEmptiesTheTelemetryAndTheVisualisationSwitchIsStored) {
    BurlixController& c = build();
    c.setHissEnabled(true);
    HissDetectorFrame started;
    started.frameIndex = 4;
    started.transition = HissTransition::started;
    c.hissTelemetry.ingest(started);
    ASSERT_TRUE(c.hissTelemetry.snapshot->lastFrame.has_value());
    c.setHissEnabled(false);
    EXPECT_FALSE(c.hissTelemetry.snapshot->lastFrame.has_value());
    EXPECT_TRUE(c.hissTelemetry.snapshot->recentFrames.empty()) << "published without history";
    EXPECT_EQ(c.hissTelemetry.snapshot->hissCount, 1) << "the count survives";
    c.setHissVisualizationEnabled(false);
    EXPECT_EQ(defaults.boolean("hissVisualizationEnabled"), false);
    EXPECT_FALSE(*c.hissTelemetry.isVisualizationEnabled);
}

TEST_F(ControllerTest, RevealRecordingsMakesTheFolderAndShowsItEvenWhenThatFails) {
    BurlixController& c = build();
    c.revealRecordings();
    EXPECT_TRUE(std::filesystem::is_directory(c.recordingsURL()));
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{c.recordingsURL()});

    // A file where a parent folder should be: the folder cannot be made, the request still goes.
    const auto blocked = std::filesystem::path(std::getenv("HOME")) / "blocked";
    std::ofstream(blocked) << "x";
    auto withFile = collaborators();
    withFile.recordingsFolder = blocked / "Roviro Clips";
    auto other = BurlixController::make(withFile);
    other->revealRecordings();
    EXPECT_FALSE(std::filesystem::exists(withFile.recordingsFolder));
    EXPECT_EQ(revealed.back(), withFile.recordingsFolder);
}

// --- the file-backed store ---

TEST_F(ControllerTest, SettingsRoundTripThroughTheFileStore) {
    const auto file = std::filesystem::path(std::getenv("HOME")) / "controller-defaults.json";
    {
        UserDefaults store(file);
        auto c = collaborators();
        c.defaults = &store;
        auto built = BurlixController::make(c);
        built->speechGate.set(SpeechGate::model);
        built->roviroGuardSettings.set({.meeting = false});
        built->setAudioBufferSize(AudioBufferSize::frames256);
    }
    if (std::system("command -v jq >/dev/null 2>&1") == 0) {
        const std::string command = "jq -e '.speechGate == \"model\" and .audioBufferFrames == 256' '" + file.string() +
                                    "' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "jq reads the stored file";
    }
    UserDefaults reread(file);
    auto c = collaborators();
    c.defaults = &reread;
    auto built = BurlixController::make(c);
    EXPECT_EQ(*built->speechGate, SpeechGate::model);
    EXPECT_EQ(*built->roviroGuardSettings, (RoviroGuardSettings{.meeting = false}));
    EXPECT_EQ(*built->audioBufferSize, AudioBufferSize::frames256);
}

TEST_F(ControllerTest, ModelSettingsLogKeepsTheNewestFiftyLinesInOrder) {
    BurlixController& c = build();
    EXPECT_TRUE(c.modelSettingsLog().empty());
    for (int line = 1; line <= 52; ++line) c.recordModelSettings("Model settings " + std::to_string(line));
    ASSERT_EQ(c.modelSettingsLog().size(), BurlixController::modelSettingsLogCapacity);
    EXPECT_EQ(c.modelSettingsLog().front(), "Model settings 3");
    EXPECT_EQ(c.modelSettingsLog().back(), "Model settings 52");
}

}  // namespace
}  // namespace burlix_controller_tests
}  // namespace burlix
