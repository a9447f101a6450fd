#pragma once
// ModelPickerMenu: the sidebar's pull-down of Roviro models under "Roviro model". It shows
// `ModelListing::menu` (date sections, the live model checked, new catalogue models starred),
// makes a pick live through `ModelListing::use` and then tells the newest-model follower, and
// leads to Settings → Models for the whole list, scrolled to the model browser. Built once;
// refreshed under a QSignalBlocker whenever the library or the live model is published.
//
// Main thread only.
#include <functional>
#include <memory>

#include <QIcon>
#include <QToolButton>

#include "Burlix/views/ModelListing.h"

class QMenu;

namespace burlix {

class BurlixController;
class ControlledController;
class ModelLibrary;
class PublishedAdapter;
class UserDefaults;

class ModelPickerMenu final : public QToolButton {
public:
    // `chosenByHand` runs after a pick has made a model live (the follower's
    // `liveModelChosenByHand` in the application).
    ModelPickerMenu(std::shared_ptr<BurlixController> controller, std::shared_ptr<ModelLibrary> library,
                    UserDefaults& defaults, std::function<void()> chosenByHand, QWidget* parent = nullptr);
    ~ModelPickerMenu() override;

    QMenu* modelMenu() const { return menu_; }
    // Whether a refresh asked from the menu is under way: its item then reads "Refreshing
    // Catalog…" and waits, and the label says so. "Refresh Catalog" leaves the menu open, so that
    // the line above it can say how the check ended ("Checked just now", or "Last check failed
    // just now: " and why).
    bool isRefreshingCatalog() const { return refreshingCatalog_; }
    // Rebuilds the items from the library and the live model now.
    void refresh();
    // The whole label; `text()` is it as it fits the button's width, elided in the middle.
    const QString& label() const { return label_; }

    // The width the button asks for does not follow its label: the sidebar gives it the width,
    // and the label is elided to that.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Keeps the menu open when "Refresh Catalog" is clicked or chosen with the keyboard.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addItem(QMenu* menu, const ModelListing::Menu::Item& item);
    // Shows the label elided to the room the button has beside its arrow, and the help (or the
    // whole label where it is cut) as the tool tip.
    void fitLabel();
    void refreshCatalog();
    // Scrolls the window's shown settings view to its model browser (none shown: nothing).
    void revealBrowser();

    std::shared_ptr<BurlixController> controller_;
    std::shared_ptr<ModelLibrary> library_;
    UserDefaults& defaults_;
    std::function<void()> chosenByHand_;
    bool refreshingCatalog_ = false;
    QString label_;
    QString help_;
    std::shared_ptr<ControlledController> controlled_;  // outlives a pick still downloading
    QMenu* menu_ = nullptr;
    QAction* refreshCatalog_ = nullptr;  // rebuilt with the menu
    PublishedAdapter* adapter_ = nullptr;
    // The new and downloadable items' icons, looked up in the theme once.
    QIcon newIcon_;
    QIcon downloadIcon_;
};

}  // namespace burlix
