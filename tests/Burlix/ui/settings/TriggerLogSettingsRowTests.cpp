// The Uploads page offscreen with the program's own trigger-log actions, against a loopback
// server that stands for the trigger-log service (BURLIX_TRIGGER_LOG_URL points at it): register,
// rename, resend with uploads off, and a picture of the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Burlix/ui/settings/SettingsPageBase.h"
#include "BurlixCore/support/NodeIdentity.h"
#include "BurlixCore/telemetry/TriggerLog.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "tests/BurlixCore/telemetry/LeavesUnregistered.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Screenshot.h"

namespace burlix {
namespace trigger_log_settings_row_tests {
namespace {

using test::LoopbackHttpServer;

class UploadsPage : public ::testing::Test {
protected:
    test::LeavesUnregistered unregistered;  // goes last, after the page and the application
    void SetUp() override {
        ::setenv("BURLIX_TRIGGER_LOG_URL", service.url().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
        // The page and the trigger log share the program's store.
        auto environment = doubles.environment(UserDefaults::standard());
        environment.triggerLog = TriggerLogRowModel::Actions::standard();
        view = std::make_unique<GeneralSettingsView>(parts.controller, false, std::move(environment));
        view->resize(520, 360);
        view->show();
        view->choose(SettingsPage::uploads);
        turn();
        page = view->pageWidget(SettingsPage::uploads);
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override {
        view.reset();
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }

    static void turn() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    template <typename Widget>
    Widget& find(const char* name) const {
        auto* found = page->findChild<Widget*>(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    std::string text(const char* name) const { return find<QLabel>(name).text().toStdString(); }
    bool shown(const char* name) const {
        const QWidget& widget = find<QWidget>(name);
        return widget.isVisibleTo(widget.window());
    }
    // Runs the main thread's events until the status line reads something other than `before`
    // (or a generous limit passes, which only a broken row reaches).
    std::string statusAfter(const std::string& before) const {
        QDeadlineTimer limit(std::chrono::seconds(30));
        for (;;) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1000);
            const std::string now = text("triggerLogStatus");
            if (now != before || limit.hasExpired()) return now;
        }
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : service.received()) seen.push_back(request.target);
        return seen;
    }

    // The name the service gives this device when asked; none: it does not know the device.
    std::shared_ptr<std::string> servicesName = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> servicesNameLock = std::make_shared<std::mutex>();
    LoopbackHttpServer service{LoopbackHttpServer::RequestHandler(
        [name = servicesName, lock = servicesNameLock](const LoopbackHttpServer::Received& request) {
            if (request.target == "/burlix/whoami") {
                const std::scoped_lock held(*lock);
                if (name->empty()) return LoopbackHttpServer::Reply{.status = 401};
                return LoopbackHttpServer::Reply{.body = nlohmann::json{{"name", *name}}.dump()};
            }
            return LoopbackHttpServer::Reply{.body = "{}"};
        })};
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    test::WindowController parts;
    test::SettingsDoubles doubles;
    std::unique_ptr<GeneralSettingsView> view;
    QWidget* page = nullptr;
};

TEST_F(UploadsPage, RegisterThenRenameShowTheServicesAnswerAndTheRegisteredName) {
    EXPECT_EQ(find<QPushButton>("triggerLogRegister").text(), "Register");
    EXPECT_FALSE(shown("triggerLogRegistered"));
    EXPECT_FALSE(shown("triggerLogStatus"));
    EXPECT_EQ(text("triggerLogNode"), "Node " + NodeIdentity::id().substr(0, 8));
    EXPECT_EQ(find<QLabel>("triggerLogNode").toolTip().toStdString(), NodeIdentity::id());

    auto& field = find<QLineEdit>("triggerLogDeviceName");
    field.setText("My Mac (2)");
    find<QPushButton>("triggerLogRegister").click();
    EXPECT_EQ(statusAfter(""), "Registered as My-Mac-2");
    turn();  // the stored name reaches the page once the store's change is told
    EXPECT_EQ(text("triggerLogRegistered"), "Registered as My-Mac-2");
    EXPECT_TRUE(shown("triggerLogRegistered"));
    EXPECT_EQ(find<QPushButton>("triggerLogRegister").text(), "Rename");
    const auto registration = nlohmann::json::parse(service.received().at(0).body);
    EXPECT_EQ(registration["name"], "My-Mac-2");
    EXPECT_EQ(registration["keyDigest"], TriggerLogCredential::keyDigest(TriggerLogCredential::read()));

    field.setText("Lab Mac");
    find<QPushButton>("triggerLogRegister").click();
    EXPECT_EQ(statusAfter("Registered as My-Mac-2"), "Renamed to Lab-Mac");
    turn();
    EXPECT_EQ(text("triggerLogRegistered"), "Registered as Lab-Mac");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/burlix/register", "/burlix/rename"}));
    EXPECT_FALSE(test::saveScreenshot(*view, {520, 360}).empty());
}

// While uploads are off the buttons that send are greyed out and say why; the switch turns them on.
TEST_F(UploadsPage, SendAndResendWaitForUploadsAndTheSwitchAndPickerStore) {
    EXPECT_FALSE(find<QCheckBox>("triggerLogEnabled").isChecked());
    EXPECT_EQ(find<QComboBox>("triggerLogInterval").currentText(), "30 min");
    for (const char* name : {"triggerLogSendNow", "triggerLogResendVerdicts"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find<QPushButton>(name).isEnabled());
        EXPECT_TRUE(find<QPushButton>(name).toolTip().startsWith("Uploads are off")) << find<QPushButton>(name).toolTip().toStdString();
    }
    EXPECT_TRUE(service.received().empty());

    ASSERT_TRUE(UserDefaults::standard().set(TriggerLog::minutesKey, 45.0));
    turn();
    EXPECT_EQ(find<QComboBox>("triggerLogInterval").currentIndex(), -1) << "45 min is not offered";
    EXPECT_EQ(UserDefaults::standard().number(TriggerLog::minutesKey), 45.0);
    find<QComboBox>("triggerLogInterval").activated(5);
    EXPECT_EQ(UserDefaults::standard().number(TriggerLog::minutesKey), 480.0);
    find<QCheckBox>("triggerLogEnabled").click();
    EXPECT_EQ(UserDefaults::standard().boolean(TriggerLog::enabledKey), true);
    EXPECT_TRUE(find<QPushButton>("triggerLogSendNow").isEnabled());
    EXPECT_EQ(find<QPushButton>("triggerLogResendVerdicts").toolTip().toStdString(), TriggerLogRowModel::resendHelp);
    // Uploads on but this device has no key: the upload the switch started says so.
    QDeadlineTimer limit(std::chrono::seconds(30));
    while (TriggerLog::shared().status() != "Token required" && !limit.hasExpired()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    ASSERT_EQ(TriggerLog::shared().status(), "Token required");
    EXPECT_FALSE(shown("triggerLogStatus")) << "the switch's upload leaves the status line alone";
    find<QPushButton>("triggerLogSendNow").click();
    EXPECT_EQ(statusAfter(""), "Token required");
}

// The device-name field is named on screen, and no help names a machine of the makers'.
TEST_F(UploadsPage, TheDeviceNameFieldHasItsLabel) {
    auto& field = find<QLineEdit>("triggerLogDeviceName");
    const QLabel* label = nullptr;
    for (const QLabel* each : page->findChildren<QLabel*>()) {
        if (each->buddy() == &field) label = each;
    }
    ASSERT_NE(label, nullptr) << "nothing names the field";
    EXPECT_EQ(label->text(), "Device name");
    EXPECT_TRUE(label->isVisibleTo(view.get()));
    const std::string help = find<QPushButton>("triggerLogRegister").toolTip().toStdString();
    EXPECT_EQ(help, "Registers this device under this name while the service's enrollment is open.");
}

TEST_F(UploadsPage, ShownAgainItStartsWithNoStatusAndTheNameTheServiceNowHas) {
    auto& field = find<QLineEdit>("triggerLogDeviceName");
    EXPECT_EQ(field.text().toStdString(), TriggerLogRowModel::computerName()) << "no key yet: the service is not asked";
    field.setText("Desk");
    find<QPushButton>("triggerLogRegister").click();
    EXPECT_EQ(statusAfter(""), "Registered as Desk");
    field.setText("Typed, never sent");

    view->choose(SettingsPage::audio);
    turn();
    // While the page is away, the device is renamed elsewhere.
    {
        const std::scoped_lock held(*servicesNameLock);
        *servicesName = "Lab-Mac";
    }
    view->choose(SettingsPage::uploads);
    turn();
    EXPECT_FALSE(shown("triggerLogStatus")) << text("triggerLogStatus");
    EXPECT_EQ(field.text(), "Lab-Mac");
    EXPECT_EQ(text("triggerLogRegistered"), "Registered as Lab-Mac");
    EXPECT_EQ(find<QPushButton>("triggerLogRegister").text(), "Rename");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/burlix/register", "/burlix/whoami"}))
        << "the first showing had no key to ask with";
}

}  // namespace
}  // namespace trigger_log_settings_row_tests
}  // namespace burlix
