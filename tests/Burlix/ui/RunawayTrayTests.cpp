// The runaway stop told through a real system tray (trayer, XEmbed) on a private X display, with
// the window closed and no alert tool: the tray's message says it, the tray's tool tip and icon
// name it while it holds, and both return to normal when the user resumes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/popgate/PopGatePorts.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "Burlix/ui/BurlixApp.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/main/PopRunawayBanner.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/support/Screenshot.h"
#include "tests/support/ScriptedUpdateFramework.h"
#include "tests/support/XvfbDesktop.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace runaway_tray_tests {
namespace {

class NoShell final : public ApplicationShell {
public:
    NoShell() : ApplicationShell([] {}) {}
    void terminate() override {}
};

// Turns Qt's event loop until `done` holds, a generous minute at most; whether it held.
bool spinUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// The texts of the tray's message on screen (Qt's balloon beside the icon), empty while none shows.
QString trayMessageShown() {
    QString texts;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->inherits("QBalloonTip") || !window->isVisible()) continue;
        for (const QLabel* label : window->findChildren<QLabel*>()) texts += label->text() + "\n";
    }
    return texts;
}

TEST(RunawayTray, AStopLatchedWithTheWindowClosedIsSaidByTheTrayAndNamedByItsToolTipUntilResumed) {
    test::XvfbDisplay xvfb("1600x1000x24");
    if (!xvfb.started()) GTEST_SKIP() << xvfb.problem();
    test::XvfbSystemTray tray(xvfb);
    ASSERT_TRUE(tray.started()) << tray.problem();
    test::QtOnDisplay qtHere(xvfb);
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    MainActor::install(std::make_shared<QtMainExecutor>());
    {
        UserDefaults defaults;
        AppUpdater updater(std::make_unique<test::ScriptedFramework>(std::make_shared<test::ScriptedFramework::Script>()),
                           AppUpdater::Activity{}, defaults, CPULedgerPublications::shared());
        NoShell shell;
        // The alert's home has no alert tool: the stop is told through the scene.
        const auto sceneShown = std::make_shared<BurlixApp*>(nullptr);
        test::WindowController parts(BurlixApp::runawayNotice(sceneShown));
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        BurlixApp scene(shell, updater, defaults, {}, true);
        *sceneShown = &scene;
        scene.followRunawayStop(parts.controller);
        QSystemTrayIcon& icon = *scene.tray();
        const QImage normal = icon.icon().pixmap(32).toImage();
        EXPECT_EQ(icon.toolTip(), "Burlix");

        scene.mainWindow().show();
        ASSERT_TRUE(spinUntil([&] { return scene.mainWindow().isVisible(); }));
        scene.mainWindow().close();
        ASSERT_FALSE(scene.mainWindow().isVisible()) << "with a tray, closing hides the window";

        parts.controller->handlePopRunawayStop(PopEventSource::roviro);
        EXPECT_TRUE(spinUntil([] {
            return trayMessageShown().contains(QString::fromStdString(PopRunawayAlert::message(PopEventSource::roviro)));
        })) << "the tray said: " << trayMessageShown().toStdString();
        EXPECT_TRUE(trayMessageShown().contains(PopRunawayAlert::noticeTitle));
        EXPECT_EQ(icon.toolTip(), BurlixApp::runawayToolTip);
        EXPECT_NE(icon.icon().pixmap(32).toImage(), normal) << "the icon wears the pause badge";
        EXPECT_FALSE(scene.mainWindow().isVisible()) << "the tray said it: the window stays where the user left it";
        test::saveRootScreenshot(xvfb.name(), "_Paused");

        PopRunawayBanner::resumeRoviroPops(*parts.controller);
        EXPECT_FALSE(*parts.controller->isPopRunawayStopped);
        EXPECT_EQ(icon.toolTip(), "Burlix");
        EXPECT_EQ(icon.icon().pixmap(32).toImage(), normal);
        scene.followRunawayStop(nullptr);
        *sceneShown = nullptr;
    }
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace runaway_tray_tests
}  // namespace burlix
