// The control commands that read services beside the controller: the playback guard's mute
// arguments, the blocker spans' window and filter, the speech gate's dates, the folder passes'
// failures and the update bridge; the settings description; and the gate in front of every one
// of these names.
#include "Burlix/app/ControlServiceCommands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ControllerCommands.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/app/TestController.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/ScriptedUpdateFramework.h"

namespace burlix {
namespace control_service_commands_tests {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string error(const Json& reply) { return reply.value("ok", true) ? std::string("ok") : reply.value("error", ""); }

// A playback guard on no sound server, with its own defaults and a fake clock.
struct GuardFixture {
    GuardFixture() {
        environment.outputs = outputs.get();
        environment.listeners = listeners.get();
        environment.tapHardware = audio::makeSoundServerOutputTap(nowhere);
        environment.defaults = &defaults;
        environment.echo = &echo;
        environment.clock = &clock;
        std::lock_guard lock(PlaybackGuard::lock());
        PlaybackGuard::stateLocked() = PlaybackGuard::State{};
    }
    static constexpr const char* nowhere = "unix:/nonexistent/burlix-sound";
    FakeClock clock;
    UserDefaults defaults;
    std::unique_ptr<audio::OutputHardware> outputs = audio::makeSoundServerOutputs(nowhere);
    std::unique_ptr<audio::AudioHardware> listeners = audio::makeSoundServerHardware(nowhere);
    SystemOutputEcho echo{OutputEchoMatcher{}, false, false, 0, [] {
                              SystemOutputEcho::Environment environment;
                              environment.loadModel = [](RoviroModelChoice) { return nullptr; };
                              return environment;
                          }()};
    QuickLookPlaybackGuard::Environment environment;
    QuickLookPlaybackGuard guard{environment};
};

TEST(ControlPlaybackGuard, MuteChecksEveryArgumentBeforeTheGuardIsTouched) {
    GuardFixture fixture;
    const std::string sources = "mute needs a known source: quennivar, roviro-playback, roviro-recording, test";
    const std::string seconds = "mute needs seconds >= 0 (0 releases)";
    const std::string lease = "lease must be exactly 16 lowercase hex digits";
    struct Case {
        Json request;
        std::string expected;  // "ok" or the error
    };
    const std::vector<Case> cases{
        {{{"source", "player"}, {"seconds", 5}}, sources},
        {{{"source", 3}, {"seconds", 5}}, sources},
        {{{"seconds", 5}}, sources},
        {{{"source", "test"}}, seconds},
        {{{"source", "test"}, {"seconds", -1}}, seconds},
        {{{"source", "test"}, {"seconds", "5"}}, seconds},
        {{{"source", "test"}, {"seconds", 5}, {"lease", "0123456789abcde"}}, lease},
        {{{"source", "test"}, {"seconds", 5}, {"lease", "0123456789abcdeF"}}, lease},
        {{{"source", "test"}, {"seconds", 5}, {"lease", 1234567890123456}}, lease},
        {{{"source", "test"}, {"seconds", 5}, {"lease", nullptr}}, lease},
        {{{"source", "test"}, {"seconds", true}}, "ok"},
        {{{"source", "test"}, {"seconds", 5}, {"lease", "0123456789abcdef"}}, "ok"},
    };
    for (const Case& c : cases) {
        const Json reply = ControlServiceCommands::playbackGuard(c.request, "mute", fixture.guard);
        EXPECT_EQ(error(reply), c.expected) << c.request.dump();
    }
    // Two leases of "test" (one anonymous, one named) are held; releasing both ends muting.
    Json held = ControlServiceCommands::playbackGuard({{"source", "test"}, {"seconds", 5}}, "mute", fixture.guard);
    EXPECT_EQ(held["leases"], (Json{{"test", 2}}));
    EXPECT_EQ(held["muting"], true);
    EXPECT_EQ(held["mutedFor"], Json::array({"test"}));
    EXPECT_EQ(held["guardActive"], true);
    EXPECT_EQ(held["outputEcho"].value("tapState", ""), "unavailable");
    ControlServiceCommands::playbackGuard({{"source", "test"}, {"seconds", 0}}, "mute", fixture.guard);
    const Json released = ControlServiceCommands::playbackGuard(
        {{"source", "test"}, {"seconds", 0}, {"lease", "0123456789abcdef"}}, "mute", fixture.guard);
    EXPECT_EQ(released["muting"], false);
    EXPECT_EQ(released["leases"], Json::object());

    // "refresh" that is no Boolean reads the status without a scan.
    const Json looked = ControlServiceCommands::playbackGuard({{"refresh", "yes"}}, "quicklook", fixture.guard);
    EXPECT_EQ(looked, released);
}

BlockerSpanLog::Entry span(const char* sound, Clock::Date start, double duration) {
    return {RoviroSound(sound), start, duration, 12, 0.75f, 31.5f};
}

TEST(ControlBlockers, TheWindowAndTheSoundChooseSpansAndDurationsKeepThreeDecimals) {
    const Clock::Date now = Clock::Date{} + std::chrono::seconds(1'800'000'000);
    const std::vector<BlockerSpanLog::Entry> spans{span("speech", now - 10s, 1.23449), span("background", now - 5s, 0.0005),
                                                   span("speech", now, 2.0)};
    struct Case {
        Json request;
        std::vector<double> durations;
    };
    const std::vector<Case> cases{
        {Json::object(), {1.234, 0.001, 2.0}},
        {{{"seconds", 0}}, {2.0}},
        {{{"seconds", -5}}, {}},
        {{{"seconds", 6}}, {0.001, 2.0}},
        {{{"seconds", 1e308}}, {1.234, 0.001, 2.0}},
        {{{"seconds", "6"}}, {1.234, 0.001, 2.0}},
        {{{"sound", "speech"}}, {1.234, 2.0}},
        {{{"sound", "speech"}, {"seconds", 6}}, {2.0}},
        {{{"sound", 7}}, {1.234, 0.001, 2.0}},
    };
    for (const Case& c : cases) {
        const Json reply = ControlServiceCommands::blockers(c.request, spans, now);
        std::vector<double> durations;
        for (const Json& kept : reply["spans"]) durations.push_back(kept["duration"].get<double>());
        EXPECT_EQ(durations, c.durations) << c.request.dump();
    }
    const Json first = ControlServiceCommands::blockers(Json::object(), spans, now)["spans"][0];
    EXPECT_EQ(first, (Json{{"sound", "speech"},
                           {"start", text::iso8601(now - 10s, text::Zone::utc, text::FractionalSeconds::included)},
                           {"duration", 1.234},
                           {"evidenceFrames", 12},
                           {"peakConfidence", 0.75},
                           {"peakPower", 31.5}}));
}

TEST(ControlSpeechGate, EventsAreDatedFromTheUptimeReadNowAndTheWindowTakesOnlyNumbers) {
    auto executor = std::make_shared<ManualExecutor>();
    double uptime = 1000;
    RoviroSpeechFeed::Options options;
    options.socketPath = "/nonexistent/burlix-speech.sock";
    options.target = executor;
    options.clock = [&uptime] { return uptime; };
    const auto feed = RoviroSpeechFeed::make(options);
    feed->record(RoviroSpeechGateTransition{true, 10, 8}, 999.5, 1000, "standard");
    executor->runUntilIdle();
    feed->flush();

    const Clock::Date now = Clock::Date{} + std::chrono::seconds(1'800'000'000);
    const Json reply = ControlServiceCommands::speechGate(Json::object(), *feed, 1000.5, now);
    EXPECT_EQ(reply["subscribed"], false);
    ASSERT_EQ(reply["events"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["events"][0],
              (Json{{"event", "opened"},
                    {"at", text::iso8601(now - 500ms, text::Zone::utc, text::FractionalSeconds::included)},
                    {"onset", text::iso8601(now - 1s, text::Zone::utc, text::FractionalSeconds::included)}}))
        << reply.dump();
    // 700 s later the event lies outside the default 600 s, also when "seconds" is a text.
    EXPECT_TRUE(ControlServiceCommands::speechGate({{"seconds", "60"}}, *feed, 1700, now)["events"].empty());
    EXPECT_EQ(ControlServiceCommands::speechGate({{"seconds", 800}}, *feed, 1700, now)["events"].size(), 1u);
}

TEST(ControlFolderPasses, AFailureSaysHowFarThePassGot) {
    EXPECT_EQ(ControlServiceCommands::folderPass("wrote", 3, std::string("clip.flac: Permission denied")),
              (Json{{"ok", false}, {"error", "wrote 3; then: clip.flac: Permission denied"}}));
    EXPECT_EQ(ControlServiceCommands::folderPass("set", 0, std::string("x")), (Json{{"ok", false}, {"error", "set 0; then: x"}}));
    EXPECT_EQ(ControlServiceCommands::folderPass("set", 7, std::nullopt), (Json{{"ok", true}, {"written", 7}}));
}

TEST(ControlUpdate, AnUnstartedUpdaterIsOffAndInstallNeedsAReadyUpdate) {
    auto executor = std::make_shared<ManualExecutor>();
    MainActor::install(executor);
    auto script = std::make_shared<test::ScriptedFramework::Script>();
    UserDefaults defaults;
    struct Counters final : PublicationCounters {
        std::uint64_t sink = 0;
        PublicationCounter counter(std::string_view) override {
            return PublicationCounter{&sink, [](void* c) noexcept { ++*static_cast<std::uint64_t*>(c); }};
        }
    } counters;
    {
        AppUpdater updater(std::make_unique<test::ScriptedFramework>(script), {}, defaults, counters, executor->fakeClock());
        EXPECT_EQ(error(ControlServiceCommands::update({{"check", true}}, updater)), "updates are off in this build");
        updater.start();
        EXPECT_EQ(error(ControlServiceCommands::update({{"check", 1}, {"install", true}}, updater)), "no update is ready");
        EXPECT_EQ(script->backgroundChecks, 1) << "the check had started before the refusal";
        const Json reply = ControlServiceCommands::update(Json::object(), updater);
        EXPECT_EQ(reply["version"], AppUpdater::currentVersion());
        EXPECT_EQ(reply["installsWhenIdle"], true);
        EXPECT_FALSE(reply.contains("ready"));
    }
    MainActor::install(nullptr);
}

TEST(ControlSettingsDescription, RowsCarryTheirPresentationInStoredUnits) {
    test::TestController controller;
    const Json reply = ControllerCommands::settings({{"cmd", "settings"}, {"sound", "hiss"}}, controller);
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(reply["sound"], "hiss");
    std::map<std::string, Json> rows;
    for (const Json& row : reply["settings"]) rows[row["id"].get<std::string>()] = row;
    ASSERT_TRUE(rows.contains("confidence"));
    EXPECT_EQ(rows["confidence"]["scale"], 100);
    EXPECT_EQ(rows["confidence"]["unit"], "%");
    EXPECT_EQ(rows["confidence"]["range"], Json::array({0.5, 1}));
    EXPECT_EQ(rows["confidence"]["valid"], Json::array({0, 1}));
    EXPECT_EQ(rows["confidence"]["value"], double(RoviroSoundSettings::defaults(RoviroSound::hiss).confidence));
    EXPECT_EQ(rows["confidence"]["scope"], "sound");

    // Every toggle row of every sound carries neither "range" nor "renderer"; a row bound to a
    // preference reads null without a controller behind the view.
    int toggles = 0;
    int preferences = 0;
    for (const RoviroSound& sound : RoviroSound::allCases()) {
        const Json described =
            ControllerCommands::settings({{"cmd", "settings"}, {"sound", sound.rawValue()}}, controller)["settings"];
        for (const Json& row : described) {
            const SettingDescriptor& descriptor = *SettingsRegistry::byID().at(row["id"].get<std::string>());
            if (descriptor.renderer.kind == SettingDescriptor::Renderer::Kind::toggle) {
                ++toggles;
                EXPECT_FALSE(row.contains("range") || row.contains("renderer")) << row.dump();
            }
            if (row["scope"] == "global") {
                ++preferences;
                EXPECT_EQ(row["value"], nullptr) << row.dump();
            }
        }
    }
    EXPECT_GT(toggles, 0);
    EXPECT_GT(preferences, 0);
    EXPECT_EQ(error(ControllerCommands::settings({{"cmd", "settings"}, {"sound", "Hiss"}}, controller)).substr(0, 22),
              "unknown sound; names: ");
}

TEST(ControlNewCommands, AreRefusedWhileQuittingAndDuringRecovery) {
    const std::vector<std::string> names{"quicklook", "mute",     "shadowdoubles", "blockers", "speechgate",
                                         "settings",  "comments", "views",         "update",   "prefs"};
    JournalRecovery::isReady = false;
    for (const std::string& name : names) {
        const auto reply = BurlixControlServer::handleNow(Json{{"cmd", name}}.dump(), nullptr);
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(error(*reply), "Recovery in progress") << name;
    }
    JournalRecovery::isReady = true;
    JournalRecovery::isQuitting = true;
    test::TestController controller;
    for (const std::string& name : names) {
        const auto reply = BurlixControlServer::handleNow(Json{{"cmd", name}}.dump(), &controller);
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(error(*reply), "Quitting") << name;
    }
    JournalRecovery::isQuitting = false;
    const auto unknown = BurlixControlServer::handleNow(R"({"cmd":"Status"})", &controller);
    EXPECT_EQ(error(*unknown),
              "unknown cmd Status; commands: status, sound, recognizer, catch, use, model, shadow, prefs, backfill, "
              "restoreTags, catalog, comments, views, update, blockers, speechgate");
}

// The playback guard's commands and the folder passes reach their services only through what the
// program installs: before that each says it is not available, afterwards the installed handler
// answers, off the main actor for the folder passes.
TEST(ControlNewCommands, ServiceCommandsAnswerThroughWhatTheProgramInstalled) {
    test::TestController controller;
    const auto saved = ControlServiceCommands::services;
    ControlServiceCommands::services = {};
    for (const std::string name : {"quicklook", "mute", "comments", "views"}) {
        const auto reply = BurlixControlServer::handleNow(Json{{"cmd", name}}.dump(), &controller);
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(error(*reply), name + " is not available");
    }

    std::vector<std::string> asked;
    ControlServiceCommands::services.playbackGuard = [&](const Json& request, std::string_view command) {
        asked.push_back(std::string(command) + " " + request.dump());
        return Json{{"ok", true}, {"muting", false}};
    };
    ControlServiceCommands::services.comments = [](const std::filesystem::path&, std::stop_token) {
        return ControlServiceCommands::FolderPassResult{3, std::nullopt};
    };
    ControlServiceCommands::services.views = [](const std::filesystem::path&, std::stop_token) {
        return ControlServiceCommands::FolderPassResult{1, std::string("clip folder unreadable")};
    };
    const auto muted = BurlixControlServer::handleNow(R"({"cmd":"mute","source":"test","seconds":2})", &controller);
    ASSERT_TRUE(muted);
    EXPECT_EQ((*muted)["muting"], false);
    EXPECT_EQ(asked, (std::vector<std::string>{R"(mute {"cmd":"mute","seconds":2,"source":"test"})"}));

    auto pump = std::make_shared<test::ExecutorPump>();
    MainActor::install(pump);
    std::vector<Json> passes;
    for (const char* request : {R"({"cmd":"comments"})", R"({"cmd":"views"})"}) {
        BurlixControlServer::handle(request, &controller,
                                    BurlixControlServer::Completion([&passes](std::optional<json::Value> reply) {
                                        passes.push_back(reply.value_or(Json(nullptr)));
                                    }));
    }
    pump->pumpUntil([&] { return passes.size() == 2; });
    MainActor::install(nullptr);
    ASSERT_EQ(passes.size(), 2u);
    for (const Json& reply : passes) {
        if (reply.value("ok", false)) {
            EXPECT_EQ(reply["written"], 3) << reply.dump();
        } else {
            EXPECT_NE(reply.value("error", "").find("clip folder unreadable"), std::string::npos) << reply.dump();
        }
    }
    ControlServiceCommands::services = saved;
}

TEST(ControlNewCommands, ShadowDoublesAndBlockersReadTheControllersRule) {
    test::TestController controller;
    controller.lookbackLive = true;
    controller.spans = {span("speech", Clock::system().now() - 1s, 0.5)};
    const auto blockers = BurlixControlServer::handleNow(R"({"cmd":"blockers","seconds":60})", &controller);
    ASSERT_TRUE(blockers);
    EXPECT_EQ((*blockers)["spans"].size(), 1u);
    EXPECT_EQ(error(*BurlixControlServer::handleNow(R"({"cmd":"prefs"})", &controller)), "Recovery in progress")
        << "no controller behind the view";
}

}  // namespace
}  // namespace control_service_commands_tests
}  // namespace burlix
