// The scene offscreen: menus, the main window, closing, quitting and sheets, with the update
// bridge over a scripted framework and the main actor on Qt's event loop.
#include "Burlix/ui/BurlixApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/MissedCall.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/ui/QtApplicationShell.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/main/ContentView.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"
#include "tests/Burlix/controller/ScriptedMissedCallWorker.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/support/Screenshot.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/ScriptedUpdateFramework.h"
#include "tests/support/XvfbDesktop.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/XvfbTools.h"

namespace burlix {
namespace burlix_app_tests {
namespace {

// Counts termination requests instead of putting them to a delegate.
class CountingShell final : public ApplicationShell {
public:
    CountingShell() : ApplicationShell([] {}) {}
    void terminate() override { ++terminations; }
    int terminations = 0;
};

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
        updater = std::make_unique<AppUpdater>(std::make_unique<test::ScriptedFramework>(script), AppUpdater::Activity{},
                                               defaults, CPULedgerPublications::shared());
    }
    void TearDown() override {
        scene.reset();
        updater.reset();
        // Alerts closed (deleted on close) are deleted by the event loop, which a test never runs.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }

    BurlixApp& makeScene(bool withTray = false, MainWindowPages pages = {}) {
        BurlixApp::Actions actions;
        actions.recordMissedCall = [this] { ran.push_back("record"); };
        actions.askToQuitOnClose = [this] {
            ran.push_back("asked");
            return answerQuit;
        };
        scene = std::make_unique<BurlixApp>(shell, *updater, defaults, std::move(actions), withTray,
                                            [this, pages = std::move(pages)]() -> QWidget* {
                                                return new ContentView(parts.controller, *updater, defaults, pages);
                                            });
        return *scene;
    }

    // The visible items of a menu, separators as "-".
    static std::vector<std::string> visibleItems(QMenu& menu) {
        std::vector<std::string> items;
        for (QAction* action : menu.actions()) {
            if (!action->isVisible()) continue;
            items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        }
        return items;
    }
    static QAction* item(QMenu& menu, const char* objectName) { return menu.findChild<QAction*>(objectName); }

    // Turns Qt's event loop until `done` holds, at most 10 s.
    static bool spinUntil(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    test::WindowController parts;
    std::shared_ptr<test::ScriptedFramework::Script> script = std::make_shared<test::ScriptedFramework::Script>();
    UserDefaults defaults;
    std::unique_ptr<AppUpdater> updater;
    CountingShell shell;
    std::unique_ptr<BurlixApp> scene;
    test::SettingsDoubles settingsDoubles;
    std::vector<std::string> ran;
    bool answerQuit = false;
};

TEST_F(SceneTest, MenusFollowTheUpdateBridge) {
    BurlixApp& app = makeScene();
    const std::vector<std::string> always{"Record Missed Call", "Preview Pop Animation", "Test Hiss Scroll", "-",
                                          "Settings…", "-", "Quit Burlix"};
    EXPECT_EQ(visibleItems(app.applicationMenu()), always) << "updates off: no update items, no separator";

    updater->start();
    std::vector<std::string> checking{"Check for Updates", "-"};
    checking.insert(checking.end(), always.begin(), always.end());
    EXPECT_EQ(visibleItems(app.applicationMenu()), checking);
    EXPECT_TRUE(item(app.applicationMenu(), "checkForUpdates")->isEnabled());
    script->canCheckObserver(false);
    EXPECT_FALSE(item(app.applicationMenu(), "checkForUpdates")->isEnabled());
    script->canCheckObserver(true);

    int installs = 0;
    script->delegate->willInstallUpdateOnQuit({"2.0", "200"}, [&installs] { ++installs; });
    std::vector<std::string> ready{"Restart to Update to 2.0 (200)"};
    ready.insert(ready.end(), checking.begin(), checking.end());
    EXPECT_EQ(visibleItems(app.applicationMenu()), ready);
    item(app.applicationMenu(), "checkForUpdates")->trigger();
    EXPECT_EQ(script->backgroundChecks, 0) << "no check while an update is ready";
    item(app.applicationMenu(), "restartToUpdate")->trigger();
    EXPECT_EQ(installs, 1);

    EXPECT_EQ(visibleItems(app.fileMenu()),
              (std::vector<std::string>{"Import Settings Snapshot…", "Export Settings Snapshot…", "-"}));
    EXPECT_EQ(item(app.applicationMenu(), "recordMissedCall")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    EXPECT_EQ(item(app.applicationMenu(), "settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    item(app.applicationMenu(), "recordMissedCall")->trigger();
    EXPECT_EQ(ran, std::vector<std::string>{"record"});
}

TEST_F(SceneTest, RecordMissedCallReachesTheCurrentControllerOnceAndNothingBeforeOne) {
    Published<std::shared_ptr<BurlixController>> current;
    BurlixApp::Actions actions;
    int saved = 0;
    actions.recordMissedCall = BurlixApp::recordMissedCallAction(current, [&saved](const std::filesystem::path&) { ++saved; });
    BurlixApp app(shell, *updater, defaults, std::move(actions), false);
    Log::Capture lines;
    const auto notSaved = [&lines] {
        int count = 0;
        for (const auto& entry : lines.entries()) count += entry.text == MissedCall::notSavedLine;
        return count;
    };
    QAction* record = item(app.applicationMenu(), "recordMissedCall");
    ASSERT_NE(record, nullptr);

    record->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(notSaved(), 0) << "no controller yet: nothing happens";

    // The window's quiet capture worker has no audio: the one request ends in one line.
    current.set(parts.controller);
    record->trigger();
    EXPECT_TRUE(spinUntil([&] { return notSaved() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(notSaved(), 1);
    EXPECT_EQ(saved, 0) << "nothing saved is not said to be saved";
}

// A missed call saved from the menu is said on the window with its folder; the file manager that
// then cannot show what lies in that day's folder adds why to the same message, while a failure
// elsewhere gets a sheet of its own.
TEST_F(SceneTest, AMissedCallSavedFromTheMenuSaysWhereAndWhyTheFileManagerCouldNotShowIt) {
    BurlixApp& app = makeScene();
    app.mainWindow().show();
    const std::filesystem::path day = "/home/someone/Documents/Roviro Clips/2026-12-15";
    const std::filesystem::path folder = day / "Missed" / "06-50-01 \u00B7 2 new";
    app.sayMissedCallSaved(folder);
    const auto boxes = app.mainWindow().findChildren<QMessageBox*>("missedCallSaved");
    ASSERT_EQ(boxes.size(), 1);
    QMessageBox& box = *boxes.front();
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.windowModality(), Qt::NonModal) << "the window stays usable";
    EXPECT_EQ(box.text().toStdString(), "Missed call saved in \u201C" + folder.string() + "\u201D");
    EXPECT_TRUE(box.informativeText().isEmpty());

    app.sayFileManagerFailed({day / "06-49-58 horse.flac"}, "No file manager could show it: xdg-open is not installed.");
    EXPECT_TRUE(app.mainWindow().findChildren<QMessageBox*>("fileManagerFailed").empty());
    EXPECT_EQ(box.informativeText().toStdString(),
              "Couldn\u2019t show \u201C06-49-58 horse.flac\u201D in the file manager: No file manager could show it: "
              "xdg-open is not installed.");
    test::saveScreenshot(box, box.sizeHint());

    app.sayFileManagerFailed({"/home/someone/Burlix/Recordings"}, "xdg-open is not installed.");
    EXPECT_EQ(app.mainWindow().findChildren<QMessageBox*>("fileManagerFailed").size(), 1) << "another folder";
}

// A missed call whose save waits for room says so on the window at once, as the socket's reply
// does, rather than only in the log; the message that it was saved takes its place once it is.
TEST_F(SceneTest, AMissedCallHeldForRoomIsSaidOnTheWindowUntilItIsSaved) {
    auto clock = std::make_shared<FakeClock>();
    test::ScriptedMissedCallWorker worker;
    worker.clock = clock;
    worker.token = Uuid::random();
    worker.saved = SavedPop{};
    worker.saved->audioURL = "/clips/2026-12-16/Missed/3.51.34pm missed/full clip.flac";
    worker.hold = {"disk-full", worker.saved->audioURL};
    test::WindowController held({}, &worker);
    Published<std::shared_ptr<BurlixController>> current;
    current.set(held.controller);
    BurlixApp* shownOn = nullptr;
    BurlixApp::Actions actions;
    actions.recordMissedCall = BurlixApp::recordMissedCallAction(
        current, [&shownOn](const std::filesystem::path& folder) { shownOn->sayMissedCallSaved(folder); },
        [&shownOn](const std::string& reason) { shownOn->sayMissedCallHeld(reason); });
    BurlixApp app(shell, *updater, defaults, std::move(actions), false);
    shownOn = &app;
    app.mainWindow().show();

    item(app.applicationMenu(), "recordMissedCall")->trigger();
    ASSERT_TRUE(spinUntil([&] { return !app.mainWindow().findChildren<QMessageBox*>("missedCallHeld").empty(); }));
    QMessageBox& box = *app.mainWindow().findChildren<QMessageBox*>("missedCallHeld").front();
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.windowTitle().toStdString(), "Missed Call Not Saved Yet");
    EXPECT_EQ(box.text().toStdString(), "Missed call not saved yet");
    EXPECT_EQ(box.informativeText().toStdString(),
              "The disk is full; the save waits for room, then writes the clip and its candidates.");
    test::saveScreenshot(box, box.sizeHint());

    app.sayMissedCallSaved("/clips/2026-12-16/Missed/3.51.34pm \u00B7 2 new");
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(app.mainWindow().findChildren<QMessageBox*>("missedCallHeld").empty()) << "replaced";
    EXPECT_EQ(app.mainWindow().findChildren<QMessageBox*>("missedCallSaved").size(), 1);
}

// Under a real window manager the message that a missed call was saved opens over the window,
// or at the pointer while the window is hidden (in the tray), whole on the screen, its title bar
// included. It opened at the screen's top-left corner, its title bar above the screen.
TEST(MissedCallMessage, OpensWholeOnTheScreenOverTheWindowOrAtThePointer) {
    test::XvfbDisplay display("1600x1000x24");
    if (!display.started()) GTEST_SKIP() << display.problem();
    test::XvfbWindowManager manager(display);
    if (!manager.started()) GTEST_SKIP() << manager.problem();
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    test::useScreenshotLook();
    auto main = std::make_shared<QtMainExecutor>();
    MainActor::install(main);
    {
        CountingShell shell;
        UserDefaults defaults;
        auto script = std::make_shared<test::ScriptedFramework::Script>();
        AppUpdater updater(std::make_unique<test::ScriptedFramework>(script), AppUpdater::Activity{}, defaults,
                           CPULedgerPublications::shared());
        BurlixApp app(shell, updater, defaults, {}, false);
        QMainWindow& window = app.mainWindow();
        window.setGeometry(430, 140, 740, 680);
        window.show();
        ASSERT_TRUE(test::waitUntilViewable(display, window.winId()));
        const QRect screen(0, 0, 1600, 1000);
        struct Case {
            const char* what;
            bool windowShows;
            QPoint pointer;
        };
        for (const Case& c : {Case{"over the window", true, {20, 20}}, Case{"at the pointer", false, {1560, 960}}}) {
            SCOPED_TRACE(c.what);
            if (!c.windowShows) window.hide();
            ASSERT_TRUE(test::xdotool(display, {"mousemove", std::to_string(c.pointer.x()), std::to_string(c.pointer.y())}));
            app.sayMissedCallSaved("/home/someone/Documents/Roviro Clips/2026-12-15/Missed/7.06.17pm \u00B7 4 new");
            // The box of the case before is closed, but stays a child until its deletion comes round.
            QMessageBox* box = nullptr;
            for (QMessageBox* each : window.findChildren<QMessageBox*>("missedCallSaved")) {
                if (each->isVisible()) box = each;
            }
            ASSERT_NE(box, nullptr);
            ASSERT_TRUE(test::waitUntilViewable(display, box->winId()));
            // The manager frames the box once it is mapped: its frame is looked at once it has one.
            std::optional<QRect> frame;
            ASSERT_TRUE(test::workUntil([&] {
                frame = box->frameGeometry();
                return frame->height() > box->height();
            }));
            EXPECT_TRUE(screen.contains(*frame)) << frame->x() << "," << frame->y() << " " << frame->width() << "x"
                                                  << frame->height();
            if (c.windowShows) {
                const QRect windowFrame = window.frameGeometry();
                EXPECT_TRUE(windowFrame.contains(frame->center()))
                    << "over the window at " << windowFrame.x() << "," << windowFrame.y() << " " << windowFrame.width()
                    << "x" << windowFrame.height() << ", the box at " << frame->x() << "," << frame->y();
            } else {
                EXPECT_TRUE(frame->contains(c.pointer)) << "under the pointer, as near it as the screen allows";
            }
            // What it says shows on the screen: its body drawn, not left black.
            const QRect body = box->geometry();
            const QRgb background = box->palette().color(QPalette::Window).rgb();
            EXPECT_TRUE(test::screenShowsWithin(display.name(), [&](const QImage& root) {
                const QImage area = root.copy(body).convertToFormat(QImage::Format_RGB32);
                int plain = 0, dark = 0;
                for (int y = 0; y < area.height(); ++y)
                    for (int x = 0; x < area.width(); ++x) {
                        const QRgb pixel = area.pixel(x, y);
                        if ((pixel & 0xFFFFFF) == (background & 0xFFFFFF)) {
                            ++plain;
                        } else if (qGray(pixel) < 100) {
                            ++dark;
                        }
                    }
                return plain > area.width() * area.height() / 2 && dark > 100;
            }));
            test::saveRootScreenshot(display.name(), c.windowShows ? "window" : "pointer");
            box->close();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    MainActor::install(nullptr);
}

TEST_F(SceneTest, SettingsOpensTheMainWindowOnItsSettingsTab) {
    MainWindowPages pages;
    pages.set(MainWindowPages::Entry::settings,
              GeneralSettingsView::pageMaker([this] { return settingsDoubles.environment(parts.defaults); }));
    BurlixApp& app = makeScene(false, std::move(pages));
    QMainWindow& window = app.mainWindow();
    EXPECT_EQ(window.objectName(), "main");
    EXPECT_EQ(window.windowTitle(), "Burlix");
    EXPECT_EQ(window.size(), QSize(740, 680));
    EXPECT_FALSE(window.isVisible());
    item(app.applicationMenu(), "settings")->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(defaults.string("selectedBurlixTab"), "Settings");
    QApplication::processEvents();
    const auto* picker = window.findChild<QWidget*>("settingsPagePicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isVisibleTo(&window));
    QWidget* before = window.centralWidget();
    app.rebuildContent();
    EXPECT_NE(window.centralWidget(), before);
}

// The window's least size is the one docs/using.md gives, its menu bar included: the bar's line
// came on top of the content's 500 points, and the window took 650 × 519 at least.
TEST_F(SceneTest, TheWindowTakes650By500AtLeastWithItsMenuBar) {
    QMainWindow& window = makeScene().mainWindow();
    EXPECT_EQ(window.minimumSizeHint(), QSize(650, 500)) << "before the window first shows";
    window.show();
    window.resize(1, 1);
    QApplication::processEvents();
    EXPECT_EQ(window.minimumSize(), QSize(650, 500));
    EXPECT_EQ(window.size(), QSize(650, 500));
    ASSERT_NE(window.menuWidget(), nullptr);
    EXPECT_TRUE(window.menuWidget()->isVisible());
}

// Without a tray nothing could bring a hidden window back: closing never hides it there.
TEST_F(SceneTest, ClosingTheWindowNeverQuitsWithoutTheUsersWordNorHidesTheOnlyWayBack) {
    struct Case {
        bool withTray;
        bool answer;
        std::vector<std::string> asked;
        int terminations;
        bool visible;
        bool minimised;
    };
    for (const Case& testCase : {Case{true, true, {}, 0, false, false}, Case{false, false, {"asked"}, 0, true, true},
                                 Case{false, true, {"asked"}, 1, true, false}}) {
        SCOPED_TRACE(testCase.withTray);
        ran.clear();
        shell.terminations = 0;
        answerQuit = testCase.answer;
        BurlixApp& app = makeScene(testCase.withTray);
        app.mainWindow().show();
        app.mainWindow().close();
        EXPECT_EQ(app.mainWindow().isVisible(), testCase.visible);
        EXPECT_EQ(app.mainWindow().isMinimized(), testCase.minimised);
        EXPECT_EQ(ran, testCase.asked);
        EXPECT_EQ(shell.terminations, testCase.terminations);
        EXPECT_EQ(app.tray() != nullptr, testCase.withTray);
        // Brought forward (the tray's "Show Burlix", a second launch), it comes back whole.
        app.bringForward();
        EXPECT_TRUE(app.mainWindow().isVisible());
        EXPECT_FALSE(app.mainWindow().isMinimized());
    }
    shell.terminations = 0;
    BurlixApp& app = makeScene();
    item(app.applicationMenu(), "quit")->trigger();
    EXPECT_EQ(shell.terminations, 1);
}

// The tray is Burlix's: its own icon, a left click that shows the window, a menu item that brings
// it back from a minimised state, and a word (once) when closing the window leaves it there.
TEST_F(SceneTest, TheTrayShowsBurlixAndBringsItsWindowBack) {
    BurlixApp& app = makeScene(true);
    QSystemTrayIcon& tray = *app.tray();
    const QImage own = BurlixApp::icon().pixmap(32).toImage();
    EXPECT_EQ(tray.icon().pixmap(32).toImage(), own);
    EXPECT_NE(own, app.mainWindow().style()->standardIcon(QStyle::SP_MediaVolume).pixmap(32).toImage())
        << "the program's own picture was found among its resources";
    EXPECT_EQ(app.mainWindow().windowIcon().pixmap(32).toImage(), own);

    QMainWindow& window = app.mainWindow();
    window.show();
    window.close();
    window.show();
    window.close();
    EXPECT_EQ(app.trayNotices(), 1) << "said once, not at every close";

    Q_EMIT tray.activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(window.isVisible()) << "the other button opens the menu only";
    Q_EMIT tray.activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window.isVisible());

    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    QAction* show = tray.contextMenu()->findChild<QAction*>("showWindow");
    ASSERT_NE(show, nullptr);
    show->trigger();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());

    // The tray's hiss-scroll test is its own (it waits for the pointer); the window's menu keeps
    // the one that runs at once.
    EXPECT_NE(tray.contextMenu()->findChild<QAction*>("trayTestHissScroll"), nullptr);
    EXPECT_FALSE(tray.contextMenu()->actions().contains(item(app.applicationMenu(), "testHissScroll")));
}

TEST_F(SceneTest, TheSaveFailureAlertIsASheetThatAQuitEnds) {
    BurlixApp& app = makeScene();
    QtApplicationShell qtShell;
    std::vector<int> responses;

    // No visible window: an application-modal alert.
    qtShell.showAlert("Can't save 2 changes", {"Retry", "Force Quit"}, [&](int response) { responses.push_back(response); });
    auto* loose = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(loose->text(), "Can't save 2 changes");
    // Clicking "Force Quit" answers the second button.
    for (QAbstractButton* button : loose->buttons()) {
        if (button->text() == "Force Quit") button->click();
    }
    EXPECT_EQ(responses, std::vector<int>{1001});

    // With the main window up: a sheet on it, which the quit's sheet cancelling ends.
    app.mainWindow().show();
    qtShell.showAlert("Can't save 1 changes", {"Retry", "Force Quit"}, [&](int response) { responses.push_back(response); });
    const auto sheets = app.mainWindow().findChildren<QMessageBox*>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets.front()->windowModality(), Qt::WindowModal);
    app.cancelSheets();
    EXPECT_EQ(responses, (std::vector<int>{1001, 0}));
}

// A folder the file manager could not show is said on the window, with the platform's reason,
// rather than only logged.
TEST_F(SceneTest, AFolderTheFileManagerCouldNotShowIsSaidOnTheWindowWithWhy) {
    BurlixApp& app = makeScene();
    app.mainWindow().show();
    app.sayFileManagerFailed({"/home/someone/Burlix/Recordings"},
                             "No file manager could show it: dbus-send is not installed, and xdg-open is not installed.");
    const auto sheets = app.mainWindow().findChildren<QMessageBox*>("fileManagerFailed");
    ASSERT_EQ(sheets.size(), 1);
    QMessageBox& sheet = *sheets.front();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.text().toStdString(), "Couldn\u2019t show \u201CRecordings\u201D in the file manager");
    EXPECT_EQ(sheet.informativeText().toStdString(),
              "No file manager could show it: dbus-send is not installed, and xdg-open is not installed.");
    test::saveScreenshot(sheet, sheet.sizeHint());
    // A quit ends it as it ends every sheet.
    const QPointer<QMessageBox> shown(&sheet);
    app.cancelSheets();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.isNull() || !shown->isVisible());
}

TEST_F(SceneTest, TheMainActorRunsOnQtsEventLoopInOrder) {
    std::vector<int> order;
    std::atomic<bool> onOtherThread{false};
    std::thread poster([&] {
        MainActor::async([&] {
            onOtherThread = QThread::currentThread() != QApplication::instance()->thread();
            order.push_back(1);
        });
        MainActor::async([&] { order.push_back(2); });
    });
    poster.join();
    const auto cancelled = MainActor::asyncAfter(0.01, [&] { order.push_back(99); });
    MainActor::asyncAfter(0.02, [&] { order.push_back(3); });
    EXPECT_TRUE(MainActor::executor()->cancel(cancelled));
    EXPECT_FALSE(MainActor::executor()->cancel(cancelled));
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(onOtherThread);
    EXPECT_TRUE(MainActor::isCurrent());
}

}  // namespace
}  // namespace burlix_app_tests
}  // namespace burlix
