#include "Burlix/controller/ControllerCollaborators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Audio.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Log.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace controller_collaborators_tests {
namespace {

using Microphone = ControllerPermissions::Microphone;

TEST(SystemControllerPermissions, MicrophoneIsAuthorisedExactlyWhenTheSoundServerAnswers) {
    auto display = InputEvents::openDisplay(":65000");  // no such display: never trusted
    auto silent = audio::makeSoundServerHardware("unix:/nonexistent/burlix-no-server");
    SystemControllerPermissions without(*silent, *display);
    EXPECT_EQ(without.microphone(), Microphone::unavailable);
    std::optional<bool> answer;
    without.requestMicrophone([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, false);

    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    auto hardware = audio::makeSoundServerHardware((*server)->address());
    SystemControllerPermissions with(*hardware, *display);
    EXPECT_EQ(with.microphone(), Microphone::authorized);
    with.requestMicrophone([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
}

TEST(SystemControllerPermissions, TrustNeedsAnOpenDisplayWithXTestAndAPromptSaysWhatIsMissing) {
    auto hardware = audio::makeSoundServerHardware("unix:/nonexistent/burlix-no-server");
    auto missing = InputEvents::openDisplay(":65000");
    SystemControllerPermissions untrusted(*hardware, *missing);
    Log::Capture capture;
    EXPECT_FALSE(untrusted.isTrusted(false));
    EXPECT_TRUE(capture.lines().empty()) << "only a prompt says anything";
    EXPECT_FALSE(untrusted.isTrusted(true));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] input-trust-missing needs=display-with-xtest"});

    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    auto input = InputEvents::openDisplay(display.name());
    SystemControllerPermissions trusted(*hardware, *input);
    EXPECT_TRUE(trusted.isTrusted(true));
}

// The controller built with the real pop road: the bridge's runaway protection trips it, the
// real policy stops Roviro pops and the real alert runs its tool once.
TEST(ControllerWithRealCollaborators, RunawayThroughTheRealBridgeStopsPopsAndAlertsOnce) {
    auto clock = std::make_shared<FakeClock>();
    auto main = std::make_shared<ManualExecutor>(clock);
    MainActor::install(main);

    test::TempDir home("alert-home");
    std::filesystem::create_directories(home / "bin/kx");
    test::writeFile(home / "bin/kx/ostrel", "#!/bin/sh\nexit 0\n");
    ::chmod((home / "bin/kx/ostrel").c_str(), 0700);
    std::promise<std::vector<std::string>> launched;
    std::atomic<int> launches = 0;
    PopRunawayAlert alert(home.path(), [&](const std::filesystem::path&, const std::vector<std::string>& arguments, double) {
        if (++launches == 1) launched.set_value(arguments);
        return true;
    });

    auto protection = std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0});
    PopEventBridge bridge(0.125, 0.05, protection, [] { return true; }, *clock);
    auto policy = std::make_shared<PopSourcePolicy>();
    UserDefaults defaults;
    UserDefaults standard;

    BurlixController::Collaborators c;
    c.defaults = &defaults;
    c.standardDefaults = &standard;
    c.eventBridge = &bridge;
    c.popSourcePolicy = policy;
    c.runawayAlert = &alert;
    struct NoWorker final : NativeProcessing {
        void update(const RoviroRecognizerSettings&) override {}
        void setSpeechFramesPower(std::optional<float>) override {}
        void setPartnerLookback(const PartnerLookbackSettings&) override {}
        void setPowerScale(float) override {}
        void setRoomRelativeDip(bool) override {}
        void setJudgesEveryWindow(bool) override {}
    } live, shadow;
    c.nativeRoviroWorker = &live;
    c.shadowWorker = &shadow;
    struct Trusted final : ControllerPermissions {
        Microphone microphone() override { return Microphone::authorized; }
        void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
        bool isTrusted(bool) override { return true; }
    } permissions;
    c.permissions = &permissions;
    c.uptime = [clock] { return clock->uptime(); };
    c.defaultInputDeviceName = [] { return std::optional<std::string>("Built-in Microphone"); };
    c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
    c.recordingsFolder = CaptureLayout::defaultClipsRoot();
    test::QuietParts quiet;
    test::QuietEvents events;
    quiet.standIn(c);
    c.events = &events;
    auto controller = BurlixController::make(c);
    EXPECT_TRUE(policy->roviroEnabled());
    EXPECT_FALSE(policy->nativeEnabled());

    // The stored runaway settings reached the real bridge: six pops in five seconds trip it.
    PopBridgeControls::RunawayHandler handler;
    for (double at : {1.0, 1.5, 2.0, 2.5, 3.0, 3.5}) {
        auto outcome = bridge.submitAcceptedPop(PopEventSource::roviro, at);
        if (outcome.runawayHandler) {
            handler = outcome.runawayHandler;
            EXPECT_EQ(at, 3.5);
        }
    }
    ASSERT_TRUE(handler);
    handler(PopEventSource::roviro, 3.5);
    EXPECT_TRUE(policy->emergencyStopped()) << "stopped on the tripping thread at once";
    handler(PopEventSource::roviro, 3.6);
    main->runUntilIdle();

    EXPECT_TRUE(*controller->isPopRunawayStopped);
    EXPECT_FALSE(policy->roviroEnabled());
    auto arguments = launched.get_future();
    ASSERT_EQ(arguments.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::vector<std::string> shown = arguments.get();
    EXPECT_NE(std::find(shown.begin(), shown.end(), PopRunawayAlert::message(PopEventSource::roviro)), shown.end());

    controller->completePopRunawayRearm();
    EXPECT_FALSE(policy->emergencyStopped());
    controller.reset();
    MainActor::install(nullptr);
    EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace controller_collaborators_tests
}  // namespace burlix

namespace burlix {
namespace controller_collaborators_tests {
namespace {

// The library folder, its trained-model slot and a journal-backed scoreboard store, all real,
// in the test's scratch folder; the main actor is pumped by the test.
class SystemControllerEventsTest : public test::ModelLibraryTest {
protected:
    SystemControllerEventsTest()
        : journal_(folder_ / "Journal", PersistenceJournal::sharedMaximumBytes, false),
          scoreboards_(journal_, folder_ / "Journal State") {}

    PersistenceJournal journal_;
    HistoryPersistence::ScoreboardStore scoreboards_;
};

TEST_F(SystemControllerEventsTest, TellsOfCatalogueSlotRecoveryAndScoreboardLoadsUntilDropped) {
    test::writeModelFolder(root() / "pops", "p", {.name = "pops", .card = test::cardJSON("pops", R"(,"purpose":"mine")")});
    test::writeModelFolder(root() / "clucks", "c", {.name = "clucks"});
    start();
    ASSERT_TRUE(library().install("pops"));
    ASSERT_TRUE(library().install("clucks"));
    SystemControllerEvents events(library_, &scoreboards_);

    EXPECT_EQ(events.trainedDirectory(), trained());
    EXPECT_EQ(events.activeModelName(), "clucks");
    const auto card = events.modelCard("pops");
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->purpose, "mine");

    int catalogueChanges = 0;
    std::vector<std::optional<std::filesystem::path>> recoveries;
    int loads = 0;
    auto catalogue = events.observeCatalog([&] { ++catalogueChanges; });
    auto recovery = events.observeSlotRecovery(
        [&](const std::optional<std::filesystem::path>& location) { recoveries.push_back(location); });
    auto scoreboardLoads = events.observeScoreboardsDidLoad([&] { ++loads; });
    EXPECT_EQ(catalogueChanges, 0) << "the catalogue held at subscription is no news";

    library().catalog.set({});
    EXPECT_EQ(catalogueChanges, 1);

    // A rejected live generation is restored to the previous one; the notice arrives on the
    // main actor with the slot's folder.
    const ModelSlot slot(trained());
    const auto current = slot.selectedDirectory();
    ASSERT_TRUE(current.has_value());
    test::corruptOneByte(*current / "RoviroTrainedModelWeights.bin");
    ASSERT_TRUE(slot.recover());
    EXPECT_TRUE(recoveries.empty()) << "never on the restoring thread";
    main_->manual().runUntilIdle();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0], trained());

    scoreboards_.reloadScoreboards();
    main_->manual().runUntilIdle();
    EXPECT_EQ(loads, 1);

    // Dropped subscriptions hear nothing more.
    catalogue.reset();
    recovery.reset();
    scoreboardLoads.reset();
    library().catalog.set({});
    scoreboards_.reloadScoreboards();
    ASSERT_TRUE(library().install("pops"));
    test::corruptOneByte(*slot.selectedDirectory() / "RoviroTrainedModelWeights.bin");
    ASSERT_TRUE(slot.recover());
    main_->manual().runUntilIdle();
    EXPECT_EQ(catalogueChanges, 1);
    EXPECT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace controller_collaborators_tests
}  // namespace burlix
