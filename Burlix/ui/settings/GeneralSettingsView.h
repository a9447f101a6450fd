#pragma once
// GeneralSettingsView: the settings window: a segmented page picker ("settingsPagePicker", one
// segment per page: Audio, Models, Cards, Detection, Clips, Uploads, Updates, Permissions) above
// the chosen page's two-column form. Choosing a segment stores the page under "settingsPage" at
// once; a stored value that names no page opens Audio (and stays stored until a page is chosen).
// Embedded in the main window the content sits at the leading edge, at most 600 points wide;
// alone it is 520 points wide and centred. Every change acts at once.
//
// Main thread only. A page is built the first time it is shown and kept. The shown page refreshes
// once per event-loop turn after the controller publishes what it shows, or after any stored
// preference changes, and every refresh reads the devices again. The controller is held weakly.
#include <array>
#include <memory>

#include <QWidget>

#include "Burlix/controller/SettingsPage.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

class QButtonGroup;
class QVBoxLayout;

namespace burlix {

class BurlixController;
class PublishedAdapter;
class SettingsPageBase;

class GeneralSettingsView : public QWidget {
public:
    static constexpr int embeddedMaximumWidth = 600;  // points
    static constexpr int windowWidth = 520;           // points
    static constexpr int margin = 20;                 // points on every side of the window
    // In the main window the page column already keeps its own margins at the sides: the view
    // adds none there, so that the page picker and a scroll bar fit the window's opening width.
    static constexpr int spacing = 18;                // points between the picker and the page

    // `environment.defaults` must outlive the view.
    GeneralSettingsView(const std::shared_ptr<BurlixController>& controller, bool embedded,
                        SettingsEnvironment environment, QWidget* parent = nullptr);
    ~GeneralSettingsView() override;

    // The main window's Settings entry: an embedded view over the context's controller, in the
    // environment `environment` makes each time the tab is shown.
    static MainWindowPages::Make pageMaker(std::function<SettingsEnvironment()> environment);

    bool embedded() const { return embedded_; }
    SettingsPage page() const { return page_; }
    // Shows `page` (as a click on its segment does, storing it).
    void choose(SettingsPage page);
    // Shows the page stored under "settingsPage" when it is another than the shown one, else
    // re-reads what the shown page shows.
    void refresh();
    // Shows the Models page (storing it) and scrolls the scroll area the view sits in so that the
    // model browser's heading stands at its top: the browser lies below the page's first screen.
    void revealModelBrowser();

    QButtonGroup* picker() const { return segments_; }
    QWidget* pickerWidget() const { return picker_; }
    // The page, built when it was first shown; null before.
    SettingsPageBase* pageWidget(SettingsPage page) const;
    const SettingsEnvironment& environment() const { return environment_; }

private:
    void showPage(SettingsPage page);
    SettingsPageBase* build(SettingsPage page);

    std::weak_ptr<BurlixController> controller_;
    const bool embedded_;
    SettingsEnvironment environment_;
    SettingsPage page_ = SettingsPage::audio;
    QWidget* picker_ = nullptr;
    QButtonGroup* segments_ = nullptr;
    QWidget* pages_ = nullptr;
    QVBoxLayout* pageColumn_ = nullptr;  // holds the shown page alone
    SettingsPageBase* shown_ = nullptr;
    std::array<SettingsPageBase*, 8> built_{};
    PublishedAdapter* adapter_ = nullptr;
    std::uint64_t defaultsObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace burlix
