// The sidebar's model menu offscreen, over a controller from BurlixController::make and a real
// library whose catalogue a loopback server serves; alone, and in the main window.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QTextDocument>
#include <nlohmann/json.hpp>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/ui/main/ContentView.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Burlix/ui/models/ModelBrowser.h"
#include "Burlix/ui/models/ModelPickerMenu.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Burlix/ui/settings/ModelsSettingsPage.h"
#include "Burlix/views/MainWindowModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/ScriptedUpdateFramework.h"
// Last: it brings X11's macros.
#include "tests/Burlix/ui/models/ModelWindowFixture.h"

namespace burlix::ModelPickerMenuTests_tests {

class ModelPickerMenuTest : public test::ModelWindowTest {
protected:
    void SetUp() override {
        startWindow("[" + test::cardJSON("nightly", R"(,"trained":"2040-01-01T00:00:00Z")") + "]");
        menu = std::make_unique<ModelPickerMenu>(window->controller, library_, defaults, [this] { ++chosenByHand; });
    }
    void TearDown() override {
        menu.reset();
        stopWindow();
    }
    QAction* action(const char* name) const { return menu->modelMenu()->findChild<QAction*>(name); }

    UserDefaults defaults;
    std::unique_ptr<ModelPickerMenu> menu;
    int chosenByHand = 0;
};

TEST_F(ModelPickerMenuTest, ListsTheModelsMarksTheLiveOneAndMakesAPickLive) {
    ASSERT_EQ(menu->objectName(), "roviroModel");
    QAction* standard = action("model:builtin:standard");
    QAction* expanded = action("model:builtin:expanded");
    QAction* nightly = action("model:nightly");
    ASSERT_TRUE(standard && expanded && nightly);
    EXPECT_TRUE(standard->isChecked());
    EXPECT_FALSE(expanded->isChecked());
    EXPECT_FALSE(nightly->isCheckable()) << "a catalogue model is downloaded on choosing";
    EXPECT_TRUE(nightly->text().endsWith(QString::fromUtf8("  \u00b7 New")));
    EXPECT_TRUE(menu->text().endsWith(QString::fromUtf8("  \u2726 New")));
    ASSERT_NE(action("markNewModelsSeen"), nullptr);
    EXPECT_EQ(action("browseModels")->text(), QString::fromUtf8("Browse Models\u2026"));

    menu->modelMenu()->popup({0, 0});
    QCoreApplication::processEvents();
    test::saveScreenshot(*menu->modelMenu(), menu->modelMenu()->sizeHint());
    menu->modelMenu()->hide();

    expanded->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(*window->controller->roviroModel, RoviroModelChoice::expanded);
    EXPECT_EQ(chosenByHand, 1);
    EXPECT_TRUE(action("model:builtin:expanded")->isChecked()) << "rebuilt with the new live model";

    action("markNewModelsSeen")->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(action("markNewModelsSeen"), nullptr);
    EXPECT_FALSE(menu->text().contains(QString::fromUtf8("\u2726")));

    action("browseModels")->trigger();
    EXPECT_EQ(SettingsPreferences::page(defaults), SettingsPage::models);
    EXPECT_EQ(defaults.string(MainWindowModel::selectedTabKey), "Settings");
}

TEST_F(ModelPickerMenuTest, ADownloadDisablesTheMenuAndNamesTheModel) {
    library().downloading.set("nightly");
    QCoreApplication::processEvents();
    main_->manual().runUntilIdle();
    QCoreApplication::processEvents();
    menu->refresh();
    EXPECT_FALSE(menu->isEnabled());
    EXPECT_TRUE(menu->text().startsWith("Downloading ")) << menu->text().toStdString();
    library().downloading.set(std::nullopt);
    library().error.set("Couldn't use <b>nightly</b>");
    menu->refresh();
    EXPECT_TRUE(menu->isEnabled());
    QTextDocument shown;
    shown.setHtml(menu->toolTip());
    EXPECT_TRUE(shown.toPlainText().endsWith("Couldn't use <b>nightly</b>"))
        << "outside text is shown as it is: " << shown.toPlainText().toStdString();
}

// The label names the live model without its date, whole at the sidebar's usual width (a title
// with its date was cut in the middle there), and follows the button's width whenever it changes:
// a label fitted while the sidebar was wide is fitted again when it narrows, and the button asks
// for no width of its own, so the sidebar is never pushed wider by a name. The tool tip gives
// the full title, date included.
TEST_F(ModelPickerMenuTest, TheLabelNamesTheLiveModelWholeAndItsToolTipGivesItsDate) {
    library().markNewSeen();
    QCoreApplication::processEvents();
    menu->refresh();
    QStyleOptionToolButton option;
    option.initFrom(menu.get());
    const int arrow = menu->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, menu.get());
    const QString whole = menu->label();
    EXPECT_EQ(whole.toStdString(), "Pop and cluck");
    const std::string title = ModelChoice::title(RoviroModelChoice::standard);
    ASSERT_TRUE(title.starts_with(whole.toStdString() + " \u00B7 ")) << title;
    menu->resize(400, menu->sizeHint().height());
    menu->show();
    menu->refresh();
    for (int width : {400, 145, 210, 80}) {
        SCOPED_TRACE(width);
        menu->resize(width, menu->height());
        EXPECT_LE(menu->fontMetrics().horizontalAdvance(menu->text()), width - arrow) << menu->text().toStdString();
        EXPECT_EQ(menu->text() == whole, width >= 145) << menu->text().toStdString();
        QTextDocument tip;
        tip.setHtml(menu->toolTip());
        EXPECT_EQ(tip.toPlainText().toStdString(), "Live model: " + title);
    }
    EXPECT_LE(menu->minimumSizeHint().width(), 145);
    EXPECT_LE(menu->sizeHint().width(), 165);
    test::saveScreenshot(*menu, {145, menu->height()});

    // Every built-in model, made live from the menu, is named whole at that width, its date in the
    // tool tip.
    menu->resize(145, menu->height());
    for (const RoviroModelChoice choice : {RoviroModelChoice::expanded, RoviroModelChoice::experimental,
                                           RoviroModelChoice::guttural, RoviroModelChoice::standard}) {
        const std::string raw(rawValue(choice));
        SCOPED_TRACE(raw);
        action(("model:builtin:" + raw).c_str())->trigger();
        QCoreApplication::processEvents();
        ASSERT_EQ(*window->controller->roviroModel, choice);
        const std::string full = ModelChoice::title(choice);
        const std::size_t dot = full.find(" \u00B7 ");
        ASSERT_NE(dot, std::string::npos) << full;
        EXPECT_EQ(menu->label().toStdString(), full.substr(0, dot));
        EXPECT_EQ(menu->text(), menu->label()) << "cut: " << menu->text().toStdString();
        QTextDocument tip;
        tip.setHtml(menu->toolTip());
        EXPECT_EQ(tip.toPlainText().toStdString(), "Live model: " + full);
    }
}

// Refresh Catalog answers in the menu, which stays open: while the catalogue is on its way its
// item waits and the label says so; then the line above it says how the check ended, "checked"
// only for one that came, else that it failed and why.
TEST_F(ModelPickerMenuTest, RefreshCatalogShowsItIsUnderWayAndThenHowTheCheckEnded) {
    struct Case {
        const char* what;
        int status;
        const char* outcome;  // the line's object name
        const char* said;
    };
    menu->resize(200, menu->sizeHint().height());
    menu->show();
    for (const Case& c : {Case{"served", 200, "catalogChecked", "Checked just now"},
                          Case{"refused", 500, "catalogProblem",
                               "Last check failed just now: The server answered with HTTP status 500."}}) {
        SCOPED_TRACE(c.what);
        if (c.status != 200) serve("/index.json", {.status = c.status, .body = "{}"});
        main_->manual().fakeClock().setNow(Clock::system().now());
        menu->modelMenu()->popup(menu->mapToGlobal(QPoint(0, menu->height())));
        QCoreApplication::processEvents();
        ASSERT_TRUE(menu->modelMenu()->isVisible());
        // Clicked, the item leaves the menu open.
        QMenu& open = *menu->modelMenu();
        const QPoint at = open.actionGeometry(action("refreshCatalog")).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, open.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, open.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&open, &press);
        QCoreApplication::sendEvent(&open, &release);
        QCoreApplication::processEvents();
        EXPECT_TRUE(open.isVisible()) << "the outcome is said in the menu";
        ASSERT_TRUE(menu->isRefreshingCatalog());
        EXPECT_EQ(action("refreshCatalog")->text(), QString::fromUtf8("Refreshing Catalog\u2026"));
        EXPECT_FALSE(action("refreshCatalog")->isEnabled());
        EXPECT_TRUE(menu->text().endsWith(QString::fromUtf8("refreshing\u2026"))) << menu->text().toStdString();
        main_->pumpUntil([this] { return !menu->isRefreshingCatalog(); });
        QCoreApplication::processEvents();
        EXPECT_EQ(action("refreshCatalog")->text(), "Refresh Catalog");
        EXPECT_TRUE(action("refreshCatalog")->isEnabled());
        EXPECT_FALSE(menu->text().contains("refreshing"));
        ASSERT_NE(action(c.outcome), nullptr);
        EXPECT_EQ(action(c.outcome)->text().toStdString(), c.said);
        EXPECT_FALSE(action(c.outcome)->isEnabled());
        EXPECT_EQ(action(c.status == 200 ? "catalogProblem" : "catalogChecked"), nullptr);
        if (c.status != 200) {
            EXPECT_TRUE(menu->toolTip().contains("Catalog unavailable")) << menu->toolTip().toStdString();
            test::saveScreenshot(open, open.sizeHint());
        }
        open.hide();
    }
}

// "Browse Models…" in the main window: from any tab and any settings page it shows the Models
// page with the model browser in view, at the window's opening size and maximised.
class BrowseModels : public test::ModelWindowTest {
protected:
    void SetUp() override {
        startWindow("[" + test::cardJSON("nightly") + "]");
        updater = std::make_unique<AppUpdater>(std::make_unique<test::ScriptedFramework>(script), AppUpdater::Activity{},
                                               defaults, CPULedgerPublications::shared());
        settings.modelLibrary = library_;
    }
    void TearDown() override {
        mainWindow.reset();
        turn();
        updater.reset();
        stopWindow();
    }

    // The main window as the program fills it: the settings view and the model menu over one store.
    void showWindow(QSize size) {
        MainWindowPages pages;
        pages.set(MainWindowPages::Entry::settings, [this](const MainWindowPages::Context& context) -> QWidget* {
            return new GeneralSettingsView(context.controller, true, settings.environment(defaults, updater.get()));
        });
        pages.set(MainWindowPages::Entry::modelMenu, [this](const MainWindowPages::Context& context) -> QWidget* {
            return new ModelPickerMenu(context.controller, library_, defaults, [] {});
        });
        mainWindow = std::make_unique<QMainWindow>();
        mainWindow->resize(size);
        mainWindow->setCentralWidget(new ContentView(window->controller, *updater, defaults, std::move(pages)));
        mainWindow->show();
        turn();
    }
    void turn() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            main_->manual().runUntilIdle();
        }
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T = QWidget>
    T* find(const char* name) {
        for (T* found : mainWindow->findChildren<T*>(name)) {
            if (found->isVisibleTo(mainWindow.get())) return found;
        }
        return nullptr;
    }
    void browse() {
        auto* menu = find<ModelPickerMenu>("roviroModel");
        ASSERT_NE(menu, nullptr);
        QAction* item = menu->modelMenu()->findChild<QAction*>("browseModels");
        ASSERT_NE(item, nullptr);
        item->trigger();
        turn();
    }

    UserDefaults defaults;
    test::SettingsDoubles settings;
    std::shared_ptr<test::ScriptedFramework::Script> script = std::make_shared<test::ScriptedFramework::Script>();
    std::unique_ptr<AppUpdater> updater;
    std::unique_ptr<QMainWindow> mainWindow;
};

TEST_F(BrowseModels, ShowsTheBrowserInViewFromAnyTabAndAnyPage) {
    struct Start {
        const char* what;  // also the screenshot's name
        const char* tab;
        std::optional<SettingsPage> page;
    };
    const Start starts[] = {
        {"pop", "Pop", std::nullopt},
        {"live", "Live sounds", std::nullopt},
        {"clips", "Settings", SettingsPage::clips},
        {"modelsAtTheTop", "Settings", SettingsPage::models},
    };
    for (const QSize size : {QSize(740, 680), QSize(1600, 1000)}) {
        for (const Start& start : starts) {
            SCOPED_TRACE(std::string(start.what) + " at " + std::to_string(size.width()));
            (void)defaults.set(MainWindowModel::selectedTabKey, start.tab);
            SettingsPreferences::setPage(defaults, start.page.value_or(SettingsPage::audio));
            showWindow(size);
            if (start.page) {
                auto* view = find<GeneralSettingsView>("generalSettings");
                ASSERT_NE(view, nullptr);
                ASSERT_EQ(view->page(), *start.page);
            }

            browse();

            EXPECT_EQ(defaults.string(MainWindowModel::selectedTabKey), "Settings");
            auto* view = find<GeneralSettingsView>("generalSettings");
            ASSERT_NE(view, nullptr) << "the Settings tab is not shown";
            EXPECT_EQ(view->page(), SettingsPage::models);
            auto* models = static_cast<ModelsSettingsPage*>(view->pageWidget(SettingsPage::models));
            ASSERT_NE(models, nullptr);
            ASSERT_TRUE(models->isVisibleTo(mainWindow.get())) << "the Models page is not the one shown";
            ASSERT_NE(models->browser(), nullptr);
            auto* scroll = find<QScrollArea>("burlixDetailScroll");
            ASSERT_NE(scroll, nullptr);
            // The heading and the browser's first lines (its list) stand in the page's view.
            const int heading = models->browserHeading()->mapTo(scroll->viewport(), QPoint(0, 0)).y();
            const int browserTop = models->browser()->mapTo(scroll->viewport(), QPoint(0, 0)).y();
            EXPECT_GE(heading, 0) << "scrolled past the heading";
            EXPECT_LE(browserTop + 80, scroll->viewport()->height())
                << "the browser lies below the fold: its top at " << browserTop << " in a view "
                << scroll->viewport()->height() << " high, scrolled " << scroll->verticalScrollBar()->value() << " of "
                << scroll->verticalScrollBar()->maximum();
            test::saveScreenshot(*mainWindow, size, "_" + std::to_string(size.width()) + "_" + start.what);
            mainWindow.reset();
            turn();
        }
    }
}

}  // namespace burlix::ModelPickerMenuTests_tests
