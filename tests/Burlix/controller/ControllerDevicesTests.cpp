// The input's power scale and the room-relative dip reaching every native worker, the defaults
// observer, and hissing held after a completed hiss sequence turned into dictation extensions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/actions/QuennivarCancellationClient.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "BurlixCore/support/TestRun.h"
#include "IntakeFixture.h"
#include "Platform/Log.h"
#include "tests/Burlix/actions/SoundActionPeers.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace controller_devices_tests {
namespace {

constexpr double hop = 128.0 / 44100.0;

struct RecordingNative final : NativeProcessing {
    std::vector<float> scales;
    std::vector<bool> dips;
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float scale) override { scales.push_back(scale); }
    void setRoomRelativeDip(bool on) override { dips.push_back(on); }
    void setJudgesEveryWindow(bool) override {}
};

struct RecordingSilentShadows final : SilentShadowAudio {
    std::vector<float> scales;
    std::vector<bool> dips;
    void process(std::span<const float>, double) override {}
    void closeMailboxes() override {}
    void stopAll() override {}
    void setPowerScale(float scale) override { scales.push_back(scale); }
    void setRoomRelativeDip(bool on) override { dips.push_back(on); }
};

struct RecordingLight final : HissLightSwitch {
    std::vector<float> levels;
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float level) override { levels.push_back(level); }
};

class ControllerDevicesTest : public ::testing::Test {
public:
    void SetUp() override {
        MainActor::install(pump);
        listening.silentShadows = &silentShadows;
        controller = BurlixController::make(collaborators());
        controller->syncSpeechFramesPower();  // installs the defaults observer
        pump->manual().runUntilIdle();
    }
    void TearDown() override {
        controller.reset();
        pump->manual().runUntilIdle();
        MainActor::install(nullptr);
    }

    BurlixController::Collaborators collaborators() {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<test::NoPolicy>();
        c.runawayAlert = &alert;
        c.roviroContextGuard = &guard;
        c.captureWorker = &templateWorker;
        c.shadowWorker = &shadowWorker;
        c.nativeRoviroWorker = &liveWorker;
        c.hissScrollEmitter = &emitter;
        c.previewHissScrollEmitter = &emitter;
        c.hissLight = &light;
        c.catchUpStack = &stack;
        c.permissions = &permissions;
        c.counters = &counters;
        c.uptime = [this] { return uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("Built-in Microphone"); };
        c.listening = &listening;
        c.events = &quietEvents;
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = CaptureLayout::defaultClipsRoot();
        return c;
    }

    // The microphone the capture opened.
    void captureFrom(const std::string& name) {
        controller->currentInputRawName = name;
        controller->currentInputName.set(name);
    }
    // A change of the user defaults, delivered as the observer delivers it.
    void store(std::string_view key, UserDefaults::Value value) {
        ASSERT_TRUE(defaults.set(key, std::move(value)));
        pump->manual().runUntilIdle();
    }
    std::vector<std::string> modelLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : capture.entries()) {
            if (entry.kind == Log::Entry::Kind::system && entry.category == "RoviroModel") lines.push_back(entry.text);
        }
        return lines;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::function<double()> uptime = [this] { return clock->uptime(); };
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    UserDefaults defaults;
    UserDefaults standard;
    test::NoBridge bridge;
    test::NoAlert alert;
    test::QuietGuard guard;
    test::QuietTemplate templateWorker;
    RecordingNative liveWorker, shadowWorker;
    RecordingSilentShadows silentShadows;
    test::QuietEmitter emitter;
    RecordingLight light;
    test::QuietStack stack;
    test::TrustingPermissions permissions;
    test::QuietEvents quietEvents;
    test::CountingPublications counters;
    ListeningServices listening;
    Log::Capture capture;
    std::shared_ptr<BurlixController> controller;
};

UserDefaults::Dictionary offsets(std::initializer_list<std::pair<const std::string, UserDefaults::Value>> entries) {
    UserDefaults::Dictionary dictionary;
    for (const auto& [name, value] : entries) dictionary.emplace(name, value);
    return dictionary;
}

TEST_F(ControllerDevicesTest, TheDevicesOffsetScalesEveryWorkerOnceAndLogsOnce) {
    captureFrom("USB Mic");
    store("inputGateOffsetsDB", offsets({{"USB Mic", 6.0}, {"Other", -3.0}}));
    const float expected = float(std::pow(10.0, -6.0 / 20.0));
    for (const auto* scales : {&liveWorker.scales, &shadowWorker.scales, &silentShadows.scales}) {
        ASSERT_EQ(scales->size(), 1u);
        EXPECT_NEAR(scales->front(), 0.501f, 0.0005f);
        EXPECT_EQ(scales->front(), expected);
    }
    EXPECT_EQ(modelLines(), std::vector<std::string>{"Gate offset for USB Mic: power × 0.501187"});

    // The same offsets again, a change of another device's offset, a capture start: nothing new.
    store("inputGateOffsetsDB", offsets({{"USB Mic", 6.0}, {"Other", -3.0}}));
    store("inputGateOffsetsDB", offsets({{"USB Mic", 6.0}, {"Other", 9.0}}));
    controller->syncPowerScale();
    EXPECT_EQ(liveWorker.scales.size(), 1u);
    EXPECT_EQ(modelLines().size(), 1u);
}

TEST_F(ControllerDevicesTest, OffsetsThatAreNotNumbersOrBeyondFortyDecibelsCountAsNone) {
    captureFrom("USB Mic");
    store("inputGateOffsetsDB", offsets({{"USB Mic", 6.0}}));
    ASSERT_EQ(liveWorker.scales.size(), 1u);
    struct Case {
        const char* what;
        UserDefaults::Value offset;
    };
    const std::vector<Case> cases{{"text", std::string("6")},
                                  {"41 dB", 41.0},
                                  {"-40.5 dB", -40.5},
                                  {"not finite", std::numeric_limits<double>::infinity()}};
    for (const auto& c : cases) {
        store("inputGateOffsetsDB", offsets({{"USB Mic", 6.0}}));
        liveWorker.scales.clear();
        store("inputGateOffsetsDB", offsets({{"USB Mic", c.offset}}));
        EXPECT_EQ(liveWorker.scales, std::vector<float>{1.0f}) << c.what << ": back to no offset";
    }
    // Back at 1 nothing is logged: only a scale that changes the power is worth a line.
    for (const auto& line : modelLines()) EXPECT_EQ(line, "Gate offset for USB Mic: power × 0.501187");
}

TEST_F(ControllerDevicesTest, TheRoomRelativeDipReachesEveryWorkerOnceAndLogsEachChange) {
    store("roomRelativeDip", true);
    store("roomRelativeDip", true);
    store("unrelated", 1.0);
    controller->syncRoomRelativeDip();
    for (const auto* dips : {&liveWorker.dips, &shadowWorker.dips, &silentShadows.dips}) {
        EXPECT_EQ(*dips, std::vector<bool>{true});
    }
    store("roomRelativeDip", false);
    EXPECT_EQ(liveWorker.dips, (std::vector<bool>{true, false}));
    EXPECT_EQ(modelLines(), (std::vector<std::string>{"Room-relative call dip on", "Room-relative call dip off"}));
}

TEST_F(ControllerDevicesTest, TheQuietBoostAloneDecidesTheHarvestNeedWhenNoHarvestIsOn) {
    ASSERT_FALSE(controller->harvestWanted);
    ASSERT_TRUE(standard.set(QuietBoost::enabledKey, true));
    controller->userDefaultsChanged();
    EXPECT_TRUE(controller->harvestWanted) << "read from the standard defaults";
    controller->userDefaultsChanged();
    EXPECT_TRUE(controller->harvestWanted);

    ASSERT_TRUE(standard.set(QuietBoost::enabledKey, false));
    controller->userDefaultsChanged();
    EXPECT_FALSE(controller->harvestWanted);
}

// --- hiss extension ---

// Extension requests as the dictation client would take them; each answers when the test says.
struct RecordedExtensions {
    struct Sent {
        double at;
        double deadline;
        double seconds;
    };
    std::vector<Sent> sent;
    std::function<void()> pending;  // the completion of the request in flight
    bool refuse = false;
    bool overlapped = false;
};

class ControllerDevicesHissExtendTest : public ControllerDevicesTest {
public:
    void SetUp() override {
        ControllerDevicesTest::SetUp();
        controller->isHissEnabled.set(true);
        controller->isHissExtendEnabled.set(true);
        controller->sendHissExtension = [this](double deadline, double seconds, std::function<void()> completion) {
            if (extensions.refuse) return false;
            if (extensions.pending) extensions.overlapped = true;
            extensions.sent.push_back({clock->uptime(), deadline, seconds});
            extensions.pending = std::move(completion);
            return true;
        };
    }

    // Frame `index` of a hiss that started at frame `first`, at full speed, on the test clock.
    HissDetectorFrame hissFrame(std::int64_t index, std::int64_t first = 1, float speed = 1.0f) {
        HissDetectorFrame frame;
        frame.frameIndex = index;
        frame.isActive = true;
        frame.activeDurationSeconds = double(index - first + 1) * hop;
        frame.proposedSpeed = speed;
        if (index == first) frame.transition = HissTransition::started;
        return frame;
    }
    // Answers the request in flight and lets its main-actor hop run.
    void answer() {
        if (!extensions.pending) return;
        auto completion = std::move(extensions.pending);
        extensions.pending = nullptr;
        completion();
        pump->manual().runUntilIdle();
    }
    double totalSent() const {
        double total = 0;
        for (const auto& request : extensions.sent) total += request.seconds;
        return total;
    }

    RecordedExtensions extensions;
};

TEST_F(ControllerDevicesHissExtendTest, AShortHissSendsNothingAndKeepsTheLightDark) {
    const auto frames = std::int64_t(0.2 / hop);
    for (std::int64_t index = 1; index <= frames; ++index) {
        clock->advance(hop);
        controller->handleKorvathHissExtend(hissFrame(index), true);
    }
    EXPECT_TRUE(extensions.sent.empty());
    EXPECT_EQ(controller->hissExtendBanked, 0);
    ASSERT_EQ(light.levels.size(), std::size_t(frames));
    for (float level : light.levels) EXPECT_EQ(level, 0.0f);
}

TEST_F(ControllerDevicesHissExtendTest, OnlyAnActiveHissCompletingItsSequenceWithExtendingOnCounts) {
    struct Case {
        const char* what;
        bool extendEnabled;
        bool complete;
        bool active;
    };
    for (const Case& c : {Case{"extending off", false, true, true}, Case{"sequence incomplete", true, false, true},
                          Case{"hiss not active", true, true, false}}) {
        controller->isHissExtendEnabled.set(c.extendEnabled);
        light.levels.clear();
        for (std::int64_t index = 1; index <= 200; ++index) {
            clock->advance(hop);
            HissDetectorFrame frame = hissFrame(index);
            frame.isActive = c.active;
            controller->handleKorvathHissExtend(frame, c.complete);
        }
        EXPECT_TRUE(extensions.sent.empty()) << c.what;
        EXPECT_EQ(light.levels.back(), 0.0f) << c.what;
    }
}

TEST_F(ControllerDevicesHissExtendTest, TwoSecondsAtFullSpeedExtendByAboutFiveSecondsPerSecondNeverTwoAtOnce) {
    const auto frames = std::int64_t(std::lround(2.0 / hop));
    const double roundTrip = 0.03;  // how long the dictation application takes to answer
    for (std::int64_t index = 1; index <= frames; ++index) {
        clock->advance(hop);
        if (extensions.pending && clock->uptime() >= extensions.sent.back().at + roundTrip) answer();
        controller->handleKorvathHissExtend(hissFrame(index), true);
    }
    ASSERT_GE(extensions.sent.size(), 15u);
    EXPECT_FALSE(extensions.overlapped) << "a request was sent while another was in flight";
    for (std::size_t i = 1; i < extensions.sent.size(); ++i) {
        EXPECT_GE(extensions.sent[i].at - extensions.sent[i - 1].at, 0.08 - 1e-9) << "request " << i;
    }
    for (const auto& request : extensions.sent) EXPECT_DOUBLE_EQ(request.deadline, request.at + 1.0);
    // Banking starts once the hiss has lasted 0.25 s; each hissed second is worth 2 × 1 + 3.
    const double hissed = double(frames) * hop - 0.25;
    EXPECT_NEAR(totalSent() + controller->hissExtendBanked, 5 * hissed, 5 * hop);
    const double span = extensions.sent.back().at - extensions.sent.front().at;
    EXPECT_NEAR((totalSent() - extensions.sent.front().seconds) / span, 5.0, 0.5) << "seconds asked per second";
    EXPECT_EQ(light.levels.back(), 1.0f);

    controller->resetKorvathHissSequence();
    EXPECT_EQ(light.levels.back(), 0.0f) << "a sequence reset puts the light out";
    EXPECT_EQ(controller->hissExtendBanked, 0);
}

TEST_F(ControllerDevicesHissExtendTest, AGapOfAHundredHopsCountsSixtyFourAndARepeatedIndexNone) {
    controller->handleKorvathHissExtend(hissFrame(100, 1), true);  // first frame seen: one hop
    ASSERT_EQ(extensions.sent.size(), 1u);
    EXPECT_NEAR(extensions.sent[0].seconds, hop * 5, 1e-9);
    answer();
    clock->advance(0.1);
    controller->handleKorvathHissExtend(hissFrame(200, 1), true);
    ASSERT_EQ(extensions.sent.size(), 2u);
    EXPECT_NEAR(extensions.sent[1].seconds, 64 * hop * 5, 1e-9);
    answer();
    clock->advance(0.1);
    controller->handleKorvathHissExtend(hissFrame(200, 1), true);
    ASSERT_EQ(extensions.sent.size(), 3u);
    EXPECT_EQ(extensions.sent[2].seconds, 0);
}

TEST_F(ControllerDevicesHissExtendTest, ARefusedRequestIsNotInFlightAndTheNextFrameSendsAgain) {
    extensions.refuse = true;
    controller->handleKorvathHissExtend(hissFrame(100, 1, 0.5f), true);
    EXPECT_FALSE(controller->hissExtendInFlight);
    EXPECT_EQ(controller->hissExtendBanked, 0) << "the bank was emptied for the refused request";
    EXPECT_EQ(light.levels.back(), 0.5f);
    extensions.refuse = false;
    clock->advance(0.09);
    controller->handleKorvathHissExtend(hissFrame(101, 1, 0.05f), true);
    ASSERT_EQ(extensions.sent.size(), 1u);
    EXPECT_NEAR(extensions.sent[0].seconds, hop * (2 * 0.05 + 3), 1e-6);
    EXPECT_TRUE(controller->hissExtendInFlight);
    EXPECT_EQ(light.levels.back(), 0.12f) << "a slow hiss still lights the light a little";
}

TEST_F(ControllerDevicesHissExtendTest, AStartedHissEmptiesTheBank) {
    controller->handleKorvathHissExtend(hissFrame(100, 1), true);
    for (std::int64_t index = 101; index <= 120; ++index) controller->handleKorvathHissExtend(hissFrame(index, 1), true);
    EXPECT_GT(controller->hissExtendBanked, 0) << "in flight: the bank grows";
    controller->handleKorvathHissExtend(hissFrame(130, 130), true);  // a new hiss, too short yet
    EXPECT_EQ(controller->hissExtendBanked, 0);
}

// The real client against the scripted dictation application, on the real uptime clock.
TEST_F(ControllerDevicesTest, AnExtensionReachesTheDictationApplicationAndItsAnswerEndsTheFlight) {
    uptime = [] { return Clock::system().uptime(); };
    const auto socket = QuennivarCancellationClient::socketPath(TestRun::home());
    const auto record = TestRun::home() / "extend.ndjson";
    test::FakeQuennivar app(socket, {"--record=" + record.string(), "accept", "read",
                                     R"(send={"result":"extended"}\n)", "close"});
    ASSERT_TRUE(app.ready());
    controller->isHissEnabled.set(true);
    controller->isHissExtendEnabled.set(true);
    HissDetectorFrame frame;
    frame.frameIndex = 200;
    frame.isActive = true;
    frame.activeDurationSeconds = 0.5;
    frame.proposedSpeed = 1;
    controller->handleKorvathHissExtend(frame, true);
    EXPECT_TRUE(controller->hissExtendInFlight);
    pump->pumpUntil([&] { return !controller->hissExtendInFlight; });
    EXPECT_EQ(app.wait(), 0);
    const auto request = nlohmann::json::parse(test::readFile(record));
    EXPECT_EQ(request["op"], "extend_utterance");
    EXPECT_NEAR(request["seconds"].get<double>(), 5 * hop, 1e-6);
}

}  // namespace
}  // namespace controller_devices_tests
}  // namespace burlix
