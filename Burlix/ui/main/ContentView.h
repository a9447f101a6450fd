#pragma once
// ContentView: the main window's content. A sidebar of tabs (the model's sounds, the Korvath
// hiss page, the model's blocker sounds, then "Live sounds", "Verdicts" and "Settings", under the
// model menu and above the update button while an update is ready) beside the selected tab's
// page, headed by the pop safety banner while Roviro pops are stopped. Every page but the live
// monitor sits in a scroll area ("burlixDetailScroll"); the live monitor takes the column's exact
// size and scrolls its lanes in an area of their own. Each page is built anew whenever its tab is
// selected, through the page factory.
//
// The selection is the stored preference "selectedBurlixTab": a sidebar press writes it, and
// any writer (the menu's Settings item, the selection check) is followed. A stored sound tab
// whose sound the model lacks becomes "Pop" when the content appears and whenever the model
// changes. The window's visibility and focus, the application's active state and the selected
// tab decide the controller's live work (LiveWorkSwitch); the content disappearing (the window
// closed) turns it all off. A sidebar press is timed until its page is built and logged as one
// "tabs" line.
//
// Main thread only. The controller is held weakly (the session owns it): once it is gone the
// content does nothing more. The updater and the defaults must outlive the view.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Burlix/controller/BurlixTab.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Platform/UserDefaults.h"

class QAbstractButton;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace burlix {

class AppUpdater;
class BurlixController;
class InputEvents;
class PopRunawayBanner;
class PublishedAdapter;
class WindowFocusObserver;
class WindowVisibilityObserver;

class ContentView final : public QWidget {
public:
    // The window's least size, its menu bar included: every page shows whole at it beside the
    // sidebar at its least width (a page taller than the window scrolls, the live monitor its
    // lanes). Half of a 1366-wide screen, as a tiling window manager gives it.
    static constexpr int minimumWidth = 650;
    static constexpr int minimumHeight = 500;

    // `windows` gives the display's stacking list for the covered-window test; null never counts
    // the window as covered (offscreen). It must outlive the view.
    ContentView(const std::shared_ptr<BurlixController>& controller, AppUpdater& updater, UserDefaults& defaults,
                MainWindowPages pages, InputEvents* windows = nullptr, QWidget* parent = nullptr);
    ~ContentView() override;

    const BurlixTab& selectedTab() const { return selectedTab_; }
    // The selection check: a sound tab whose sound the model lacks becomes "Pop".
    void validateSelectedTab();
    // The switch of the controller's live work from what the window knows now, and the step that
    // turns it all off.
    void updateVisualizationVisibility();
    void hideVisualization();
    // Tells the page on show whether its live work runs (the live page ticks only then).
    void tellPageWhetherSeen();
    // What the observers report (a report equal to the current value changes nothing).
    void setWindowFocused(bool focused);
    void setWindowVisible(bool visible);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildSidebar();
    QAbstractButton* sidebarButton(const MainWindowModel::SidebarRow& row, QWidget* parent);
    void press(const BurlixTab& tab);
    void followStoredTab();
    void tabChanged();
    void buildPage();
    void refreshFromController();
    void refreshUpdateButton();
    void watchWindow();
    // Takes the window's least size less its menu bar's line as the content's own.
    void fitLeastSize();

    std::weak_ptr<BurlixController> controller_;
    AppUpdater& updater_;
    UserDefaults& defaults_;
    MainWindowPages pages_;
    InputEvents* windows_;
    BurlixTab selectedTab_;
    bool windowFocused_ = false;
    bool windowVisible_ = true;
    bool appeared_ = false;
    std::optional<RoviroModelChoice> shownModel_;
    // The sound and blocker rows the sidebar lists now.
    std::vector<MainWindowModel::SidebarRow> shownSounds_;
    std::vector<MainWindowModel::SidebarRow> shownBlockers_;

    QVBoxLayout* soundRows_ = nullptr;
    QWidget* soundList_ = nullptr;
    QWidget* modelMenuSlot_ = nullptr;
    QVBoxLayout* modelMenuLayout_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* pageColumn_ = nullptr;
    QWidget* pageHolder_ = nullptr;
    QPointer<QWidget> page_;  // the tab's page inside the holder
    QPointer<PopRunawayBanner> banner_;
    std::vector<QAbstractButton*> rows_;
    PublishedAdapter* adapter_ = nullptr;
    QPointer<WindowFocusObserver> focusObserver_;
    QPointer<WindowVisibilityObserver> visibilityObserver_;
    UserDefaults::ObserverToken tabObserver_ = 0;
    std::uint64_t readyVersionToken_ = 0;
};

}  // namespace burlix
