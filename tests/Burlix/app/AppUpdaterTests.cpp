// The update bridge over a scripted framework, on a fake clock, with the user's activity injected.
#include "Burlix/app/AppUpdater.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/guards/RoviroContextGuard.h"
#include "Burlix/guards/RoviroContextMonitor.h"
#include "Platform/Dispatch.h"
#include "Platform/InputActivity.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/support/ScriptedUpdateFramework.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace app_updater_tests {
namespace {

using test::ScriptedFramework;

// Counts publications by label, as the CPU ledger would.
class CountingRegistry final : public PublicationCounters {
public:
    PublicationCounter counter(std::string_view label) override {
        auto& count = counts[std::string(label)];
        return PublicationCounter{&count, [](void* counter) noexcept { ++*static_cast<std::uint64_t*>(counter); }};
    }
    std::map<std::string, std::uint64_t> counts;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(executor); }
    void TearDown() override {
        updater.reset();
        MainActor::install(nullptr);
    }

    AppUpdater& make() {
        AppUpdater::Activity activity;
        activity.inputIdleSeconds = [this] { return inputIdle; };
        activity.speechActive = [this](double) { return speaking; };
        activity.secondsSinceSpeech = [this] { return sinceSpeech; };
        activity.inMeeting = [this] { return meeting; };
        activity.recording = [this](double) { return recording; };
        updater = std::make_unique<AppUpdater>(std::make_unique<ScriptedFramework>(script), std::move(activity),
                                               defaults, counters, executor->fakeClock());
        return *updater;
    }
    // Starts the bridge and makes an update ready; installs are counted.
    AppUpdater& ready() {
        make().start();
        script->delegate->willInstallUpdateOnQuit({"2.0", "200"}, [this] { ++installs; });
        return *updater;
    }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<ScriptedFramework::Script> script = std::make_shared<ScriptedFramework::Script>();
    UserDefaults defaults;
    CountingRegistry counters;
    std::unique_ptr<AppUpdater> updater;
    Log::Capture capture;
    double inputIdle = 0;
    bool speaking = false;
    std::optional<double> sinceSpeech;
    bool meeting = false;
    bool recording = false;
    int installs = 0;
};

TEST_F(UpdaterTest, AFrameworkThatDoesNotStartLeavesUpdatesOffForTheRun) {
    script->startError = UpdateFramework::Error{"x", 3, "no feed"};
    AppUpdater& bridge = make();
    bridge.start();
    bridge.checkInBackground();
    EXPECT_FALSE(*bridge.isEnabled);
    EXPECT_EQ(*bridge.lastError, "no feed");
    EXPECT_EQ(*bridge.checkStatus, std::nullopt);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Updater didn't start: no feed"});

    // The program's own stand-in fails the same way.
    AppUpdater standIn(UpdateFramework::unavailable(), {}, defaults, counters, executor->fakeClock());
    standIn.start();
    EXPECT_FALSE(*standIn.isEnabled);
    EXPECT_TRUE(standIn.lastError->has_value());
}

TEST_F(UpdaterTest, StartMirrorsTheUpdaterAndCountsEveryPublication) {
    script->checksAutomatically = false;
    AppUpdater& bridge = make();
    bridge.start();
    bridge.start();
    EXPECT_TRUE(*bridge.isEnabled);
    EXPECT_TRUE(*bridge.canCheck);
    EXPECT_FALSE(*bridge.checksAutomatically);
    EXPECT_EQ(counters.counts["AppUpdater.isEnabled"], 1u);
    EXPECT_EQ(counters.counts["AppUpdater.canCheck"], 1u);
    script->canCheckObserver(false);
    EXPECT_FALSE(*bridge.canCheck);

    bridge.checksAutomatically.set(true);
    bridge.checksAutomatically.set(true);
    EXPECT_EQ(script->automaticChecksSet, std::vector<bool>{true}) << "handed on only when it differs";
}

TEST_F(UpdaterTest, InstallsWhenIdleReadsTrueUnlessABooleanSaysOtherwiseAndIsStored) {
    struct Case {
        std::optional<UserDefaults::Value> stored;
        bool expected;
    };
    const std::vector<Case> cases{{std::nullopt, true}, {UserDefaults::Value(false), false},
                                  {UserDefaults::Value(std::int64_t{0}), true}, {UserDefaults::Value(std::string("no")), true}};
    for (const auto& testCase : cases) {
        UserDefaults store;
        if (testCase.stored) {
            ASSERT_TRUE(store.set("updatesInstallWhenIdle", *testCase.stored));
        }
        AppUpdater bridge(std::make_unique<ScriptedFramework>(script), {}, store, counters, executor->fakeClock());
        EXPECT_EQ(*bridge.installsWhenIdle, testCase.expected);
    }
    AppUpdater& bridge = make();
    bridge.installsWhenIdle.set(false);
    EXPECT_EQ(defaults.boolean("updatesInstallWhenIdle"), false);
}

TEST_F(UpdaterTest, CycleCallbacksSetTheStatusTexts) {
    AppUpdater& bridge = make();
    bridge.start();
    bridge.checkInBackground();
    EXPECT_EQ(*bridge.checkStatus, "Checking…");
    EXPECT_EQ(script->backgroundChecks, 1);
    script->delegate->didFindValidUpdate({"2.0", "200"});
    EXPECT_EQ(*bridge.checkStatus, "Downloading 2.0 (200)…");
    script->delegate->didNotFindUpdate();
    EXPECT_EQ(*bridge.checkStatus, "Up to date");

    // "No update" is no error; any other error forgets a ready update.
    script->delegate->willInstallUpdateOnQuit({"2.0", "200"}, [this] { ++installs; });
    EXPECT_EQ(*bridge.readyVersion, "2.0 (200)");
    EXPECT_EQ(*bridge.checkStatus, "Ready: 2.0 (200)");
    bridge.checkInBackground();
    EXPECT_EQ(script->backgroundChecks, 1) << "no check while an update is ready";
    script->delegate->didFinishUpdateCycle(UpdateFramework::Error{UpdateFramework::errorDomain, 1001, "none"});
    EXPECT_EQ(*bridge.lastError, std::nullopt);
    EXPECT_EQ(*bridge.readyVersion, "2.0 (200)");
    script->delegate->didFinishUpdateCycle(UpdateFramework::Error{"other", 1001, "signature invalid"});
    EXPECT_EQ(*bridge.lastError, "signature invalid");
    EXPECT_EQ(*bridge.readyVersion, std::nullopt);
    EXPECT_EQ(*bridge.checkStatus, std::nullopt);
    EXPECT_FALSE(bridge.hasInstallAction());
    executor->advance(3600);
    EXPECT_EQ(installs, 0) << "the idle timer went with the update";
}

TEST_F(UpdaterTest, AReadyUpdateInstallsAfterTenQuietMinutes) {
    struct Case {
        const char* name;
        double inputIdle;
        std::optional<double> sinceSpeech;
        bool meeting;
        bool recording;
        bool installsWhenIdle;
        int installs;
    };
    const std::vector<Case> cases{
        {"idle exactly 600 s", 600, std::nullopt, false, false, true, 1},
        {"input 599 s", 599, std::nullopt, false, false, true, 0},
        {"speech 2 min ago", 600, 120, false, false, true, 0},
        {"in a meeting", 900, std::nullopt, true, false, true, 0},
        {"recording", 900, std::nullopt, false, true, true, 0},
        {"switched off", 900, std::nullopt, false, false, false, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        installs = 0;
        inputIdle = testCase.inputIdle;
        sinceSpeech = testCase.sinceSpeech;
        meeting = testCase.meeting;
        recording = testCase.recording;
        AppUpdater& bridge = ready();
        bridge.installsWhenIdle.set(testCase.installsWhenIdle);
        // The bridge's own quiet time starts when the update became ready: 600 s later at the earliest.
        executor->advance(595);
        EXPECT_EQ(installs, 0);
        executor->advance(5);
        EXPECT_EQ(installs, testCase.installs);
    }
}

TEST_F(UpdaterTest, SpeechHeardByTheBridgeRestartsTheQuietTime) {
    inputIdle = 10'000;
    AppUpdater& bridge = ready();
    executor->advance(100);
    speaking = true;
    executor->advance(5);
    speaking = false;
    executor->advance(595);
    EXPECT_EQ(installs, 0);
    executor->advance(5);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(*bridge.readyVersion, "2.0 (200)");

    // A second will-install callback replaces the action; restartToUpdate runs the new one.
    int replaced = 0;
    script->delegate->willInstallUpdateOnQuit({"3.0", "300"}, [&replaced] { ++replaced; });
    bridge.restartToUpdate();
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(installs, 1);
}

// The display's idle time as the test sets it.
class IdleDisplay final : public PointerActivitySource {
public:
    std::optional<ScreenPoint> pointer() override { return std::nullopt; }
    std::optional<double> idleSeconds() override { return idle; }
    std::optional<double> idle;
};

// The program's own sources drive the idle rule: the display's input idle time, a real context
// guard reading the meeting report in its home, and the recorder service's state.
TEST_F(UpdaterTest, TheProgramsDisplayContextGuardAndRecorderHoldTheIdleInstall) {
    constexpr double wall = 1'700'000'000;
    const struct {
        const char* name;
        std::optional<double> inputIdle;  // none: no display
        bool meeting;
        bool recording;
        bool guard;
        int installs;
    } cases[] = {
        {"idle, quiet, no session yet", 700, false, false, false, 1},
        {"idle and quiet beside a session", 700, false, false, true, 1},
        {"no display: never idle", std::nullopt, false, false, true, 0},
        {"input 599 s ago", 599, false, false, true, 0},
        {"in a meeting", 700, true, false, true, 0},
        {"the recorder records", 700, false, true, true, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::TempDir home("updater-context");
        if (row.meeting) {
            const auto report = RoviroContextMonitor::meetingPath(home.path());
            std::filesystem::create_directories(report.parent_path());
            test::writeFile(report, fmt::format(R"({{"schema_version":1,"observed_at":{},"active":true}})", wall));
            ::chmod(report.c_str(), 0600);
        }
        RoviroContextGuard::Environment environment;
        environment.home = home.path();
        environment.monitorTarget = executor;
        environment.wallNow = [] { return wall; };
        auto guard = RoviroContextGuard::make([this] { return executor->fakeClock().uptime(); }, environment);
        guard->setSettings({false, true, true, true});
        guard->start(nullptr, nullptr);
        IdleDisplay display;
        display.idle = row.inputIdle;
        RecorderActivity recorder;
        if (row.recording) recorder.state.update(true, executor->fakeClock().uptime());

        installs = 0;
        updater = std::make_unique<AppUpdater>(
            std::make_unique<ScriptedFramework>(script),
            AppUpdater::programActivity(
                display, [&]() -> std::shared_ptr<RoviroContextGuard> { return row.guard ? guard : nullptr; }, recorder),
            defaults, counters, executor->fakeClock());
        updater->start();
        script->delegate->willInstallUpdateOnQuit({"2.0", "200"}, [this] { ++installs; });
        executor->advance(600);
        EXPECT_EQ(guard->isInMeeting(), row.meeting);
        EXPECT_EQ(installs, row.installs);

        updater.reset();
        guard->stop();
        executor->runUntilIdle();
    }
}

}  // namespace
}  // namespace app_updater_tests
}  // namespace burlix
