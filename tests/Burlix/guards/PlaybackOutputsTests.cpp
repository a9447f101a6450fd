// Which outputs the playback guard watches by default, the stored choices, and the devices as a
// real sound server lists them.
#include "Burlix/guards/PlaybackOutputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Platform/Audio.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/support/PrivateSoundServer.h"

namespace burlix {
namespace playback_outputs_tests {
namespace {

PlaybackOutputs::Device device(std::string transport, std::string name, std::optional<std::string> dataSource = {}) {
    PlaybackOutputs::Device made;
    made.id = "sink-" + name;
    made.objectID = 3;
    made.name = std::move(name);
    made.transport = std::move(transport);
    made.dataSource = std::move(dataSource);
    return made;
}

TEST(PlaybackOutputs, SpeakersAreGuardedByDefaultHeadphonesAndBluetoothAreNot) {
    struct Case {
        PlaybackOutputs::Device device;
        bool guarded;
    };
    const std::vector<Case> cases{
        {device("bltn", "Built-in Audio", "hdpn"), false},
        {device("bltn", "Built-in Audio", "ispk"), true},
        {device("bltn", "Built-in Headphones"), true},  // built in, no data source
        {device("blue", "Desk SPEAKER"), true},
        {device("blea", "Kitchen speaker"), true},
        {device("blue", "Earbuds"), false},
        {device("blea", "Earbuds"), false},
        {device("usb ", "AirPods Pro"), false},
        {device("usb ", "Studio Headphones"), false},
        {device("usb ", "USB Audio"), true},
        {device("hdmi", "Monitor"), true},
        {device("????", "Headphone Jack"), false},  // transport unreadable: rules 2 to 5
        {device("????", "Lautsprecher Speaker"), true},
        {device("????", "Mystery"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.device.defaultChoice(), c.guarded) << c.device.transport << " " << c.device.name;
    }
}

TEST(PlaybackOutputs, FourCharacterCodesFallBackToDecimalForHighBytes) {
    struct Case {
        std::uint32_t code;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{audio::fourCharCode("bltn"), "bltn"},
                                           {audio::fourCharCode("usb "), "usb "},
                                           {audio::fourCharCode("hdpn"), "hdpn"},
                                           {0x80414243u, "2151760451"},
                                           {0x414243FFu, "1094861823"}}) {
        EXPECT_EQ(PlaybackOutputs::fourCC(c.code), c.text);
    }
}

TEST(PlaybackOutputs, AMalformedChoiceDictionaryCountsAsNoChoices) {
    UserDefaults defaults;
    EXPECT_TRUE(PlaybackOutputs::choices(defaults).empty());
    UserDefaults::Dictionary stored{{"a", true}, {"b", 1.0}};
    ASSERT_TRUE(defaults.set(PlaybackOutputs::choicesKey, stored));
    EXPECT_TRUE(PlaybackOutputs::choices(defaults).empty()) << "one value is not a Boolean";
    ASSERT_TRUE(defaults.set(PlaybackOutputs::choicesKey, "speakers"));
    EXPECT_TRUE(PlaybackOutputs::choices(defaults).empty());
    UserDefaults::Dictionary valid{{"a", true}, {"b", false}};
    ASSERT_TRUE(defaults.set(PlaybackOutputs::choicesKey, valid));
    EXPECT_EQ(PlaybackOutputs::choices(defaults), (std::map<std::string, bool>{{"a", true}, {"b", false}}));
}

// A guard that hears of no sound server at all.
struct OfflineGuard {
    std::unique_ptr<audio::OutputHardware> outputs = audio::makeSoundServerOutputs("unix:/nonexistent/burlix-sound");
    std::unique_ptr<audio::AudioHardware> listeners = audio::makeSoundServerHardware("unix:/nonexistent/burlix-sound");
    SystemOutputEcho echo{OutputEchoMatcher{}, false, false, 0,
                          SystemOutputEcho::Environment{nullptr, nullptr, nullptr, nullptr,
                                                        [](RoviroModelChoice) { return nullptr; }, {}}};
    std::unique_ptr<QuickLookPlaybackGuard> guard;
    explicit OfflineGuard(UserDefaults& defaults) {
        QuickLookPlaybackGuard::Environment environment;
        environment.outputs = outputs.get();
        environment.listeners = listeners.get();
        environment.tapHardware = audio::makeSoundServerOutputTap("unix:/nonexistent/burlix-sound");
        environment.defaults = &defaults;
        environment.echo = &echo;
        guard = std::make_unique<QuickLookPlaybackGuard>(environment);
    }
};

TEST(PlaybackOutputs, AChoiceIsStoredBesideTheOthersAndRefreshesTheGuard) {
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(PlaybackOutputs::choicesKey, UserDefaults::Dictionary{{"old", 3.0}}));
    OfflineGuard offline(defaults);
    Log::Capture capture;
    const auto headphones = device("usb ", "Studio Headphones");
    ASSERT_FALSE(headphones.defaultChoice());
    PlaybackOutputs::setChoice(true, headphones, defaults, offline.guard.get());
    EXPECT_EQ(PlaybackOutputs::choices(defaults), (std::map<std::string, bool>{{headphones.id, true}}))
        << "a malformed dictionary is started afresh";
    EXPECT_TRUE(PlaybackOutputs::isGuarded(headphones, PlaybackOutputs::choices(defaults)));
    (void)offline.guard->refreshedStatus();  // after the queued refresh
    const auto messages = capture.systemMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "refresh settings watched=0 playing=0"), messages.end());
}

TEST(PlaybackOutputs, WithoutASoundServerThereAreNoDevices) {
    auto outputs = audio::makeSoundServerOutputs("unix:/nonexistent/burlix-sound");
    EXPECT_TRUE(PlaybackOutputs::devices(*outputs).empty());
}

TEST(PlaybackOutputs, ANullSinkIsAVirtualDefaultOutput) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    auto outputs = audio::makeSoundServerOutputs((*server)->address());
    const auto devices = PlaybackOutputs::devices(*outputs);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "speakers");
    EXPECT_EQ(devices[0].transport, "virt");
    EXPECT_EQ(devices[0].dataSource, std::nullopt);
    EXPECT_TRUE(devices[0].isDefault);
    EXPECT_FALSE(devices[0].name.empty());
    EXPECT_GE(devices[0].outputLatencySeconds, 0);
    EXPECT_TRUE(devices[0].defaultChoice());
}

// The echo guard starts afresh whenever the latency it is told changes, forgetting what the
// output carried: so the figure must describe the output, not how full its buffer happens to be
// at the moment of asking (which a sound server reports differently at every look).
TEST(PlaybackOutputs, APlayingOutputKeepsOneLatencyWhileTheSameStreamsRun) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    // Endless silence to the speakers, and their monitor recorded as the output tap records it.
    const auto player =
        (*server)->launch("pacat", {"--playback", "--device=speakers", "--raw", "--latency-msec=20", "/dev/zero"});
    ASSERT_TRUE(player) << player.error();
    const auto recorder =
        (*server)->launch("parec", {"--device=speakers.monitor", "--raw", "--latency-msec=10", "/dev/null"});
    if (!recorder) test::PrivateSoundServer::terminate(*player);
    ASSERT_TRUE(recorder) << recorder.error();
    auto outputs = audio::makeSoundServerOutputs((*server)->address());
    bool playing = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !playing && std::chrono::steady_clock::now() < deadline;) {
        const auto processes = outputs->playingProcesses();
        playing = processes && std::any_of(processes->begin(), processes->end(),
                                           [](const audio::PlayingProcess& process) { return process.runsOutput; });
    }
    std::set<double> latencies;
    for (int reading = 0; playing && reading < 20; ++reading) {
        const auto devices = PlaybackOutputs::devices(*outputs);
        EXPECT_EQ(devices.size(), 1u);
        if (!devices.empty()) latencies.insert(devices[0].outputLatencySeconds);
    }
    test::PrivateSoundServer::terminate(*recorder);
    test::PrivateSoundServer::terminate(*player);
    ASSERT_TRUE(playing) << "the player never ran";
    ASSERT_FALSE(latencies.empty());
    EXPECT_EQ(latencies.size(), 1u) << "from " << *latencies.begin() << " to " << *latencies.rbegin() << " s";
    EXPECT_GT(*latencies.begin(), 0);
    EXPECT_LT(*latencies.rbegin(), 1) << "the output is asked to play with 20 ms of buffer";
}

}  // namespace
}  // namespace playback_outputs_tests
}  // namespace burlix
