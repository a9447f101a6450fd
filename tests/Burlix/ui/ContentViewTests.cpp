// The main window's content offscreen, over a controller from BurlixController::make: sidebar
// rows and their pages, the stored selection and its check, the live work a tab turns on, the
// press timing line, the safety banner and the update button.
#include "Burlix/ui/hiss/HissContentView.h"
#include "Burlix/ui/live/RoviroLiveView.h"
#include "Burlix/ui/sounds/BlockerContentView.h"
#include "Burlix/ui/sounds/RoviroSoundContentView.h"
#include "Burlix/ui/main/ContentView.h"
#include "Burlix/ui/main/RoviroPopsPage.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QPointer>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/ui/BurlixApp.h"
#include "Burlix/clips/HarvestCount.h"
#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "Burlix/ui/main/PopRunawayBanner.h"
#include "Burlix/ui/verdicts/VerdictsView.h"
#include "Burlix/views/RecognitionPlotModel.h"
#include "Burlix/views/SoundPageModel.h"
#include "Burlix/ui/ElidedComboBox.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "Platform/Log.h"
#include "tests/Burlix/ui/LayoutWholeness.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/support/ScriptedUpdateFramework.h"
#include "tests/support/Screenshot.h"
#include "tests/support/SpontaneousEvents.h"

namespace burlix {
namespace content_view_tests {
namespace {

class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
        updater = std::make_unique<AppUpdater>(std::make_unique<test::ScriptedFramework>(script), AppUpdater::Activity{},
                                               parts.defaults, CPULedgerPublications::shared());
    }
    void TearDown() override {
        window.reset();
        parts.controller.reset();
        updater.reset();
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }

    // The content in a shown main window, as the program places it.
    ContentView& show(MainWindowPages pages = {}) {
        window = std::make_unique<QMainWindow>();
        // The program's menus, whose bar takes its line of the window's height.
        window->menuBar()->addMenu("Burlix");
        window->menuBar()->addMenu("File");
        window->resize(740, 680);
        auto* content = new ContentView(parts.controller, *updater, windowDefaults, std::move(pages));
        window->setCentralWidget(content);
        window->show();
        turn();
        return *content;
    }
    ContentView& content() { return *static_cast<ContentView*>(window->centralWidget()); }
    // Gives `settings` a microphone and speakers named as the sound server describes a laptop's
    // sound chip, long names, and makes that microphone the one in use; its name.
    std::string useALaptopsSoundChip(test::SettingsDoubles& settings) {
        const std::string chip = "Family 17h/19h/1ah HD Audio Controller Digital Microphone Array (Headset Jack)";
        settings.devices = {{audio::DeviceID(1), "alsa_input.pci-0000_05_00.6.HiFi__hw_acp__source", chip}};
        PlaybackOutputs::Device speakers;
        speakers.id = "alsa_output.pci-0000_05_00.6.HiFi__hw_acp__sink";
        speakers.name = "Family 17h/19h/1ah HD Audio Controller Speaker + Headphones (Docking Station Line Out)";
        settings.outputs = {speakers};
        parts.controller->currentInputName.set(chip);
        parts.controller->defaultInputName.set(chip);
        return chip;
    }
    // The window showing its Settings tab, the settings view over `settings`' doubles; the view.
    GeneralSettingsView* showSettings(test::SettingsDoubles& settings) {
        MainWindowPages pages;
        pages.set(MainWindowPages::Entry::settings, [&](const MainWindowPages::Context& context) -> QWidget* {
            return new GeneralSettingsView(context.controller, true, settings.environment(parts.defaults, updater.get()));
        });
        show(std::move(pages));
        press("settingsCategory");
        turn();
        return find<GeneralSettingsView>("generalSettings");
    }
    // The pop page, each sound's page and each blocker's page as the program builds them.
    static MainWindowPages soundPages() {
        MainWindowPages pages;
        pages.set(MainWindowPages::Entry::pop, [](const MainWindowPages::Context& context) -> QWidget* {
            return new RoviroPopsPage(context.controller, UserDefaults::standard());
        });
        pages.set(MainWindowPages::Entry::sound, [](const MainWindowPages::Context& context) -> QWidget* {
            return new RoviroSoundContentView(context.controller, *context.sound);
        });
        pages.set(MainWindowPages::Entry::blocker, [](const MainWindowPages::Context& context) -> QWidget* {
            return new BlockerContentView(context.controller, *context.sound, UserDefaults::standard());
        });
        return pages;
    }

    // The named widget that the window shows (pages replaced a moment ago may linger hidden).
    template <typename T = QWidget>
    T* find(const char* name) {
        for (T* found : window->findChildren<T*>(name)) {
            if (found->isVisibleTo(window.get())) return found;
        }
        return nullptr;
    }
    // Presses a sidebar row.
    void press(const char* row) {
        auto* button = find<QAbstractButton>(row);
        ASSERT_NE(button, nullptr) << row;
        button->click();
    }
    // The page's "not built yet" line, or "" when the page shows none.
    std::string unbuiltLine() {
        auto* column = find<QWidget>("burlixPageColumn");
        for (QLabel* line : column->findChildren<QLabel*>("unbuiltPage")) {
            if (line->isVisibleTo(window.get())) return line->text().toStdString();
        }
        return "";
    }
    // The innermost shown widgets that reach past `room` on `page` at their least width: what holds
    // the page wide.
    static std::string beyond(QWidget& page, int room) {
        std::string named;
        for (QWidget* widget : page.findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(&page)) continue;
            const auto reachesPast = [&](QWidget* each) {
                const int least = each->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored
                                      ? each->minimumWidth()
                                      : std::max(each->minimumWidth(), each->minimumSizeHint().width());
                return each->mapTo(&page, QPoint(least, 0)).x() > room;
            };
            if (!reachesPast(widget)) continue;
            const auto children = widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            if (std::any_of(children.begin(), children.end(),
                            [&](QWidget* child) { return child->isVisibleTo(&page) && reachesPast(child); })) {
                continue;
            }
            named += std::string(widget->metaObject()->className()) + " \"" + widget->objectName().toStdString() +
                     "\" at least " + std::to_string(widget->minimumSizeHint().width()) + " px; ";
        }
        return named;
    }
    static void turn() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    test::WindowController parts;
    UserDefaults windowDefaults;
    std::shared_ptr<test::ScriptedFramework::Script> script = std::make_shared<test::ScriptedFramework::Script>();
    std::unique_ptr<AppUpdater> updater;
    std::unique_ptr<QMainWindow> window;
};

TEST_F(ContentViewTest, EachSidebarRowShowsItsPageThroughTheFactory) {
    MainWindowPages pages;
    std::vector<std::string> made;
    pages.set(MainWindowPages::Entry::sound, [&made](const MainWindowPages::Context& context) {
        made.push_back(context.sound->rawValue());
        auto* page = new QLabel("sound page of " + QString::fromStdString(context.sound->title()));
        page->setObjectName("soundPage");
        return page;
    });
    show(std::move(pages));
    EXPECT_EQ(content().selectedTab().rawValue(), "Pop") << "first launch";
    EXPECT_EQ(unbuiltLine(), "The pop page is not built yet");
    EXPECT_TRUE(find<QAbstractButton>("roviroCategory_pop")->isChecked());
    EXPECT_EQ(find<QLabel>("blockersHeader")->text(), "Blockers");

    struct Case {
        const char* row;
        std::string tab;
        std::string line;
        bool scrolls;
    };
    const std::vector<Case> cases{
        {"verdictsCategory", "Verdicts", "The verdict list is not built yet", true},
        {"liveSoundsCategory", "Live sounds", "The live sound monitor is not built yet", false},
        {"settingsCategory", "Settings", "The settings page is not built yet", true},
        {"korvathHissCategory", "Hiss", "The Korvath hiss page is not built yet", true},
        {"roviroCategory_speech", "Speech", "The blocker page is not built yet", true},
        {"roviroCategory_cluck", "Cluck", "", true},
        {"roviroCategory_pop", "Pop", "The pop page is not built yet", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        press(c.row);
        turn();
        EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), c.tab);
        EXPECT_EQ(content().selectedTab().rawValue(), c.tab);
        EXPECT_EQ(unbuiltLine(), c.line);
        EXPECT_EQ(find<QScrollArea>("burlixDetailScroll") != nullptr, c.scrolls) << "only the live monitor takes the column's size";
        EXPECT_TRUE(find<QAbstractButton>(c.row)->isChecked());
    }
    // Every page is built anew when its tab is selected again.
    press("roviroCategory_cluck");
    turn();
    EXPECT_EQ(made, (std::vector<std::string>{"cluck", "cluck"}));
    ASSERT_NE(find<QLabel>("soundPage"), nullptr);
    EXPECT_EQ(find<QLabel>("soundPage")->text(), "sound page of Cluck");
    test::saveScreenshot(*window, {740, 680});
}

TEST_F(ContentViewTest, APressShowsItsPageAndLogsOneTabsLine) {
    show();
    Log::Capture capture;
    press("verdictsCategory");
    press("verdictsCategory");  // the selected row again: nothing
    turn();
    std::vector<std::string> tabs;
    for (const auto& entry : capture.entries()) {
        if (entry.category == "tabs") tabs.push_back(entry.text);
    }
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].rfind("tab Verdicts shown in ", 0), 0u) << tabs[0];
    EXPECT_NE(tabs[0].find("(tab state changed "), std::string::npos) << tabs[0];
    EXPECT_NE(tabs[0].find(" \u00B7 controller updated "), std::string::npos) << tabs[0];
    EXPECT_NE(tabs[0].find(" \u00B7 body "), std::string::npos) << tabs[0];

    // A selection that no press made (the menu's Settings item) is followed, and not timed.
    capture.clear();
    ASSERT_TRUE(windowDefaults.set("selectedBurlixTab", "Settings").has_value());
    turn();
    EXPECT_EQ(content().selectedTab().rawValue(), "Settings");
    EXPECT_EQ(unbuiltLine(), "The settings page is not built yet");
    for (const auto& entry : capture.entries()) EXPECT_NE(entry.category, "tabs");
}

TEST_F(ContentViewTest, ASoundTabTheModelLacksBecomesPopAtAppearanceAndOnAModelSwitch) {
    ASSERT_TRUE(windowDefaults.set("selectedBurlixTab", "sound:gone").has_value());
    show();
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Pop");
    EXPECT_EQ(content().selectedTab().rawValue(), "Pop");

    parts.controller->setRoviroModel(RoviroModelChoice::expanded, false);
    turn();
    ASSERT_NE(find<QAbstractButton>("roviroCategory_hiss"), nullptr) << "the sidebar lists the new model's sounds";
    press("roviroCategory_hiss");
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Roviro Hiss");
    parts.controller->setRoviroModel(RoviroModelChoice::standard, false);
    turn();
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Pop");
    EXPECT_EQ(find<QAbstractButton>("roviroCategory_hiss"), nullptr);
    EXPECT_TRUE(find<QAbstractButton>("roviroCategory_pop")->isChecked());
}

// One trained model replacing another keeps the model choice: the sidebar still lists the new
// model's sounds, and a tab of a sound the new model lacks becomes "Pop".
TEST_F(ContentViewTest, TheSidebarFollowsOneTrainedModelReplacingAnother) {
    const auto trainedWith = [](std::vector<std::string> labels) {
        std::filesystem::create_directories(TrainedRoviroModel::manifestURL().parent_path());
        test::writeFile(TrainedRoviroModel::manifestURL(), nlohmann::json{{"labels", labels}}.dump());
        TrainedRoviroModel::invalidateCache();
    };
    trainedWith({"pop", "cluck"});
    parts.controller->setRoviroModel(RoviroModelChoice::trained, false);
    show();
    press("roviroCategory_cluck");
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Cluck");

    trainedWith({"pop", "hiss"});
    parts.controller->setRoviroModel(RoviroModelChoice::trained, true);
    turn();
    EXPECT_EQ(find<QAbstractButton>("roviroCategory_cluck"), nullptr);
    EXPECT_NE(find<QAbstractButton>("roviroCategory_hiss"), nullptr);
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Pop");
}

// The Verdicts page holds its rows at their full height and scrolls with the page: no box a few
// rows high inside a second scroll bar, and every row's buttons within reach at any window size.
TEST_F(ContentViewTest, TheVerdictListFillsItsPageWithOneScrollBar) {
    test::TempDir clips("verdict-clips");
    const auto clip = clips.path() / "clip.flac";
    test::writeFile(clip, "audio");
    std::vector<VerdictRecord> records;
    for (int index = 0; index < 20; ++index) {
        VerdictRecord record;
        record.sound = "horse_call";  // the widest row: five verdict buttons
        record.detectedAt = Clock::system().now() - std::chrono::minutes(index);
        record.confidence = 0.9f;
        record.detectionID = Uuid::random();
        records.push_back(record);
    }
    MainWindowPages pages;
    pages.set(MainWindowPages::Entry::verdicts, [records, clip](const MainWindowPages::Context&) -> QWidget* {
        VerdictsModel::Services services;
        services.read = [records](std::size_t) { return records; };
        services.resolve = [clip](const VerdictRecord&) { return std::optional(clip); };
        return new VerdictsView(VerdictsModel::make(services));
    });
    show(std::move(pages));
    press("verdictsCategory");
    const auto loaded = [this] {
        auto* count = find<QLabel>("verdictCount");
        return count != nullptr && count->text() == "20";
    };
    // The list loads in the background and publishes on the main actor.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !loaded() && std::chrono::steady_clock::now() < deadline;) {
        QEventLoop wait;
        QTimer::singleShot(5, &wait, &QEventLoop::quit);
        wait.exec();
    }
    ASSERT_TRUE(loaded());
    for (const QSize size : {QSize(740, 680), QSize(1600, 1000)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        turn();
        auto* view = find<VerdictsView>("verdictsView");
        auto* rows = find("verdictRows");
        ASSERT_TRUE(view && rows);
        EXPECT_EQ(rows->height(), 20 * (VerdictsView::rowHeight + VerdictsView::rowSpacing) - VerdictsView::rowSpacing);
        EXPECT_EQ(view->builtRowCount(), 20) << "every row is in view";
        EXPECT_TRUE(view->findChildren<QAbstractScrollArea*>().empty()) << "the page's scroll bar is the only one";
        EXPECT_FALSE(find<QScrollArea>("burlixDetailScroll")->verticalScrollBar()->isVisible());
        EXPECT_FALSE(find<QScrollArea>("burlixDetailScroll")->horizontalScrollBar()->isVisible()) << "nothing scrolls sideways";
        for (QWidget* row : rows->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            auto* reveal = row->findChild<QToolButton*>("reveal");
            ASSERT_NE(reveal, nullptr);
            EXPECT_EQ(row->width(), rows->width());
            EXPECT_LT(reveal->geometry().right(), row->width()) << "the folder button is whole";
        }
        test::saveScreenshot(*window, size, "_" + std::to_string(size.width()));
    }
}

// At the size the window opens at, a page with long texts beside its switches wraps them and
// scrolls up and down only, the settings pages too with their page picker and a scroll bar beside
// them; at 1600 × 1000 it reads whole as well, and back at the opening size it narrows again (a
// plot's legend laid out in many columns on the wide page held it wide). The live texts are at
// their longest: the speech meter's line (Speech page, Clips page) while loud speech is heard and
// after it, the level bands it keeps.
TEST_F(ContentViewTest, NoPageScrollsSidewaysAtTheOpeningSize) {
    // A minute of loud speech over a loud room: every figure of the meter's line has five digits.
    const float cutoff = parts.controller->settingsFor(RoviroSound::speech).confidence;
    for (int index = 0; index < 600; ++index) {
        RoviroLiveFrame frame;
        const bool speech = index % 2 == 0;
        frame.power = speech ? 61'000.0f + float(index % 7) * 5'000 : 12'000.0f + float(index % 3) * 1'000;
        frame.probabilities.insert_or_assign(RoviroSound::speech, speech ? 0.99f : 0.0f);
        parts.controller->speechPower.update(frame, 1000 + index * 0.1, cutoff);
    }
    // Each sound's plot shows its last candidate: refused for every reason there is, at the loudest.
    const CluckRejectionReasons everyReason(0xff);
    for (const RoviroSound& sound : {RoviroSound::cluck, RoviroSound::speech, RoviroSound::pop}) {
        parts.controller->roviroSoundHistory(sound).append(0.999f, 987'654.0f, 1060, everyReason, std::nullopt, false);
    }
    MainWindowPages pages = soundPages();
    pages.set(MainWindowPages::Entry::korvathHiss, [](const MainWindowPages::Context& context) -> QWidget* {
        return new HissContentView(context.controller, UserDefaults::standard());
    });
    // Devices by the sound server's descriptions, which run long on a laptop's sound chip; the
    // microphone in use and its siblings by those names too.
    test::SettingsDoubles settings;
    const std::string chip = useALaptopsSoundChip(settings);
    settings.devices.push_back({audio::DeviceID(2), "alsa_input.usb-046d_HD_Pro_Webcam_C920-02.analog-stereo",
                                "HD Pro Webcam C920 Analog Stereo over the USB hub of the docking station"});
    parts.controller->micSiblingNames.set({chip, settings.devices[1].name});
    pages.set(MainWindowPages::Entry::settings, [&](const MainWindowPages::Context& context) -> QWidget* {
        return new GeneralSettingsView(context.controller, true, settings.environment(parts.defaults, updater.get()));
    });
    show(std::move(pages));
    // Back at the opening size too: a page laid out wide must narrow again.
    const auto atBothSizes = [&] {
        for (const QSize size : {QSize(740, 680), QSize(1600, 1000), QSize(740, 680)}) {
            window->resize(size);
            turn();
            auto* scroll = find<QScrollArea>("burlixDetailScroll");
            ASSERT_NE(scroll, nullptr);
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible() || scroll->horizontalScrollBar()->maximum() > 0)
                << size.width() << ": the page is " << scroll->widget()->minimumSizeHint().width()
                << " wide at least, its room " << scroll->viewport()->width() << "; beyond it: "
                << beyond(*scroll->widget(), scroll->viewport()->width());
        }
    };
    for (const char* row : {"korvathHissCategory", "roviroCategory_pop", "roviroCategory_cluck", "roviroCategory_speech"}) {
        SCOPED_TRACE(row);
        press(row);
        turn();
        atBothSizes();
        test::saveScreenshot(*window, window->size(), "_" + std::string(row));
    }
    {
        SCOPED_TRACE("the Speech page after the speech");
        auto* readout = find<QLabel>("speechPowerReadout");
        ASSERT_NE(readout, nullptr);
        EXPECT_GE(readout->text().size(), 60) << "the line is long: " << readout->text().toStdString();
        test::saveScreenshot(*window, window->size(), "_speech");
        parts.controller->speechPower.pause();
        turn();
        atBothSizes();
    }
    press("settingsCategory");
    turn();
    auto* view = find<GeneralSettingsView>("generalSettings");
    ASSERT_NE(view, nullptr);
    for (SettingsPage page : allCases<SettingsPage>()) {
        SCOPED_TRACE(rawValue(page));
        view->choose(page);
        turn();
        atBothSizes();
        test::saveScreenshot(*window, window->size(), "_" + std::string(rawValue(page)));
    }
}

// Settings ▸ Clips with both recordings on and their counts showing ("… today · … in the last hour
// · last … · … dropped as speech") reads whole at the opening width and maximised: no sideways
// scroll bar, the counts wrap between their parts, and the missed call's length keeps its last
// segment, "8 s", uncut.
TEST_F(ContentViewTest, TheClipsPageWithItsRecordingsOnFitsTheWindowsWidth) {
    test::SettingsDoubles settings;
    settings.clipsFolder = TestRun::home() / "Documents" / "Burlix Clips";
    for (ClipHarvest kind : {ClipHarvest::background, ClipHarvest::speech}) {
        const std::filesystem::path folder = Harvest::kindFolder(kind, settings.clipsFolder, Clock::system().now());
        std::filesystem::create_directories(folder);
        for (int index = 0; index < 128; ++index) std::ofstream(folder / fmt::format("sample-{}.flac", index)) << "x";
    }
    for (int index = 0; index < 1234; ++index) Harvest::noteDroppedAsSpeech();
    (void)parts.defaults.set("recordBackgroundSounds", true);
    (void)parts.defaults.set("recordSpeechSamples", true);
    GeneralSettingsView* view = showSettings(settings);
    ASSERT_NE(view, nullptr);
    view->choose(SettingsPage::clips);
    turn();
    for (const QSize size : {QSize(740, 680), QSize(1600, 1000), QSize(740, 680)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        turn();
        auto* scroll = find<QScrollArea>("burlixDetailScroll");
        ASSERT_NE(scroll, nullptr);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible() || scroll->horizontalScrollBar()->maximum() > 0)
            << "the page is " << scroll->widget()->minimumSizeHint().width() << " wide at least, its room "
            << scroll->viewport()->width() << "; beyond it: " << beyond(*scroll->widget(), scroll->viewport()->width());
        std::vector<QWidget*> whole{find("backgroundHarvestRecorded"), find("speechHarvestRecorded")};
        for (auto* segment : find("missedCallSeconds")->findChildren<QPushButton*>()) whole.push_back(segment);
        for (QWidget* widget : whole) {
            ASSERT_NE(widget, nullptr);
            auto* label = qobject_cast<QLabel*>(widget);
            const std::string name = label != nullptr ? label->text().toStdString() : qobject_cast<QPushButton*>(widget)->text().toStdString();
            SCOPED_TRACE(name);
            ASSERT_TRUE(widget->isVisibleTo(window.get()));
            if (label == nullptr) {
                // A segment gives up the style's padding first, never its text.
                EXPECT_GE(widget->width(), widget->minimumWidth()) << "squeezed";
            } else {
                EXPECT_TRUE(label->text().contains("today")) << "no counts shown";
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "lines cut off";
            }
            const QRect inView(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            EXPECT_LE(inView.right(), scroll->viewport()->width() - 1) << "cut by the page's edge";
        }
        test::saveScreenshot(*window, size, "_" + std::to_string(size.width()));
    }
    // The speech counts, longer than the page's column at the opening width, took two lines,
    // broken after a "·".
    auto* speech = find<QLabel>("speechHarvestRecorded");
    EXPECT_GT(speech->height(), speech->fontMetrics().height() * 3 / 2) << speech->text().toStdString();
}

// A settings page scrolls over its own height only. After the long Clips page a short page asked
// for the Clips page's height, whose blank lower part the user could scroll down to beside the
// sidebar: at the opening size the short pages have no scroll range, and every page scrolls as far
// after the Clips page as before it was built.
TEST_F(ContentViewTest, EachSettingsPageScrollsOverItsOwnHeight) {
    test::SettingsDoubles settings;
    GeneralSettingsView* view = showSettings(settings);
    ASSERT_NE(view, nullptr);
    const auto range = [&](SettingsPage page) {
        view->choose(page);
        turn();
        auto* scroll = find<QScrollArea>("burlixDetailScroll");
        return scroll == nullptr ? -1 : scroll->verticalScrollBar()->maximum();
    };
    std::map<SettingsPage, int> before;
    for (SettingsPage page : allCases<SettingsPage>()) {
        if (page != SettingsPage::clips) before[page] = range(page);
    }
    EXPECT_GT(range(SettingsPage::clips), 0) << "the Clips page is longer than the window";
    for (const auto& [page, scrolled] : before) {
        SCOPED_TRACE(rawValue(page));
        EXPECT_EQ(range(page), scrolled);
        (void)range(SettingsPage::clips);
    }
    for (SettingsPage page : {SettingsPage::uploads, SettingsPage::updates, SettingsPage::permissions}) {
        SCOPED_TRACE(rawValue(page));
        EXPECT_EQ(range(page), 0) << "a short page does not scroll";
        EXPECT_FALSE(find<QScrollArea>("burlixDetailScroll")->verticalScrollBar()->isVisible());
        test::saveScreenshot(*window, window->size(), "_" + std::string(rawValue(page)));
    }
}

// What a new user met cut short in the window, at its opening size and maximised on a 1600 × 1000
// desktop: the chosen action of a model sound reads whole (or, where the page is too narrow, ends
// in "…" with the whole action in its tool tip), the pop's status reads whole, and the speech
// page's live level line never moves the rows below it, however long it grows.
TEST_F(ContentViewTest, LongValuesReadWholeAndTheLiveLevelLineMovesNothing) {
    parts.controller->setRoviroModel(RoviroModelChoice::expanded, false);
    RoviroSoundSettings horse = parts.controller->settingsFor(RoviroSound::horseCall);
    horse.action = RoviroSoundAction::cancelQuennivarUtterance;
    parts.controller->setRoviroSoundSettings(horse, RoviroSound::horseCall, false);
    parts.controller->nativeRoviroStatus.set("Native Roviro listening \u2014 works while Talon is muted");
    MainWindowPages pages = soundPages();
    show(std::move(pages));
    // The tops of every shown widget of the page, by the page's own coordinates.
    const auto tops = [&] {
        auto* stack = find<QScrollArea>("burlixDetailScroll")->widget();
        std::vector<int> found;
        for (QWidget* each : stack->findChildren<QWidget*>()) {
            if (each->isVisibleTo(stack)) found.push_back(each->mapTo(stack, QPoint()).y());
        }
        return found;
    };
    const float cutoff = parts.controller->settingsFor(RoviroSound::speech).confidence;
    double at = 1000;
    const auto hear = [&](float power, float speech) {
        RoviroLiveFrame frame;
        frame.power = power;
        frame.probabilities.insert_or_assign(RoviroSound::speech, speech);
        parts.controller->speechPower.update(frame, at += 0.1, cutoff);
    };
    for (const QSize size : {QSize(740, 680), QSize(1600, 1000)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        const std::string suffix = "_" + std::to_string(size.width());

        press("roviroCategory_horse_call");
        turn();
        auto* action = find<ElidedComboBox>("roviroSoundAction");
        ASSERT_NE(action, nullptr);
        (void)window->grab();  // the tip follows what was painted
        const QString whole = action->currentText();
        ASSERT_EQ(whole.toStdString(), SoundAction::title(RoviroSoundAction::cancelQuennivarUtterance));
        if (size.width() == 1600) {
            EXPECT_EQ(action->shownText(), whole) << "whole in a maximised window";
        } else if (action->shownText() != whole) {
            EXPECT_TRUE(action->shownText().endsWith(QChar(0x2026))) << action->shownText().toStdString();
            EXPECT_EQ(action->toolTip(), whole);
        }
        test::saveScreenshot(*window, size, "_horse" + suffix);

        press("roviroCategory_pop");
        turn();
        auto* status = find<QLabel>("roviroPopStatus");
        ASSERT_NE(status, nullptr);
        ASSERT_EQ(status->text().toStdString(), parts.controller->roviroPopStatus());
        const bool oneLine = status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width();
        EXPECT_TRUE(oneLine || (status->wordWrap() && status->height() >= status->heightForWidth(status->width())))
            << "the status reads whole";
        auto* scroll = find<QScrollArea>("burlixDetailScroll");
        EXPECT_LE(status->mapTo(scroll->viewport(), QPoint(status->width(), 0)).x(), scroll->viewport()->width())
            << "not cut by the page's edge";
        const auto top = [&](const QWidget* widget) { return widget->mapTo(scroll->viewport(), QPoint()).y(); };
        EXPECT_LE(top(status) + status->height(), top(find<QWidget>("roviroPopConfidence")))
            << "its last line above the rows below";
        test::saveScreenshot(*window, size, "_pop" + suffix);

        press("roviroCategory_speech");
        turn();
        auto* readout = find<QLabel>("speechPowerReadout");
        ASSERT_NE(readout, nullptr);
        hear(95, 0);
        turn();
        const std::vector<int> quiet = tops();
        // Loud speech over a loud room: five figures each.
        for (int index = 0; index < 600; ++index) {
            const bool speech = index % 2 == 0;
            hear(speech ? 61'000.0f + float(index % 7) * 5'000 : 12'000.0f, speech ? 0.99f : 0.0f);
        }
        turn();
        EXPECT_GE(readout->text().size(), 60) << readout->text().toStdString();
        EXPECT_EQ(tops(), quiet) << "nothing on the page moved";
        test::saveScreenshot(*window, size, "_speech" + suffix);
        parts.controller->speechPower.pause();
        turn();
    }
}

// The pop page as the program builds it (with its candidate plot), shown at the smallest size the
// window allows, at its opening size and maximised: the page's first layout, before anything is
// painted, is the one it settles on, and so is the one after the status changes to a text that
// wraps onto a second line, or back, and the one of the page built anew in the shown window. Laid out a turn late, the status's second line squeezed the
// rows below it into the page's old height for a few turns (the plot's axis title painted over its
// legend), and the legend's rows, counted only once the plot had been resized, first stretched
// the plot.
TEST_F(ContentViewTest, ThePopPagesFirstLayoutAndTheOneAfterItsStatusWrapsAreItsLast) {
    const std::string wraps = "Native Roviro listening \u2014 works while Talon is muted";
    const std::string fits = "Loading personalized Roviro model\u2026";
    // Where the page's blocks lie, by the page's own coordinates.
    const auto places = [&] {
        auto* stack = find<QScrollArea>("burlixDetailScroll")->widget();
        std::map<std::string, QRect> found{{"page", stack->geometry()}};
        for (const char* name : {"roviroPopStatus", "recognitionPlotSlot", "roviroSoundRecognitionPlot", "soundPlotLegend",
                                 "guardsSection", "popPageFooter"}) {
            auto* widget = find<QWidget>(name);
            if (widget == nullptr) return std::map<std::string, QRect>{};
            found[name] = QRect(widget->mapTo(stack, QPoint()), widget->size());
        }
        return found;
    };
    const auto describe = [](const std::map<std::string, QRect>& placed) {
        std::string text;
        for (const auto& [name, rect] : placed) {
            text += fmt::format("{} {}x{} at {},{}; ", name, rect.width(), rect.height(), rect.x(), rect.y());
        }
        return text;
    };
    for (const QSize size : {QSize(ContentView::minimumWidth, ContentView::minimumHeight), QSize(740, 680), QSize(1600, 1000)}) {
        SCOPED_TRACE(size.width());
        parts.controller->nativeRoviroStatus.set(wraps);
        MainWindowPages pages;
        pages.set(MainWindowPages::Entry::pop, [](const MainWindowPages::Context& context) -> QWidget* {
            auto* page = new RoviroPopsPage(context.controller, UserDefaults::standard());
            page->setRecognitionPlot(SoundRecognitionHistoryView::forPop(context.controller));
            return page;
        });
        window = std::make_unique<QMainWindow>();
        window->resize(size);
        window->setCentralWidget(new ContentView(parts.controller, *updater, windowDefaults, std::move(pages)));
        window->show();
        const auto afterOneTurn = [&] {
            QApplication::processEvents();
            return places();
        };
        const auto settled = [&] {
            for (int i = 0; i < 10; ++i) turn();
            return places();
        };
        const auto first = afterOneTurn();
        ASSERT_FALSE(first.empty());
        const auto last = settled();
        EXPECT_EQ(describe(first), describe(last)) << "shown";
        auto* status = find<QLabel>("roviroPopStatus");
        const bool wrapped = status->heightForWidth(status->width()) > status->fontMetrics().height() + 1;
        EXPECT_EQ(status->height(), status->heightForWidth(status->width()));
        test::saveScreenshot(*window, size, "_" + std::to_string(size.width()));

        // Every height the plot takes on the way, even for a moment.
        struct Heights final : QObject {
            std::vector<int> taken;
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Resize) taken.push_back(static_cast<QWidget*>(watched)->height());
                return false;
            }
        } plotHeights;
        auto* plot = find<QWidget>("recognitionPlotSlot");
        plot->installEventFilter(&plotHeights);
        for (const std::string& text : {fits, wraps}) {
            SCOPED_TRACE(text);
            plotHeights.taken.clear();
            parts.controller->nativeRoviroStatus.set(text);
            const auto changed = afterOneTurn();
            ASSERT_EQ(status->text().toStdString(), text);
            EXPECT_EQ(status->height(), status->heightForWidth(status->width()));
            EXPECT_EQ(describe(changed), describe(settled()));
            EXPECT_TRUE(std::ranges::all_of(plotHeights.taken, [&](int height) { return height == plot->height(); }))
                << "the plot squeezed for a moment";
        }
        plot->removeEventFilter(&plotHeights);
        EXPECT_TRUE(wrapped || size.width() == 1600) << "the status wraps below a maximised width";
        // The page built anew in the shown window, back from another tab.
        press("settingsCategory");
        turn();
        press("roviroCategory_pop");
        const auto back = afterOneTurn();
        EXPECT_EQ(describe(back), describe(settled())) << "back on the tab";
        window.reset();
        turn();
    }
}

// At the size the window opens at, the settings below the first screen read whole once the page is
// scrolled to them: the last guard (which wraps onto a line of its own) and each blocker's rule
// beside its switch, neither hidden, cut by the page's edge nor squeezed below the size it asks for.
TEST_F(ContentViewTest, SettingsBelowTheFirstScreenReadWholeWhenScrolledTo) {
    MainWindowPages pages;
    pages.set(MainWindowPages::Entry::pop, [](const MainWindowPages::Context& context) -> QWidget* {
        return new RoviroPopsPage(context.controller, UserDefaults::standard());
    });
    pages.set(MainWindowPages::Entry::sound, [](const MainWindowPages::Context& context) -> QWidget* {
        return new RoviroSoundContentView(context.controller, *context.sound);
    });
    show(std::move(pages));
    const auto readsWhole = [&](QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        auto* scroll = find<QScrollArea>("burlixDetailScroll");
        ASSERT_NE(scroll, nullptr);
        scroll->ensureWidgetVisible(widget);
        turn();
        const std::string name = widget->objectName().toStdString();
        EXPECT_TRUE(widget->isVisibleTo(window.get())) << name;
        EXPECT_GE(widget->width(), widget->sizeHint().width()) << name << " is squeezed";
        EXPECT_GE(widget->height(), widget->sizeHint().height()) << name << " is squeezed";
        // Every holder up to the page shows the whole of it, and so does the page's view.
        for (QWidget* inner = widget; inner != scroll->widget(); inner = inner->parentWidget()) {
            const QRect shown = QRect(widget->mapTo(inner->parentWidget(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(inner->parentWidget()->rect().contains(shown))
                << name << " is cut by " << inner->parentWidget()->metaObject()->className();
        }
        const QRect inView(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << name << " is cut by the page's edge";
    };
    press("roviroCategory_pop");
    turn();
    for (const char* guard : {"roviroKeyboardGuard", "roviroGuardsHoldKorvath"}) {
        SCOPED_TRACE(guard);
        readsWhole(find(guard));
    }
    press("roviroCategory_cluck");
    turn();
    std::vector<QWidget*> blockers;
    for (auto* each : window->findChildren<QWidget*>(QRegularExpression("^roviroSoundBlocker(Rule)?_"))) {
        if (each->isVisibleTo(window.get())) blockers.push_back(each);
    }
    EXPECT_GE(blockers.size(), 2u) << "no blocker with its rule";
    for (QWidget* each : blockers) {
        SCOPED_TRACE(each->objectName().toStdString());
        readsWhole(each);
    }
}

// The wheel over a setting of a scrolling page scrolls the page and leaves the setting alone until
// the user has put the focus on it.
TEST_F(ContentViewTest, TheWheelScrollsThePageAndChangesOnlyAFocusedSetting) {
    MainWindowPages pages;
    pages.set(MainWindowPages::Entry::settings, [](const MainWindowPages::Context&) {
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        for (const char* name : {"combo", "spin", "slider"}) {
            QWidget* control = nullptr;
            if (std::string_view(name) == "combo") {
                auto* combo = new QComboBox;
                combo->addItems({"Original pop", "Pulse", "Ring"});
                control = combo;
            } else if (std::string_view(name) == "spin") {
                auto* spin = new QSpinBox;
                spin->setValue(50);
                control = spin;
            } else {
                auto* slider = new QSlider(Qt::Horizontal);
                slider->setValue(50);
                control = slider;
            }
            control->setObjectName(name);
            column->addWidget(control);
            column->addSpacing(900);
        }
        return page;
    });
    show(std::move(pages));
    window->activateWindow();
    press("settingsCategory");
    turn();
    auto* scroll = find<QScrollArea>("burlixDetailScroll");
    ASSERT_NE(scroll, nullptr);
    const auto wheel = [](QWidget* target) {
        QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // As from the window system: the wheel's focus rules apply to it.
        test::deliverFromWindowSystem(target, event);
    };
    const auto value = [](QWidget* control) {
        if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentIndex();
        if (auto* spin = qobject_cast<QSpinBox*>(control)) return spin->value();
        return qobject_cast<QSlider*>(control)->value();
    };
    for (const char* name : {"combo", "spin", "slider"}) {
        SCOPED_TRACE(name);
        QWidget* control = find(name);
        ASSERT_NE(control, nullptr);
        const int before = value(control);
        const int scrolled = scroll->verticalScrollBar()->value();
        wheel(control);
        turn();
        EXPECT_EQ(value(control), before);
        EXPECT_FALSE(control->hasFocus());
        EXPECT_GT(scroll->verticalScrollBar()->value(), scrolled);

        control->setFocus();
        turn();
        ASSERT_TRUE(control->hasFocus());
        wheel(control);
        turn();
        EXPECT_NE(value(control), before) << "a focused setting takes the wheel";
        control->clearFocus();
    }
}

TEST_F(ContentViewTest, TheLiveMonitorRunsOnlyWhileItsTabIsShownAndClosingTurnsItOff) {
    MainWindowPages pages;
    QPointer<RoviroLiveView> livePage;
    pages.set(MainWindowPages::Entry::liveSounds, [&livePage](const MainWindowPages::Context& context) -> QWidget* {
        livePage = new RoviroLiveView(context.controller);
        return livePage;
    });
    show(std::move(pages));
    BurlixController& controller = *parts.controller;
    press("liveSoundsCategory");
    EXPECT_TRUE(controller.isLiveSoundsVisible);
    ASSERT_FALSE(livePage.isNull());
    EXPECT_TRUE(livePage->isShown());
    press("korvathHissCategory");
    EXPECT_FALSE(controller.isLiveSoundsVisible);
    EXPECT_TRUE(controller.hissTelemetry.isViewVisible());
    press("liveSoundsCategory");
    EXPECT_FALSE(controller.hissTelemetry.isViewVisible());
    // A window the user cannot see runs nothing, the live page's drawing included; the tab stays
    // selected.
    content().setWindowVisible(false);
    EXPECT_FALSE(controller.isLiveSoundsVisible);
    EXPECT_FALSE(livePage->isShown());
    content().setWindowVisible(true);
    EXPECT_TRUE(controller.isLiveSoundsVisible);
    EXPECT_TRUE(livePage->isShown());
    window->close();
    EXPECT_FALSE(controller.isLiveSoundsVisible);
    EXPECT_FALSE(livePage->isShown());
    EXPECT_EQ(*controller.roviroSoundPausedForTuning, std::nullopt);
    EXPECT_EQ(parts.live.judgesEveryWindow, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(windowDefaults.string("selectedBurlixTab"), "Live sounds");
}

TEST_F(ContentViewTest, TheFocusedWindowHoldsItsSoundForTuning) {
    show();
    press("roviroCategory_cluck");
    content().setWindowFocused(true);
    // Offscreen the application is active only when a window is: the answer follows Qt's state.
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    EXPECT_EQ(*parts.controller->roviroSoundPausedForTuning,
              active ? std::optional<RoviroSound>(RoviroSound::cluck) : std::nullopt);
    content().setWindowFocused(false);
    EXPECT_EQ(*parts.controller->roviroSoundPausedForTuning, std::nullopt);
}

TEST_F(ContentViewTest, TheBannerHeadsEveryPageAndResumesAsRoviroWasBefore) {
    struct Case {
        bool enabledBefore;
        bool enabledAfter;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.enabledBefore);
        parts.controller->setRoviroEnabled(c.enabledBefore);
        show();
        parts.controller->handlePopRunawayStop(PopEventSource::roviro);
        turn();
        for (const char* row : {"settingsCategory", "verdictsCategory", "liveSoundsCategory", "roviroCategory_pop"}) {
            SCOPED_TRACE(row);
            press(row);
            turn();
            auto* banner = find<PopRunawayBanner>("popRunawayBanner");
            ASSERT_NE(banner, nullptr);
            EXPECT_TRUE(banner->isVisibleTo(window.get()));
        }
        if (c.enabledBefore) test::saveScreenshot(*window, {740, 680});
        find<QPushButton>("popRunawayResume")->click();
        turn();
        EXPECT_FALSE(*parts.controller->isPopRunawayStopped);
        EXPECT_EQ(*parts.controller->isRoviroEnabled, c.enabledAfter);
        EXPECT_EQ(find<PopRunawayBanner>("popRunawayBanner"), nullptr);
        // A press after the stop was cleared does nothing.
        window->findChild<PopRunawayBanner*>("popRunawayBanner")->resume();
        EXPECT_EQ(*parts.controller->isRoviroEnabled, c.enabledAfter);
    }
}

TEST_F(ContentViewTest, TheUpdateButtonSitsUnderTheSoundsWhileAnUpdateIsReady) {
    updater->start();
    show();
    auto* button = window->findChild<QPushButton*>("restartToUpdate");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisibleTo(window.get()));
    int installs = 0;
    script->delegate->willInstallUpdateOnQuit({"2.0", "200"}, [&installs] { ++installs; });
    turn();
    EXPECT_TRUE(button->isVisibleTo(window.get()));
    EXPECT_EQ(button->toolTip(), "Install Burlix 2.0 (200) and relaunch");
    // The sidebar at its widest and at its narrowest.
    auto* split = window->findChild<QSplitter*>("burlixSplitter");
    split->setSizes({220, 520});
    turn();
    EXPECT_EQ(button->text(), "Restart to Update");
    test::saveScreenshot(*window, {740, 680});
    split->setSizes({125, 615});
    turn();
    EXPECT_EQ(button->text(), "Update") << "too narrow for the whole label";
    button->click();
    EXPECT_EQ(installs, 1);
}

// A model the program ships (every choice but the user's own trained model), and whether pop
// safety has stopped Roviro pops, so that the banner heads every page.
struct Wholeness {
    RoviroModelChoice model;
    bool banner;
};

std::string wholenessName(const ::testing::TestParamInfo<Wholeness>& info) {
    return std::string(rawValue(info.param.model)) + (info.param.banner ? "_withTheBanner" : "");
}

void PrintTo(const Wholeness& wholeness, std::ostream* out) {
    *out << rawValue(wholeness.model) << (wholeness.banner ? " with the banner" : "");
}

std::vector<Wholeness> shippedModelsWithAndWithoutTheBanner() {
    std::vector<Wholeness> cases;
    for (const RoviroModelChoice model : allCases<RoviroModelChoice>()) {
        if (model == RoviroModelChoice::trained) continue;
        for (const bool banner : {false, true}) cases.push_back({model, banner});
    }
    return cases;
}

class EveryPageOfEveryShippedModel : public ContentViewTest, public ::testing::WithParamInterface<Wholeness> {
protected:
    // Every sound's minimums as a click on its plot sets them, at their longest texts: a confidence
    // with three decimals, and the power of a sample near the recogniser's full scale with three.
    void setTheLongestMinimumsAPlotClickSets(RoviroModelChoice model) {
        constexpr float confidence = 0.97935f;
        constexpr float power = 36'044.797f;
        auto& controller = *parts.controller;
        controller.nativeRoviroSettings.set(
            RecognitionPlotModel::popSettingsFromPlot(*controller.nativeRoviroSettings, confidence, power));
        for (const RoviroSound& sound : ModelChoice::sounds(model)) {
            for (const bool continuation : {false, true}) {
                if (const auto changed = SoundPageModel::thresholdsFromPlot(sound, controller.settingsFor(sound), continuation,
                                                                            confidence, power)) {
                    controller.setRoviroSoundSettings(*changed, sound, false);
                }
            }
        }
    }

    // The live monitor in the column's exact size, the banner heading it: the page does not
    // scroll, and its lanes scroll in an area of their own, at least 88 points high with five
    // lanes or more, every lane at least 22 points high with its name whole. Squeezed under the
    // banner into a column too short for it, the lanes were 16 pixels high and "Speech · model"
    // was cut.
    std::string liveMonitorFaults() {
        std::string faults;
        if (find<QScrollArea>("burlixDetailScroll") != nullptr) faults += "\n  the live monitor scrolls as a whole";
        auto* column = find<QWidget>("burlixPageColumn");
        auto* stack = find<QWidget>("burlixPageStack");
        auto* view = find<RoviroLiveView>("roviroLiveView");
        if (column == nullptr || stack == nullptr || view == nullptr) return faults + "\n  no live monitor in the page column";
        if (stack->geometry() != column->rect()) {
            faults += fmt::format("\n  the page stack is {}x{} in a column of {}x{}", stack->width(), stack->height(),
                                  column->width(), column->height());
        }
        QScrollArea* area = view->laneArea();
        const int lanes = int(view->model().rows.size());
        if (area->height() < std::min(lanes, 4) * 22) {
            faults += fmt::format("\n  the lane area is {} px high for {} lanes", area->height(), lanes);
        }
        if (area->widget()->height() > area->viewport()->height() && area->verticalScrollBar()->maximum() == 0) {
            faults += "\n  lanes run under the lane area's edge without scrolling";
        }
        for (auto* lane : area->widget()->findChildren<QWidget*>(QRegularExpression("^liveSoundActive_"))) {
            const std::string name = lane->accessibleName().toStdString();
            if (lane->height() < 22) faults += fmt::format("\n  the lane '{}' is {} px high", name, lane->height());
            // A lane whose name shows cut leads its help with the whole name.
            if (lane->toolTip() != lane->accessibleDescription()) faults += "\n  the lane '" + name + "' shows its name cut";
            if (lane->mapTo(area->widget(), QPoint(0, lane->height())).y() > area->widget()->height()) {
                faults += "\n  the lane '" + name + "' reaches past the lanes";
            }
        }
        // The panel ends under its time axis, right under the lanes: in a tall window it stood
        // empty under them with the axis floating in its middle.
        auto* panel = view->findChild<QWidget*>("liveTimeline");
        const auto labels = panel->findChildren<QLabel*>();
        const auto now = std::find_if(labels.begin(), labels.end(), [](QLabel* label) { return label->text() == "now"; });
        if (now == labels.end()) return faults + "\n  no time axis";
        const int lanesEnd = area->mapTo(panel, QPoint(0, area->height())).y();
        const int axisTop = (*now)->mapTo(panel, QPoint(0, 0)).y();
        const int axisEnd = axisTop + (*now)->height();
        if (axisTop - lanesEnd > 2 || panel->height() - axisEnd > 10) {
            faults += fmt::format("\n  the lanes end at {}, the time axis spans {} to {} and the panel ends at {}", lanesEnd,
                                  axisTop, axisEnd, panel->height());
        }
        return faults;
    }
};

// Every tab and every settings page, as the program builds them, at the least size the window
// takes (650 × 500 with its menu bar, half of a 1366-wide screen) and at 650 × 680 (the live
// monitor also at 1590 × 940), with each model the program ships, with and without the runaway
// banner, after a click on each sound's plot set its minimums: no widget is drawn over another or
// cut by the ones around it, nothing scrolls sideways, every text fits its place and every sidebar
// row shows its whole title. People with small screens met captions written over the lines above
// them, sliders' value boxes behind a sideways scroll bar, the settings' page picker cut at the
// window's edge, the nine-sound model's sound-card grid wider than the page, a blocker's name cut
// in the sidebar, the live lanes squeezed under the banner, and thresholds from a plot click
// pushing the page sideways. Every page but the live monitor scrolls as a whole; the live monitor
// scrolls its lanes only.
TEST_P(EveryPageOfEveryShippedModel, ReadsWholeAtTheLeastSizeAndAt650PointsWide) {
    const auto [model, banner] = GetParam();
    // Long device names, as the sound server describes a laptop's sound chip.
    test::SettingsDoubles settings;
    useALaptopsSoundChip(settings);
    parts.controller->setRoviroModel(model, false);
    setTheLongestMinimumsAPlotClickSets(model);
    show(BurlixApp::programPages([&](const MainWindowPages::Context& context) -> QWidget* {
        return new GeneralSettingsView(context.controller, true, settings.environment(parts.defaults, updater.get()));
    }));
    if (banner) parts.controller->handlePopRunawayStop(PopEventSource::roviro);
    window->resize(1, 1);
    turn();
    const QSize least = window->size();
    EXPECT_EQ(least, QSize(650, 500)) << "the least size docs/using.md gives, menu bar included";

    const auto wholeAtBothSizes = [&](const std::string& page) {
        std::vector<QSize> sizes{least, QSize(650, 680)};
        // The live lanes grow with the window up to their limit.
        if (page == "liveSoundsCategory") sizes.emplace_back(1590, 940);
        for (const QSize size : sizes) {
            SCOPED_TRACE(fmt::format("{} at {}x{}", page, size.width(), size.height()));
            window->resize(size);
            turn();
            ASSERT_EQ(window->size(), size);
            EXPECT_EQ(find<PopRunawayBanner>("popRunawayBanner") != nullptr, banner);
            std::string faults;
            for (const std::string& fault : test::layoutFaults(*window)) faults += "\n  " + fault;
            for (auto* row : window->findChildren<QAbstractButton*>()) {
                if (!row->property("burlixTab").isValid() || !row->isVisibleTo(window.get())) continue;
                QString shown = row->text();
                shown.replace("&&", "&").replace('\n', ' ');
                if (shown != row->accessibleName()) {
                    faults += "\n  the sidebar row '" + row->accessibleName().toStdString() + "' shows '" + shown.toStdString() + "'";
                }
            }
            auto* pageScroll = find<QScrollArea>("burlixDetailScroll");
            if (page == "liveSoundsCategory") {
                faults += liveMonitorFaults();
            } else {
                // A page scrolls as a whole: nothing on it scrolls in a box of its own.
                ASSERT_NE(pageScroll, nullptr);
                for (auto* inner : pageScroll->widget()->findChildren<QAbstractScrollArea*>()) {
                    if (inner->isVisibleTo(window.get()) && inner->verticalScrollBar()->isVisibleTo(window.get())) {
                        faults += fmt::format("\n  {} \"{}\" scrolls in a box of its own", inner->metaObject()->className(),
                                              inner->objectName().toStdString());
                    }
                }
                if (pageScroll->horizontalScrollBar()->maximum() > 0) {
                    faults += "\n  beyond the page's room: " + beyond(*pageScroll->widget(), pageScroll->viewport()->width());
                }
            }
            EXPECT_TRUE(faults.empty()) << faults;
            const std::string suffix = fmt::format("_{}_{}x{}", page, size.width(), size.height());
            test::saveScreenshot(*window, size, suffix);
            // A long page whole, as far as it scrolls.
            if (pageScroll != nullptr && pageScroll->verticalScrollBar()->maximum() > 0) {
                test::saveScreenshot(*pageScroll->widget(), pageScroll->widget()->size(), suffix + "_whole");
            }
        }
    };
    std::vector<std::string> rows;
    for (auto* row : window->findChildren<QAbstractButton*>()) {
        if (row->property("burlixTab").isValid() && row->isVisibleTo(window.get())) rows.push_back(row->objectName().toStdString());
    }
    ASSERT_GE(rows.size(), 7u) << "the model's sounds, the hiss, the blockers and the three fixed rows";
    for (const std::string& row : rows) {
        if (row == "settingsCategory") continue;
        press(row.c_str());
        turn();
        wholeAtBothSizes(row);
    }
    press("settingsCategory");
    turn();
    auto* view = find<GeneralSettingsView>("generalSettings");
    ASSERT_NE(view, nullptr);
    for (SettingsPage page : allCases<SettingsPage>()) {
        view->choose(page);
        turn();
        wholeAtBothSizes("settings_" + std::string(rawValue(page)));
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedModels, EveryPageOfEveryShippedModel,
                         ::testing::ValuesIn(shippedModelsWithAndWithoutTheBanner()), wholenessName);

}  // namespace
}  // namespace content_view_tests
}  // namespace burlix
