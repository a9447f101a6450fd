#include "Burlix/ui/BurlixApp.h"
#include "Burlix/controller/LatestModelFollower.h"
#include "Burlix/ui/models/ModelPickerMenu.h"
#include "BurlixCore/library/ModelLibrary.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QThreadPool>
#include <QCloseEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMargins>
#include <QMenuBar>
#include <QMessageBox>
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/BurlixSession.h"
#include "Burlix/popgate/PopGatePorts.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Burlix/ui/DisplayProbe.h"
#include "Burlix/ui/DisplayGone.h"
#include "Burlix/ui/HeldSoundOverlay.h"
#include "Burlix/ui/HissLight.h"
#include "Burlix/ui/cues/CallTimerHUD.h"
#include "Burlix/ui/cues/CursorCuePicker.h"
#include "Burlix/ui/cues/ScreenCues.h"
#include "Burlix/ui/stack/CatchUpStackWindow.h"
#include "Burlix/ui/LidMicWarningPill.h"
#include "Burlix/ui/ProgramApplication.h"
#include "Burlix/ui/QtApplicationShell.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/QtMainLoop.h"
#include "Burlix/ui/QtSettingsSnapshotPanels.h"
#include "Burlix/ui/ToolTips.h"
#include "Burlix/ui/WindowRaise.h"
#include "Burlix/views/PointerRest.h"
#include "Burlix/views/WindowFrame.h"
#include "Burlix/ui/main/ContentView.h"
#include "Burlix/ui/hiss/HissContentView.h"
#include "Burlix/ui/main/RecognizerTimingView.h"
#include "Burlix/ui/sounds/BlockerContentView.h"
#include "Burlix/ui/sounds/RoviroSoundContentView.h"
#include "Burlix/ui/sounds/SoundSequenceControls.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Burlix/ui/live/RoviroLiveView.h"
#include "Burlix/ui/main/RoviroPopsPage.h"
#include "Burlix/ui/plots/LastPopPlot.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Burlix/ui/verdicts/VerdictsView.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/InputEvents.h"
#include "Burlix/ui/PlaybackMuteBadge.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

constexpr int windowWidth = 740;
constexpr int windowHeight = 680;

// The main window: closing it hides it only where `onClose` allows (with a tray to bring it back).
class MainWindow final : public QMainWindow {
public:
    // Answers whether the close may hide the window.
    std::function<bool()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (onClose && !onClose()) {
            event->ignore();
            return;
        }
        event->accept();
    }
};

// The usable areas of the screens, the primary first.
std::vector<WindowFrame::Rect> usableScreens() {
    std::vector<WindowFrame::Rect> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const WindowFrame::Rect rect{area.x(), area.y(), area.width(), area.height()};
        screens.insert(screen == primary ? screens.begin() : screens.end(), rect);
    }
    return screens;
}

// The frame the window manager put around `window`; none before it has framed it.
QMargins frameMargins(const QWidget& window) {
    const QRect inner = window.geometry();
    const QRect outer = window.frameGeometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

// A message that opens where the user looks, over the main window while that shows, else at the
// pointer (the window may be hidden in the tray or minimised), and whole on its screen with the
// window manager's frame: left to itself it opened at the screen's top-left corner, its title bar
// off the screen.
class MessageNearby final : public QMessageBox {
public:
    MessageNearby(Icon icon, const QString& title, const QString& text, QWidget& window)
        : QMessageBox(icon, title, text, QMessageBox::Ok, &window), window_(window) {}

    // After its text grew: moved the least that keeps it whole on its screen.
    void keepOnScreen() {
        if (isVisible()) place(frameGeometry());
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);  // sizes the box to its text
        const bool windowShows = window_.isVisible() && !window_.isMinimized();
        place(windowShows ? window_.frameGeometry() : QRect(QCursor::pos(), QSize(0, 0)));
    }

private:
    void place(const QRect& anchor) {
        // Until the box has a frame of its own, the main window's tells how large it will be.
        QMargins frame = frameMargins(*this);
        if (frame.isNull()) frame = frameMargins(window_);
        const QSize framed = size().grownBy(frame);
        const auto placed = WindowFrame::centredOn({anchor.x(), anchor.y(), anchor.width(), anchor.height()},
                                                   framed.width(), framed.height(), usableScreens());
        // The box's own area: Qt asks the window manager for exactly it (static gravity).
        if (placed) setGeometry(QRect(QPoint(placed->x + frame.left(), placed->y + frame.top()), size()));
    }

    QWidget& window_;
};

QAction* addAction(QMenu& menu, const char* objectName, const QString& title, std::function<void()> action,
                   const QKeySequence& shortcut = {}) {
    QAction* item = menu.addAction(title);
    item->setObjectName(objectName);
    item->setShortcut(shortcut);
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] {
        if (action) action();
    });
    return item;
}

// The program's icon with a pause badge at its lower right: Roviro pops are paused.
QIcon pausedIcon(const QIcon& normal) {
    constexpr int side = 64;
    QPixmap picture = normal.pixmap(side, side);
    if (picture.isNull()) picture = QPixmap(side, side);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF badge(side * 0.42, side * 0.42, side * 0.56, side * 0.56);
    painter.setPen(QPen(Qt::white, side * 0.04));
    painter.setBrush(QColor(0xD9, 0x6C, 0x00));
    painter.drawEllipse(badge);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const double barWidth = badge.width() * 0.16;
    const double barHeight = badge.height() * 0.46;
    const double top = badge.center().y() - barHeight / 2;
    painter.drawRect(QRectF(badge.center().x() - barWidth * 1.5, top, barWidth, barHeight));
    painter.drawRect(QRectF(badge.center().x() + barWidth * 0.5, top, barWidth, barHeight));
    painter.end();
    return QIcon(picture);
}

// Runs `work` on the main actor and waits for its answer, a few seconds at most (the main actor
// may be busy, or its loop already ended at quitting): without one, the empty answer (false,
// nothing offered). On the main actor itself it runs at once.
template <typename Answer>
Answer answerOnMainActor(std::function<Answer()> work) {
    if (MainActor::isCurrent()) return work();
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    MainActor::async([answer, work = std::move(work)] { answer->set_value(work()); });
    if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Answer{};
    return answered.get();
}

}  // namespace

struct BurlixApp::Widgets {
    ApplicationShell& shell;
    AppUpdater& updater;
    UserDefaults& defaults;
    Actions actions;
    ContentFactory makeContent;
    MainWindow window;
    QMenu* applicationMenu = nullptr;
    QMenu* fileMenu = nullptr;
    QAction* restartToUpdate = nullptr;
    QAction* checkForUpdates = nullptr;
    QAction* updateSeparator = nullptr;
    std::unique_ptr<QMenu> trayMenu;
    std::unique_ptr<QSystemTrayIcon> tray;
    int trayNotices = 0;  // times closing the window said the program stays in the tray
    QPointer<MessageNearby> missedCallSaved;  // the last missed call's message while it shows (saved or held)
    // A hiss-scroll test chosen from the tray, waiting for the pointer to be placed.
    std::optional<PointerRest> pointerRest;
    QElapsedTimer pointerClock;
    QTimer pointerPoll;
    std::vector<std::function<void()>> unsubscribe;
    // The controller whose runaway stop the tray shows, and its subscription.
    std::shared_ptr<BurlixController> runawayController;
    Published<bool>::Token runawayToken = 0;

    Widgets(ApplicationShell& givenShell, AppUpdater& givenUpdater, UserDefaults& givenDefaults, Actions givenActions)
        : shell(givenShell), updater(givenUpdater), defaults(givenDefaults), actions(std::move(givenActions)) {}
};

BurlixApp::BurlixApp(ApplicationShell& shell, AppUpdater& updater, UserDefaults& defaults, Actions actions, bool withTray,
                     ContentFactory makeContent)
    : widgets_(std::make_unique<Widgets>(shell, updater, defaults, std::move(actions))) {
    Widgets& w = *widgets_;
    w.makeContent = std::move(makeContent);
    w.window.setObjectName("main");
    w.window.setWindowTitle("Burlix");
    w.window.setWindowIcon(icon());
    w.window.resize(windowWidth, windowHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        w.window.move(available.center() - QPoint(windowWidth / 2, windowHeight / 2));
    }
    restoreWindowFrame();

    // Application menu: update items (shown as the bridge says), the test and record items,
    // settings and quit. ⌘ is Ctrl here.
    w.applicationMenu = w.window.menuBar()->addMenu("Burlix");
    w.applicationMenu->setObjectName("applicationMenu");
    w.restartToUpdate = addAction(*w.applicationMenu, "restartToUpdate", "Restart to Update", [this] {
        widgets_->updater.restartToUpdate();
    });
    w.checkForUpdates = addAction(*w.applicationMenu, "checkForUpdates", "Check for Updates", [this] {
        widgets_->updater.checkInBackground();
    });
    w.updateSeparator = w.applicationMenu->addSeparator();
    addAction(*w.applicationMenu, "recordMissedCall", "Record Missed Call", w.actions.recordMissedCall,
              QKeySequence(Qt::CTRL | Qt::Key_E));
    addAction(*w.applicationMenu, "previewPopAnimation", "Preview Pop Animation", w.actions.previewPopAnimation,
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P));
    addAction(*w.applicationMenu, "testHissScroll", "Test Hiss Scroll", w.actions.testHissScroll,
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_H));
    w.applicationMenu->addSeparator();
    addAction(*w.applicationMenu, "settings", "Settings…", [this] { openSettings(); }, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    w.applicationMenu->addSeparator();
    addAction(*w.applicationMenu, "quit", "Quit Burlix", [this] { widgets_->shell.terminate(); },
              QKeySequence(Qt::CTRL | Qt::Key_Q));

    w.fileMenu = w.window.menuBar()->addMenu("File");
    w.fileMenu->setObjectName("fileMenu");
    addAction(*w.fileMenu, "importSettings", "Import Settings Snapshot…", w.actions.importSettings);
    addAction(*w.fileMenu, "exportSettings", "Export Settings Snapshot…", w.actions.exportSettings);
    w.fileMenu->addSeparator();

    if (withTray) {
        w.trayMenu = std::make_unique<QMenu>();
        addAction(*w.trayMenu, "showWindow", "Show Burlix", [this] { bringForward(); });
        w.trayMenu->addSeparator();
        for (QAction* action : w.applicationMenu->actions()) {
            if (action->objectName() != "testHissScroll") {
                w.trayMenu->addAction(action);
                continue;
            }
            // From the tray the pointer is on the panel: the test waits until it is placed.
            addAction(*w.trayMenu, "trayTestHissScroll", "Test Hiss Scroll", [this] { testHissScrollFromTray(); });
        }
        w.tray = std::make_unique<QSystemTrayIcon>(icon());
        w.tray->setToolTip("Burlix");
        w.tray->setContextMenu(w.trayMenu.get());
        // A left click shows the window; the menu belongs to the other button.
        QObject::connect(w.tray.get(), &QSystemTrayIcon::activated, &w.window, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) bringForward();
        });
        w.tray->show();
    }

    // Ten looks a second at the pointer, only while a test from the tray waits for it.
    w.pointerPoll.setInterval(100);
    QObject::connect(&w.pointerPoll, &QTimer::timeout, &w.window, [this] { pointerPolled(); });

    w.window.onClose = [this] {
        Widgets& self = *widgets_;
        if (self.tray) {
            // The window goes but the program keeps listening: said once, where it went.
            if (self.trayNotices == 0) {
                ++self.trayNotices;
                self.tray->showMessage("Burlix is still listening",
                                       "Closing the window leaves Burlix in the tray. Click its icon to show the window; "
                                       "quit from its menu.",
                                       self.tray->icon());
            }
            return true;
        }
        // Without a tray nothing could bring a hidden window back, and the program would go on
        // listening and clicking unseen: the window stays, minimised unless the user quits.
        if (self.actions.askToQuitOnClose ? self.actions.askToQuitOnClose()
                                          : QMessageBox::question(nullptr, "Burlix", "Quit Burlix?") == QMessageBox::Yes) {
            self.shell.terminate();
        } else {
            self.window.showMinimized();
        }
        return false;
    };

    // The menus follow the bridge as it changes.
    const auto refresh = [this](const auto&) { refreshUpdateItems(); };
    const auto enabled = updater.isEnabled.subscribe(refresh);
    const auto ready = updater.readyVersion.subscribe(refresh);
    const auto canCheck = updater.canCheck.subscribe(refresh);
    w.unsubscribe.push_back([&updater, enabled, ready, canCheck] {
        updater.isEnabled.unsubscribe(enabled);
        updater.readyVersion.unsubscribe(ready);
        updater.canCheck.unsubscribe(canCheck);
    });
    refreshUpdateItems();
    rebuildContent();
}

BurlixApp::~BurlixApp() {
    followRunawayStop(nullptr);
    for (auto& unsubscribe : widgets_->unsubscribe) unsubscribe();
}

void BurlixApp::followRunawayStop(std::shared_ptr<BurlixController> controller) {
    Widgets& w = *widgets_;
    if (w.runawayController) w.runawayController->isPopRunawayStopped.unsubscribe(w.runawayToken);
    w.runawayController = std::move(controller);
    if (!w.runawayController) {
        showRunawayStop(false);
        return;
    }
    w.runawayToken = w.runawayController->isPopRunawayStopped.subscribe([this](bool stopped) { showRunawayStop(stopped); });
    showRunawayStop(*w.runawayController->isPopRunawayStopped);
}

void BurlixApp::showRunawayStop(bool stopped) {
    Widgets& w = *widgets_;
    if (!w.tray) return;
    w.tray->setToolTip(stopped ? runawayToolTip : "Burlix");
    w.tray->setIcon(stopped ? pausedIcon(icon()) : icon());
}

bool BurlixApp::sayInTray(const std::string& title, const std::string& message) {
    Widgets& w = *widgets_;
    if (!w.tray || !w.tray->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
    w.tray->showMessage(QString::fromStdString(title), QString::fromStdString(message), QSystemTrayIcon::Warning, 10'000);
    return true;
}

RunawayDesktopNotice BurlixApp::runawayNotice(std::shared_ptr<BurlixApp*> scene) {
    RunawayDesktopNotice notice;
    notice.tray = [scene] {
        return answerOnMainActor<RunawayDesktopNotice::Tray>([scene] {
            RunawayDesktopNotice::Tray offered;
            const QSystemTrayIcon* icon = *scene != nullptr ? (*scene)->tray() : nullptr;
            offered.iconVisible = icon != nullptr && icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
            offered.showsMessages = QSystemTrayIcon::supportsMessages();
            return offered;
        });
    };
    notice.trayMessage = [scene](const std::string& title, const std::string& message) {
        return answerOnMainActor<bool>(
            [scene, title, message] { return *scene != nullptr && (*scene)->sayInTray(title, message); });
    };
    // The window's every page is headed by the runaway banner while the stop holds.
    notice.raiseWindow = [scene] {
        return answerOnMainActor<bool>([scene] {
            if (*scene == nullptr) return false;
            (*scene)->bringForward();
            return true;
        });
    };
    return notice;
}

void BurlixApp::restoreWindowFrame() {
    Widgets& w = *widgets_;
    const auto stored = w.defaults.string(WindowFrame::defaultsKey);
    const auto frame = stored ? WindowFrame::parse(*stored) : std::nullopt;
    if (!frame) return;
    const QSize smallest = w.window.minimumSize();
    const auto rect = WindowFrame::placed(frame->rect, usableScreens(), {0, 0, smallest.width(), smallest.height()});
    if (!rect) return;
    // The window's own area, before it is first mapped: Qt asks the window manager for exactly this
    // area (static gravity), whatever frame the manager then puts around it.
    w.window.setGeometry(rect->x, rect->y, rect->width, rect->height);
    if (frame->maximized) w.window.setWindowState(w.window.windowState() | Qt::WindowMaximized);
}

void BurlixApp::saveWindowFrame() {
    Widgets& w = *widgets_;
    const bool maximized = w.window.isMaximized();
    // A maximised window keeps the size it had before, to come back to.
    QRect area = maximized ? w.window.normalGeometry() : w.window.geometry();
    if (!area.isValid()) area = w.window.geometry();
    if (!area.isValid()) return;
    const std::string written =
        WindowFrame::text({{area.x(), area.y(), area.width(), area.height()}, maximized});
    if (w.defaults.string(WindowFrame::defaultsKey) == written) return;
    (void)w.defaults.set(WindowFrame::defaultsKey, written);
}

QMainWindow& BurlixApp::mainWindow() { return widgets_->window; }
QMenu& BurlixApp::applicationMenu() { return *widgets_->applicationMenu; }
QMenu& BurlixApp::fileMenu() { return *widgets_->fileMenu; }
QSystemTrayIcon* BurlixApp::tray() { return widgets_->tray.get(); }
int BurlixApp::trayNotices() const { return widgets_->trayNotices; }

void BurlixApp::testHissScrollFromTray() {
    Widgets& w = *widgets_;
    if (!w.actions.testHissScroll || !w.tray) return;
    const QPoint chosen = QCursor::pos();
    const QRect icon = w.tray->geometry();
    w.pointerClock.start();
    w.pointerRest.emplace(CuePoint{double(chosen.x()), double(chosen.y())},
                          CueRect{double(icon.x()), double(icon.y()), double(icon.width()), double(icon.height())}, 0.0);
    w.tray->showMessage("Test Hiss Scroll", "Place the pointer over something that scrolls and hold it still.", w.tray->icon(),
                        4000);
    w.pointerPoll.start();
}

void BurlixApp::pointerPolled() {
    Widgets& w = *widgets_;
    if (!w.pointerRest) {
        w.pointerPoll.stop();
        return;
    }
    const QPoint pointer = QCursor::pos();
    const auto verdict = w.pointerRest->observe({double(pointer.x()), double(pointer.y())},
                                                double(w.pointerClock.elapsed()) / 1000.0);
    if (verdict == PointerRest::Verdict::waiting) return;
    w.pointerPoll.stop();
    w.pointerRest.reset();
    if (verdict == PointerRest::Verdict::rested) w.actions.testHissScroll();
}

QIcon BurlixApp::icon() {
    // The program's own picture (the one its desktop entry names), else a stock one.
    if (const auto file = Bundle::resource("burlix", "png", "icons")) {
        const QIcon own(QString::fromStdString(file->string()));
        if (!own.isNull()) return own;
    }
    return QApplication::style()->standardIcon(QStyle::SP_MediaVolume);
}

void BurlixApp::refreshUpdateItems() {
    Widgets& w = *widgets_;
    const bool enabled = *w.updater.isEnabled;
    const auto& version = *w.updater.readyVersion;
    w.restartToUpdate->setVisible(enabled && version.has_value());
    if (version) w.restartToUpdate->setText(QString::fromStdString("Restart to Update to " + *version));
    w.checkForUpdates->setVisible(enabled);
    w.checkForUpdates->setEnabled(*w.updater.canCheck);
    w.updateSeparator->setVisible(enabled);
}

void BurlixApp::openSettings() {
    (void)widgets_->defaults.set("selectedBurlixTab", std::string("Settings"));
    bringForward();
}

void BurlixApp::bringForward() { bringWindowBack(widgets_->window); }

void BurlixApp::rebuildContent() {
    Widgets& w = *widgets_;
    // The old content goes first: hiding it turns its controller's live work off, before the new
    // content's appearance turns on what the new controller needs.
    if (QWidget* old = w.window.takeCentralWidget()) {
        old->hide();
        delete old;
    }
    QWidget* content = w.makeContent ? w.makeContent() : nullptr;
    if (content == nullptr) content = new QWidget;
    w.window.setCentralWidget(content);
}

void BurlixApp::cancelSheets() {
    std::vector<QWidget*> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog*>(window) == nullptr) windows.push_back(window);
    }
    BurlixControlServer::cancelSheetTrees(
        windows,
        [](QWidget* window) {
            std::vector<QWidget*> sheets;
            for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
                if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) sheets.push_back(dialog);
            }
            return sheets;
        },
        [](QWidget*, QWidget* sheet) {
            if (auto* dialog = qobject_cast<QDialog*>(sheet)) dialog->reject();
        });
}

void BurlixApp::sayFileManagerFailed(const std::vector<std::filesystem::path>& items, const std::string& why) {
    const std::string text = items.empty() ? std::string("Couldn\u2019t open the file manager")
                                           : "Couldn\u2019t show \u201C" + items.front().filename().string() +
                                                 "\u201D in the file manager";
    // What a missed call just saved is asked to show lies in its day's folder: the failure goes
    // under the message that says where the call was saved.
    if (MessageNearby* saved = widgets_->missedCallSaved; saved != nullptr && saved->isVisible() && !items.empty()) {
        const QString day = saved->property("burlixDay").toString();
        const QString shown = QString::fromStdString(items.front().string());
        if (!day.isEmpty() && (shown == day || shown.startsWith(day + "/"))) {
            saved->setInformativeText(QString::fromStdString(text + ": " + why));
            saved->keepOnScreen();
            return;
        }
    }
    auto* box = new QMessageBox(QMessageBox::Warning, "Burlix", QString::fromStdString(text), QMessageBox::Ok,
                                &mainWindow());
    box->setObjectName("fileManagerFailed");
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString::fromStdString(why));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BurlixApp::sayMissedCall(const char* objectName, const std::string& title, const std::string& text,
                              const std::string& detail) {
    if (widgets_->missedCallSaved) widgets_->missedCallSaved->close();
    // The pill at the pointer comes and goes; this stays until read. Not modal: the window
    // stays usable while it shows.
    auto* box = new MessageNearby(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                                  mainWindow());
    box->setObjectName(objectName);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString::fromStdString(detail));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    widgets_->missedCallSaved = box;
    box->show();
}

void BurlixApp::sayMissedCallSaved(const std::filesystem::path& folder) {
    sayMissedCall("missedCallSaved", "Missed Call Saved", "Missed call saved in \u201C" + folder.string() + "\u201D", "");
    // Missed-call folders lie in "<day>/Missed/".
    widgets_->missedCallSaved->setProperty("burlixDay", QString::fromStdString(folder.parent_path().parent_path().string()));
}

void BurlixApp::sayMissedCallHeld(const std::string& reason) {
    std::string wait = MissedCall::heldWait(reason);
    if (!wait.empty()) wait.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(wait.front())));
    sayMissedCall("missedCallHeld", "Missed Call Not Saved Yet", "Missed call not saved yet", wait + ".");
}

std::function<void()> BurlixApp::recordMissedCallAction(const Published<std::shared_ptr<BurlixController>>& controller,
                                                        std::function<void(const std::filesystem::path& folder)> saved,
                                                        std::function<void(const std::string& reason)> held) {
    return [&controller, saved = std::move(saved), held = std::move(held)] {
        const auto& current = *controller;
        if (!current) return;
        BurlixController::MissedCallHeld waits;
        if (held) waits = [held](const std::string& reason, const std::filesystem::path&) { held(reason); };
        current->recordMissedCall(
            [saved](const SavedPop* clip, const MissedCallLocator::Explained* explained) {
                if (clip == nullptr || !saved) return;
                saved(explained != nullptr ? explained->folder : clip->audioURL.parent_path());
            },
            std::move(waits));
    };
}

bool BurlixApp::displayAvailable() {
    // Qt aborts on a display it cannot open, so the display is probed before any Qt object.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb") return true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    return xDisplayOpens(name);
}

MainWindowPages BurlixApp::programPages(MainWindowPages::Make settings) {
    MainWindowPages pages;
    pages.set(MainWindowPages::Entry::pop, [](const MainWindowPages::Context& context) -> QWidget* {
        auto* page = new RoviroPopsPage(context.controller, UserDefaults::standard());
        page->setRecognitionPlot(SoundRecognitionHistoryView::forPop(context.controller));
        page->setLastPopPlot(LastPopPlot::forController(context.controller));
        page->setSoundSequenceControls(
            new SoundSequenceControls(context.controller, RoviroSound::pop, UserDefaults::standard(), true));
        page->setRecognizerTimingView(new RecognizerTimingView(context.controller));
        auto* cuePicker = new CursorCuePicker(context.controller, CursorCueTarget::popClick(), "popCursorStyle", "Cursor cue");
        cuePicker->setTitleHidden(true);
        page->setCursorCuePicker(cuePicker);
        return page;
    });
    pages.set(MainWindowPages::Entry::sound, [](const MainWindowPages::Context& context) -> QWidget* {
        if (!context.sound) return nullptr;
        return new RoviroSoundContentView(context.controller, *context.sound);
    });
    pages.set(MainWindowPages::Entry::korvathHiss, [](const MainWindowPages::Context& context) -> QWidget* {
        return new HissContentView(context.controller, UserDefaults::standard());
    });
    pages.set(MainWindowPages::Entry::blocker, [](const MainWindowPages::Context& context) -> QWidget* {
        if (!context.sound) return nullptr;
        return new BlockerContentView(context.controller, *context.sound, UserDefaults::standard());
    });
    pages.set(MainWindowPages::Entry::liveSounds, [](const MainWindowPages::Context& context) -> QWidget* {
        return new RoviroLiveView(context.controller);
    });
    pages.set(MainWindowPages::Entry::verdicts, [](const MainWindowPages::Context&) -> QWidget* {
        return new VerdictsView();
    });
    // The sidebar's model menu: a pick by hand may end newest-model following.
    pages.set(MainWindowPages::Entry::modelMenu, [](const MainWindowPages::Context& context) -> QWidget* {
        return new ModelPickerMenu(context.controller, ModelLibrary::shared(), UserDefaults::standard(),
                                   [] { LatestModelFollower::shared().liveModelChosenByHand(); });
    });
    pages.set(MainWindowPages::Entry::settings, std::move(settings));
    return pages;
}

int BurlixApp::main(int argc, char** argv, BurlixAppDelegate::Services services) {
    // Before any display opens, the probe's too: a display that goes away from here on ends the
    // program with the display-gone status, never by Xlib's or Qt's exit or abort.
    DisplayGoneWatch::prepare();
    if (!displayAvailable()) {
        DisplayGoneWatch::goOnWithoutDisplay();
        return ApplicationShell::runHeadless(std::move(services));
    }

    ProgramApplication application(argc, argv);
    // Qt's raster painting splits each large fill into pieces for the global thread pool and waits
    // for them. The program's overlays paint small frames many times a second, and on a machine
    // where waking a thread costs more than the fill, every piece was a wakeup: thousands a second
    // while a card moved. One pooled thread takes a frame's pieces with one wakeup.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QApplication::setApplicationName("Burlix");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(icon());
    ToolTips::install(application);
    const auto executor = std::make_shared<QtMainExecutor>();
    MainActor::install(executor);

    QtApplicationShell shell(executor.get());
    BurlixAppDelegate delegate(shell, std::move(services));
    shell.attach(delegate);
    // From here on, a display that goes away ends the program as a quit does (before, at once).
    DisplayGoneWatch displayGone(shell, *executor);
    // The on-screen parts every controller of the session is handed: set before the session
    // makes its first controller.
    HissLight hissLight;
    BurlixSession::programScreen.hissLight = &hissLight;
    // The microphone warning sits beside the not-listening badge, which re-places it whenever
    // it comes or goes.
    PlaybackMuteBadge muteBadge;
    LidMicWarningPill lidMicPill;
    lidMicPill.muteBadgeShown = [&muteBadge] { return muteBadge.window() != nullptr; };
    muteBadge.reshowLidWarning = [&lidMicPill] { lidMicPill.reshow(); };
    BurlixSession::programScreen.lidMicBadge = &lidMicPill;
    // The held-sound cue follows the pointer and lasts a moment past each refresh.
    HeldSoundOverlay heldOverlay;
    BurlixSession::programScreen.updateHeldVisual = [&heldOverlay](const std::optional<RoviroSound>& sound,
                                                                   HeldSoundCueStyle style) {
        heldOverlay.update(sound, style, HeldSoundOverlay::controllerLifetime);
    };
    // The pop ripple and the cursor cues at the pointer.
    ScreenCues screenCues;
    BurlixSession::programScreen.cues = &screenCues;
    // The catch-up cards in their corner; each controller's stack takes the window over.
    CatchUpStackWindow stackWindow;
    BurlixSession::programScreen.makeCatchUpPanel = [&stackWindow] { return stackWindow.makePanel(); };
    // A call's time shown beside the review card stands next to the card the window shows.
    CallTimerHUD::shared().cardSpot = [&stackWindow] { return stackWindow.cardSpot(); };
    // The runaway stop told through the tray or the window: the scene they belong to is made
    // after the session's first controller, and named here once it is.
    const auto runawayScene = std::make_shared<BurlixApp*>(nullptr);
    BurlixSession::programScreen.runawayNotice = runawayNotice(runawayScene);
    BurlixSession& session = BurlixAppDelegate::applicationSession();
    QtSettingsSnapshotPanels snapshotPanels;
    Actions actions;
    actions.importSettings = [&session, &snapshotPanels] { session.chooseSettingsToImport(snapshotPanels); };
    actions.exportSettings = [&session, &snapshotPanels] { session.chooseSettingsToExport(snapshotPanels); };
    // Said on the window once saved (the scene is made below, before any menu can be used).
    BurlixApp* shownOn = nullptr;
    actions.recordMissedCall = recordMissedCallAction(
        session.controller,
        [&shownOn](const std::filesystem::path& folder) {
            if (shownOn != nullptr) shownOn->sayMissedCallSaved(folder);
        },
        [&shownOn](const std::string& reason) {
            if (shownOn != nullptr) shownOn->sayMissedCallHeld(reason);
        });
    // Super+E takes the menu's road: a call saved by the key is said in the window too, before
    // anything the file manager may fail to show of it.
    BurlixAppDelegate::recordMissedCallFromWindow = actions.recordMissedCall;
    actions.testHissScroll = [&session] {
        if (const auto& controller = *session.controller) controller->previewHissScroll();
    };
    actions.previewPopAnimation = [&session] {
        if (const auto& controller = *session.controller) controller->showPopVisualization(PopEventSource::native, std::nullopt);
    };
    // The main window's pages of other parts come through this one factory; the entries nobody
    // has filled yet say so on their page.
    // The settings pages' disk scans and service calls: waited for (and asked to stop) when the
    // window is gone, before the registries they read are destroyed at exit.
    BackgroundThreads settingsWork;
    MainWindowPages pages = programPages(GeneralSettingsView::pageMaker([&settingsWork] {
        return SettingsEnvironment::system(UserDefaults::standard(), CaptureLayout::defaultClipsRoot(), settingsWork);
    }));
    BurlixApp::ContentFactory makeContent = [&session, &pages]() -> QWidget* {
        const auto& controller = *session.controller;
        if (!controller) return nullptr;
        return new ContentView(controller, AppUpdater::shared(), UserDefaults::standard(), pages, &InputEvents::shared());
    };
    BurlixApp scene(shell, AppUpdater::shared(), UserDefaults::standard(), std::move(actions),
                    QSystemTrayIcon::isSystemTrayAvailable(), std::move(makeContent));
    // The window's content belongs to the session's current controller: a new controller (after
    // a settings import) gets new content.
    shownOn = &scene;
    *runawayScene = &scene;
    scene.followRunawayStop(*session.controller);
    const auto controllerChanged = session.controller.subscribe([&scene](const auto& controller) {
        scene.rebuildContent();
        scene.followRunawayStop(controller);
    });
    // A folder or clip the file manager could not show is said on screen, with why, not only logged.
    fileManagerFailed = [&scene](const std::vector<std::filesystem::path>& items, const std::string& why) {
        MainActor::async([&scene, items, why] { scene.sayFileManagerFailed(items, why); });
    };
    BurlixControlServer::requestTermination = [&shell] { shell.terminate(); };
    BurlixControlServer::cancelSheetsForQuit = [&scene] { scene.cancelSheets(); };
    BurlixControlServer::bringWindowForward = [&scene] { scene.bringForward(); };
    ApplicationShell::forwardTerminationSignals([&shell] { shell.terminate(); });

    // The not-listening badge follows the playback guard's muting.
    QuickLookPlaybackGuard::shared().setOnMutingChanged([&muteBadge](bool muting) { muteBadge.show(muting); });

    displayGone.afterLoop = [&scene] { scene.saveWindowFrame(); };

    scene.mainWindow().show();
    QtMainLoop::observeForLedger();
    MainActor::async([&delegate] { delegate.applicationDidFinishLaunching(); });
    QtMainLoop::exec();
    displayGone.stop();
    scene.saveWindowFrame();
    BurlixAppDelegate::recordMissedCallFromWindow = nullptr;
    fileManagerFailed = nullptr;
    BurlixControlServer::requestTermination = nullptr;
    BurlixControlServer::cancelSheetsForQuit = nullptr;
    BurlixControlServer::bringWindowForward = nullptr;
    session.controller.unsubscribe(controllerChanged);
    *runawayScene = nullptr;
    scene.followRunawayStop(nullptr);
    QuickLookPlaybackGuard::shared().setOnMutingChanged(nullptr);
    hissLight.hide();
    heldOverlay.hide(std::nullopt);
    BurlixSession::programScreen = {};
    CallTimerHUD::shared().cardSpot = nullptr;
    return shell.exitStatus();
}

}  // namespace burlix
