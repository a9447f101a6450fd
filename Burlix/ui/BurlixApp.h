#pragma once
// BurlixApp: the application's scene on Qt 6 Widgets: the one main window ("main", titled
// "Burlix", 740 × 680 centred at the first launch, then where the user last left it), the
// application's menus, and a tray icon with the same menu and Quit. Closing the window never
// quits: with a tray the window hides and the application stays there; without one the user is
// asked whether to quit, and the window stays (minimised when the answer is no), since nothing
// could bring a hidden one back. Every quit (menu, tray, control socket, SIGTERM, SIGINT) goes
// through the shell to BurlixAppDelegate, which decides when the process may end. A second launch
// has the control socket's "show" bring the window forward.
//
// While the runaway stop holds Roviro pops, the tray's tool tip says so and its icon wears a pause
// badge; both return to normal when the user resumes. Where the alert tool cannot tell of the
// stop, the tray's message does, or the window comes forward with its banner.
//
// Menus follow the update bridge's published state: "Restart to Update to <version>" only while
// updates are on and one is ready, "Check for Updates" only while updates are on (enabled while
// the updater can check), each with its separator.
//
// Threads: the application's thread (the main actor) only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/app/ApplicationShell.h"
#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Platform/Published.h"

class QAction;
class QIcon;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace burlix {

class AppUpdater;
class BurlixController;
class UserDefaults;
struct RunawayDesktopNotice;

class BurlixApp {
public:
    // The menu operations of the session and its controller; an empty entry does nothing.
    struct Actions {
        std::function<void()> importSettings;
        std::function<void()> exportSettings;
        std::function<void()> recordMissedCall;
        std::function<void()> previewPopAnimation;
        std::function<void()> testHissScroll;
        // Asked when the window closes and there is no tray: true quits.
        std::function<bool()> askToQuitOnClose;
    };

    // Makes the window's content for the session's current controller (the main window's
    // sidebar and pages); called at construction and by every `rebuildContent`. Empty: the
    // window stays blank.
    using ContentFactory = std::function<QWidget*()>;

    // A QApplication must exist. `withTray` false leaves the tray out (as where none exists).
    BurlixApp(ApplicationShell& shell, AppUpdater& updater, UserDefaults& defaults, Actions actions, bool withTray,
              ContentFactory makeContent = {});
    ~BurlixApp();
    BurlixApp(const BurlixApp&) = delete;
    BurlixApp& operator=(const BurlixApp&) = delete;

    QMainWindow& mainWindow();
    QMenu& applicationMenu();
    QMenu& fileMenu();
    QSystemTrayIcon* tray();
    // How many times closing the window said that the program stays in the tray (at most once).
    int trayNotices() const;
    // The program's icon: resources/icons/burlix.png, the picture its desktop entry uses.
    static QIcon icon();

    // Stores "Settings" under "selectedBurlixTab", opens the window "main" (or brings it forward)
    // and activates the application.
    void openSettings();
    // Shows the window "main" on the current workspace (restored when minimised), raises it and
    // activates the application.
    void bringForward();
    // The tray's "Test Hiss Scroll": asks the user to place the pointer, then runs the test where
    // it rests (the pointer is on the tray's menu when the item is chosen).
    void testHissScrollFromTray();
    // Makes the window's content anew (for a new controller of the session); the old content
    // goes first, so that it turns its controller's live work off.
    void rebuildContent();
    // Keeps where the main window stands (its own area, and whether it is maximised) in the user
    // defaults, for the next launch, which opens it there (fitted to the screens it finds).
    void saveWindowFrame();
    // Shows the menus' update items as the bridge's state says.
    void refreshUpdateItems();
    // The tray follows `controller`'s runaway stop (tool tip and icon) until another controller
    // or none is given.
    void followRunawayStop(std::shared_ptr<BurlixController> controller);
    // The tray's tool tip and icon for a latched (or cleared) runaway stop.
    void showRunawayStop(bool stopped);
    // Shows `title` and `message` as the tray icon's message; false where there is no tray.
    bool sayInTray(const std::string& title, const std::string& message);
    // The window's ways of telling of a runaway stop, for the alert (any thread): what the tray
    // offers, its message and the window raised with its banner, each on the main actor for the scene
    // `*scene` names there (none yet, or none any more: nothing is shown). Each waits for the
    // main actor's answer for a few seconds at most.
    static RunawayDesktopNotice runawayNotice(std::shared_ptr<BurlixApp*> scene);
    static constexpr const char* runawayToolTip =
        "Burlix: Roviro pops paused after too many pops. Open Burlix and choose Resume Roviro pops.";
    // Ends every open sheet, nested sheets before the windows they are attached to.
    void cancelSheets();
    // Says on a sheet of the main window that the file manager could not show `items`, and `why`
    // (the platform's reason: which of its ways was missing or failed).
    // A missed call saved from the menu said on the window with where it is, which a file manager
    // that then cannot show it does not hide: its failure is added to the same message.
    void sayFileManagerFailed(const std::vector<std::filesystem::path>& items, const std::string& why);
    void sayMissedCallSaved(const std::filesystem::path& folder);
    // A missed call whose save waits for a passing cause (a full disk) said on the window, as the
    // control socket's reply says it: "Missed call not saved yet" and what it waits for
    // (`MissedCall::heldWait` of the cause's name). The message that the call was saved replaces it.
    void sayMissedCallHeld(const std::string& reason);

    // The menu's "Record Missed Call": the current controller records a missed call, as Super+E
    // does; `held` is told the cause when the save must wait (a full disk), and `saved` the
    // folder it was saved in; before the session has a controller, nothing.
    static std::function<void()> recordMissedCallAction(
        const Published<std::shared_ptr<BurlixController>>& controller,
        std::function<void(const std::filesystem::path& folder)> saved = {},
        std::function<void(const std::string& reason)> held = {});

    // Whether a Qt window system can be used: an explicit QT_QPA_PLATFORM other than "xcb", or
    // an X display that opens.
    static bool displayAvailable();
    // The main window's pages and model menu as the program builds them; `settings` makes the
    // Settings tab's view.
    static MainWindowPages programPages(MainWindowPages::Make settings);
    // The application's run: headless without a display, else the Qt scene with the delegate
    // launched on Qt's event loop. Returns the process status.
    static int main(int argc, char** argv, BurlixAppDelegate::Services services);

private:
    void pointerPolled();
    // Shows a missed call's message (`objectName`), replacing the last one.
    void sayMissedCall(const char* objectName, const std::string& title, const std::string& text,
                       const std::string& detail);
    // Opens the window where `saveWindowFrame` left it; the default place when nothing is kept.
    void restoreWindowFrame();

    struct Widgets;
    std::unique_ptr<Widgets> widgets_;
};

}  // namespace burlix
