// The settings window over real backings: the microphones of a private sound server with two
// pipe sources, a choice that lands in the store file where jq finds it and that a settings
// export leaves behind, and the permissions a private X display grants.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/settings/SettingsSnapshotCommand.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/settings/AudioSettingsPage.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Platform/Audio.h"
#include "Platform/Dispatch.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace settings_real_backings_tests {
namespace {

// Xlib (through XvfbDisplay.h) defines `Status` as a macro.
using PermissionStatus = Permissions::Statuses::mapped_type;

// A headless controller whose settings live in the process's standard store (a file in the test
// run's home), as the program's do.
struct StandardController {
    CPULedger ledger{0.0};
    CPULedgerPublications publications{ledger};
    PopEventBridge bridge;
    PopRunawayAlert alert{Paths::temporaryDirectory() / "burlix-settings-home"};
    test::NoNativeProcessing live, shadow;
    test::AllowedPermissions permissions;
    test::QuietParts quiet;
    test::QuietEvents noEvents;
    std::shared_ptr<BurlixController> controller;

    StandardController() {
        BurlixController::Collaborators c;
        c.defaults = &UserDefaults::standard();
        c.standardDefaults = &UserDefaults::standard();
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<test::NoPolicy>();
        c.runawayAlert = &alert;
        c.nativeRoviroWorker = &live;
        c.shadowWorker = &shadow;
        c.permissions = &permissions;
        c.counters = &publications;
        c.events = &noEvents;
        quiet.standIn(c);
        c.uptime = [] { return Clock::system().uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("mic"); };
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = Paths::temporaryDirectory() / "burlix-settings-clips";
        controller = BurlixController::make(c);
    }
};

class SettingsRealBackings : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
    }
    void TearDown() override {
        view.reset();
        parts.controller.reset();
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }
    static void turn() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    StandardController parts;
    test::SettingsDoubles doubles;
    std::unique_ptr<GeneralSettingsView> view;
};

TEST_F(SettingsRealBackings, AChosenSoundServerMicrophoneIsStoredAndStaysOutOfExports) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    // The sound server's description names the device, long as a sound chip's are and though it
    // would not be written into a clip.
    const std::string description = "Family 17h HD Audio Controller Digital Microphone";
    ASSERT_FALSE(CaptureNameAdmission::displayName(description));
    ASSERT_TRUE((*server)->addSource("second", test::PrivateSoundServer::defaultRate, 1, description).has_value());
    std::shared_ptr<audio::AudioHardware> hardware = audio::makeSoundServerHardware((*server)->address());
    ASSERT_NE(hardware, nullptr);

    SettingsEnvironment environment = doubles.environment(UserDefaults::standard());
    environment.inputDevices = [hardware] { return CoreAudioInputCapture::inputDevices(*hardware); };
    view = std::make_unique<GeneralSettingsView>(parts.controller, true, environment);
    view->choose(SettingsPage::audio);
    turn();
    auto& audio = *dynamic_cast<AudioSettingsPage*>(view->pageWidget(SettingsPage::audio));
    QComboBox& picker = *audio.microphonePicker();
    const auto devices = CoreAudioInputCapture::inputDevices(*hardware);
    ASSERT_GE(devices.size(), 2u) << "two pipe sources";
    ASSERT_EQ(picker.count(), int(devices.size()) + 1);
    int second = -1;
    for (std::size_t index = 0; index < devices.size(); ++index) {
        if (devices[index].uid == "second") second = int(index) + 1;
    }
    ASSERT_GT(second, 0);
    EXPECT_EQ(picker.itemText(second).toStdString(), description);
    picker.activated(second);
    turn();
    EXPECT_EQ(picker.toolTip().toStdString(), description) << "the whole name, however narrow the picker";
    turn();
    EXPECT_EQ(*parts.controller->inputDeviceUID, "second");

    const std::filesystem::path store = UserDefaults::standard().file();
    Process::Options jq;
    jq.executable = "/usr/bin/jq";
    jq.arguments = {"-r", ".inputDeviceUID", store.string()};
    jq.environment = Process::currentEnvironment();
    jq.outputLimit = 1 << 16;
    if (!std::filesystem::exists(jq.executable)) GTEST_SKIP() << "jq is not installed (scripts/deps installs it)";
    const auto found = Process::run(jq);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->output, "second\n");

    // The device belongs to this computer: an export succeeds and leaves it behind.
    const test::TempDir folder;
    const auto exported = folder / "settings.json";
    ASSERT_EQ(SettingsSnapshotCommand::run({"--export-settings", exported.string()}), 0);
    jq.arguments = {"-r", ".preferences | has(\"inputDeviceUID\")", exported.string()};
    const auto left = Process::run(jq);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->output, "false\n");
}

TEST_F(SettingsRealBackings, APrivateDisplayGrantsAccessibilityAndInputMonitoring) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    const test::TempDir folder;
    const auto probe = Permissions::systemProbe(display.name(), folder.path());
    EXPECT_EQ(probe->read(BurlixPermission::accessibility), PermissionStatus::granted);
    EXPECT_EQ(probe->read(BurlixPermission::inputMonitoring), PermissionStatus::granted);
    const auto nowhere = Permissions::systemProbe(":65000", folder.path() / "missing");
    EXPECT_EQ(nowhere->read(BurlixPermission::accessibility), PermissionStatus::denied);
    EXPECT_EQ(nowhere->read(BurlixPermission::automation), PermissionStatus::unknown);
}

// The pages' scans and service calls run on threads of the program's own owner, which the quit
// destroys before the shared registries they read: a scan still running is waited for.
TEST_F(SettingsRealBackings, BackgroundWorkEndsBeforeItsOwnerIsGone) {
    auto owner = std::make_unique<BackgroundThreads>();
    const test::TempDir clips;
    const SettingsEnvironment environment = SettingsEnvironment::system(UserDefaults::standard(), clips.path(), *owner);
    std::latch started(1);
    std::atomic<bool> release = false;
    std::atomic<bool> ended = false;
    environment.runInBackground([&] {
        started.count_down();
        while (!release.load()) std::this_thread::yield();
        ended = true;
    });
    started.wait();
    release = true;
    owner.reset();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace settings_real_backings_tests
}  // namespace burlix
