// The settings window on a headless controller, offscreen: the page picker and the stored page,
// what the Audio, Models, Cards and Detection pages show and write, the microphone, speaker-echo,
// update, follower and permission rows, and pictures of every page for people to look at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "Burlix/app/AppUpdater.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/settings/AudioSettingsPage.h"
#include "Burlix/ui/settings/AutoLatestRows.h"
#include "Burlix/ui/settings/CardsSettingsPage.h"
#include "Burlix/ui/settings/CheckList.h"
#include "Burlix/ui/settings/ClipHarvestControls.h"
#include "Burlix/ui/settings/ClipsSettingsPage.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Burlix/ui/settings/MicrophoneRows.h"
#include "Burlix/ui/settings/ModelsSettingsPage.h"
#include "Burlix/ui/settings/PermissionRows.h"
#include "Burlix/ui/settings/QuickLookGuardRow.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Http.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/ScriptedUpdateFramework.h"
#include "tests/support/Screenshot.h"

namespace burlix {
namespace general_settings_view_tests {
namespace {

// Xlib (through Screenshot.h) defines `Status` as a macro.
using PermissionStatus = Permissions::Statuses::mapped_type;

// The stack's panel and owners, as the control socket's rows reach them.
struct StackPanel final : CatchUpStackSwitch {
    std::vector<std::string> calls;
    bool isShown() const override { return true; }
    void setShown(bool) override {}
    void presentIfNeeded() override { calls.push_back("present"); }
    void hidePanel() override { calls.push_back("hide"); }
};

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
        updater = std::make_unique<AppUpdater>(std::make_unique<test::ScriptedFramework>(script), AppUpdater::Activity{},
                                               parts.defaults, CPULedgerPublications::shared());
        auto& owners = ControlPrefs::owners();
        owners.defaults = [this] { return &parts.defaults; };
        owners.stackPanel = [this] { return &panel; };
        owners.setStackNewestOnTop = [this](bool on) {
            stackCalls.push_back(on ? "newestOnTop" : "oldestOnTop");
            (void)parts.defaults.set("catchUpNewestOnTop", on);
        };
        owners.noteStackActivity = [this] { stackCalls.push_back("activity"); };
        owners.inputDevices = [this] { return doubles.devices; };
        doubles.devices = {{1, "usb-1", "USB Mic"}, {2, "built-in", "Built-in Audio"}};
    }
    void TearDown() override {
        view.reset();
        doubles.modelLibrary.reset();
        ControlPrefs::owners() = {};
        parts.controller.reset();
        updater.reset();
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }

    GeneralSettingsView& open(bool embedded = true) {
        view.reset();
        view = std::make_unique<GeneralSettingsView>(parts.controller, embedded,
                                                     doubles.environment(parts.defaults, updater.get(), follower));
        view->resize(600, 640);
        view->show();
        turn();
        return *view;
    }
    void withModelLibrary() {
        doubles.modelLibrary = ModelLibrary::make(libraryFolder.path() / "Library", libraryFolder.path() / "Trained",
                                                  "http://127.0.0.1:9/models", librarySession);
    }
    template <typename Page>
    Page& page(SettingsPage which) {
        view->choose(which);
        turn();
        return *dynamic_cast<Page*>(view->pageWidget(which));
    }
    static void turn() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static std::vector<std::string> labels(const CheckList& list) {
        std::vector<std::string> shown;
        for (const QCheckBox* box : list.boxes()) shown.push_back(box->text().toStdString());
        return shown;
    }
    static std::vector<std::string> items(const QComboBox& combo) {
        std::vector<std::string> shown;
        for (int i = 0; i < combo.count(); ++i) shown.push_back(combo.itemText(i).toStdString());
        return shown;
    }
    static bool shown(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }
    std::vector<std::string> warnedStored() const {
        std::vector<std::string> names;
        for (const auto& entry : parts.defaults.array("warnedMicrophones").value_or(UserDefaults::Value::Array{})) {
            names.push_back(*entry.string());
        }
        return names;
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    test::WindowController parts;
    std::shared_ptr<test::ScriptedFramework::Script> script = std::make_shared<test::ScriptedFramework::Script>();
    std::unique_ptr<AppUpdater> updater;
    // The library the Models page browses (made by `withModelLibrary`), over a folder of its own;
    // its catalogue address answers nothing, and nothing here asks it.
    test::TempDir libraryFolder{"settings-library"};
    Http::Session librarySession;
    test::SettingsDoubles doubles;
    LatestModelFollowing* follower = nullptr;
    StackPanel panel;
    std::vector<std::string> stackCalls;
    std::unique_ptr<GeneralSettingsView> view;
};

TEST_F(SettingsWindow, ThePickerOpensTheStoredPageAndStoresTheOneChosen) {
    struct Case {
        std::optional<std::string> stored;
        SettingsPage opened;
    };
    for (const Case& c : {Case{std::nullopt, SettingsPage::audio}, Case{"Cards", SettingsPage::cards},
                          Case{"cards", SettingsPage::audio}, Case{"Permissions", SettingsPage::permissions}}) {
        if (c.stored) {
            ASSERT_TRUE(parts.defaults.set("settingsPage", *c.stored));
        } else {
            ASSERT_TRUE(parts.defaults.remove("settingsPage"));
        }
        open();
        EXPECT_EQ(view->page(), c.opened) << c.stored.value_or("none");
        EXPECT_EQ(view->picker()->checkedId(), int(c.opened));
        ASSERT_NE(view->pageWidget(c.opened), nullptr);
        EXPECT_TRUE(shown(view->pageWidget(c.opened)));
        EXPECT_EQ(parts.defaults.string("settingsPage"), c.stored) << "opening stores nothing";
    }
    // Eight segments, titled with the raw values, in order.
    ASSERT_NE(view->findChild<QWidget*>("settingsPagePicker"), nullptr);
    std::vector<std::string> titles;
    for (QAbstractButton* segment : view->picker()->buttons()) titles.push_back(segment->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Audio", "Models", "Cards", "Detection", "Clips", "Uploads", "Updates",
                                                "Permissions"}));
    view->picker()->button(int(SettingsPage::detection))->click();
    turn();
    EXPECT_EQ(parts.defaults.string("settingsPage"), "Detection");
    EXPECT_TRUE(shown(view->pageWidget(SettingsPage::detection)));
    EXPECT_FALSE(shown(view->pageWidget(SettingsPage::permissions)));
}

TEST_F(SettingsWindow, EmbeddedItIsAtMost600PointsWideAloneExactly520) {
    EXPECT_EQ(open(true).maximumWidth(), GeneralSettingsView::embeddedMaximumWidth);
    EXPECT_EQ(open(false).width(), GeneralSettingsView::windowWidth);
    EXPECT_EQ(view->minimumWidth(), GeneralSettingsView::windowWidth);
}

TEST_F(SettingsWindow, TheMicrophonePickerListsDevicesAndRestartsCaptureOnAChoice) {
    // Names that would not be written into a clip still name their device in the picker.
    doubles.devices.push_back({3, "refused", "Alice's AirPods"});
    doubles.devices.push_back({5, "analog", "Built-in Audio Analog Stereo"});
    ASSERT_FALSE(CaptureNameAdmission::displayName("Alice's AirPods"));
    ASSERT_FALSE(CaptureNameAdmission::displayName("Built-in Audio Analog Stereo"));
    open();
    auto& audio = page<AudioSettingsPage>(SettingsPage::audio);
    QComboBox* picker = audio.microphonePicker();
    EXPECT_EQ(items(*picker), (std::vector<std::string>{"System default (Microphone)", "USB Mic", "Built-in Audio",
                                                        "Alice's AirPods", "Built-in Audio Analog Stereo"}));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(audio.inUseNote()->text().toStdString(), "In use: —");

    picker->activated(1);
    turn();
    EXPECT_EQ(*parts.controller->inputDeviceUID, "usb-1");
    EXPECT_EQ(parts.defaults.string("inputDeviceUID"), "usb-1");
    EXPECT_EQ(picker->currentIndex(), 1);
    picker->activated(0);
    turn();
    EXPECT_EQ(*parts.controller->inputDeviceUID, std::nullopt) << "the default is no device, not the default's UID";
    EXPECT_FALSE(parts.defaults.object("inputDeviceUID").has_value());

    // A stored device that is not plugged in selects nothing; one plugged in shows at the next refresh.
    parts.controller->inputDeviceUID.set(std::string("gone"));
    doubles.devices.push_back({4, "new", "New Mic"});
    turn();
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(items(*picker).back(), "New Mic");

    parts.controller->currentInputName.set("USB Mic");
    parts.controller->audioInputSampleRate.set(48000.0);
    parts.controller->actualAudioCallbackFrames.set(std::int64_t(256));
    turn();
    EXPECT_EQ(audio.inUseNote()->text().toStdString(), "In use: USB Mic · 256 / 5.3 ms");
}

TEST_F(SettingsWindow, TheBufferSegmentsShowAndChooseTheSize) {
    open();
    auto& audio = page<AudioSettingsPage>(SettingsPage::audio);
    std::vector<std::string> segments;
    for (QAbstractButton* segment : audio.bufferSegments()->buttons()) segments.push_back(segment->text().toStdString());
    EXPECT_EQ(segments, (std::vector<std::string>{"256", "512", "1024"}));
    EXPECT_EQ(audio.bufferSegments()->checkedId(), frameCount(*parts.controller->audioBufferSize));
    EXPECT_EQ(audio.bufferSegments()->checkedId(), 1024) << "nothing stored: 1024 frames";
    // The size in force again changes nothing; another one is stored.
    audio.bufferSegments()->button(1024)->click();
    turn();
    EXPECT_FALSE(parts.defaults.object("audioBufferFrames").has_value());
    audio.bufferSegments()->button(256)->click();
    turn();
    EXPECT_EQ(*parts.controller->audioBufferSize, AudioBufferSize::frames256);
    EXPECT_EQ(parts.defaults.integer("audioBufferFrames"), 256);
    EXPECT_EQ(audio.bufferSegments()->checkedId(), 256);
}

TEST_F(SettingsWindow, WarnedMicsKeepOtherWritersNamesAndWriteSorted) {
    ASSERT_TRUE(parts.defaults.set("warnedMicrophones", UserDefaults::Value::Array{"Zed Headset"}));
    open();
    CheckList& list = *page<AudioSettingsPage>(SettingsPage::audio).warnedMics()->list();
    EXPECT_EQ(labels(list), (std::vector<std::string>{"USB Mic", "Built-in Audio", "Zed Headset"}));
    EXPECT_TRUE(list.boxes()[2]->isChecked());
    EXPECT_FALSE(list.boxes()[0]->isChecked());

    // The control socket adds a name while the row is shown: the row's next write keeps it.
    json::Value socketNames = json::Value::array({"Zed Headset", "Another Mic"});
    ASSERT_TRUE(ControlPrefs::find("warnedMicrophones")->set(*parts.controller, socketNames));
    list.boxes()[0]->click();
    turn();
    EXPECT_EQ(warnedStored(), (std::vector<std::string>{"Another Mic", "USB Mic", "Zed Headset"}));
    // A remembered name that is not plugged in can still be switched off.
    list.boxes().back()->click();
    turn();
    EXPECT_EQ(warnedStored(), (std::vector<std::string>{"Another Mic", "USB Mic"}));
}

// The closed-lid warning is promised only on a computer that has a lid.
TEST_F(SettingsWindow, WarnedMicsHelpSpeaksOfTheLidOnlyWhereThereIsOne) {
    for (const bool lid : {false, true}) {
        SCOPED_TRACE(lid ? "a lid" : "no lid");
        doubles.hasLid = lid;
        open();
        const std::string help = page<AudioSettingsPage>(SettingsPage::audio).warnedMics()->toolTip().toStdString();
        EXPECT_TRUE(help.starts_with("A yellow note beside the speech light")) << help;
        EXPECT_EQ(help.find("lid") != std::string::npos, lid) << help;
    }
}

TEST_F(SettingsWindow, MicSiblingsListOtherDevicesOnlyWhileOn) {
    InputDevice headset;
    headset.name = "Headset";
    headset.uid = "usb-1";
    headset.transport = "bluetooth";
    doubles.described["usb-1"] = headset;
    MicSiblingSettings off;
    off.enabled = false;
    parts.controller->micSiblingSettings.set(off);
    parts.controller->micSiblingPrimaryUID.set(std::string("built-in"));
    open();
    MicSiblingsRow& row = *page<AudioSettingsPage>(SettingsPage::audio).micSiblings();
    EXPECT_FALSE(row.enabledBox()->isChecked());
    EXPECT_FALSE(shown(row.list()));
    EXPECT_FALSE(shown(row.recordingNote()));

    row.enabledBox()->click();
    turn();
    EXPECT_TRUE(parts.controller->micSiblingSettings->enabled);
    ASSERT_TRUE(shown(row.list()));
    EXPECT_EQ(labels(*row.list()), std::vector<std::string>{"Headset"}) << "the device in use is no sibling";
    QCheckBox* box = row.list()->boxes()[0];
    EXPECT_FALSE(box->isChecked()) << "a Bluetooth mic is off unless chosen";
    EXPECT_EQ(box->toolTip().toStdString(), "Off unless chosen: an open headset mic drops its audio to call quality.");
    EXPECT_EQ(row.recordingNote()->text().toStdString(), "Recording: —");
    box->click();
    box->click();  // back to the default: still an explicit choice
    turn();
    EXPECT_EQ(parts.controller->micSiblingSettings->choices, (std::map<std::string, bool>{{"usb-1", false}}));
}

TEST_F(SettingsWindow, SpeakerEchoesShowOutputsAndSlidersOnlyWhileOnAndTellTheGuard) {
    PlaybackOutputs::Device speakers;
    speakers.id = "speakers";
    speakers.name = "Speakers";
    speakers.transport = "bltn";
    // Names that would not be written into a clip still name their output here; one without a
    // name is an "Output".
    PlaybackOutputs::Device refused = speakers;
    refused.id = "phones";
    refused.name = "Alice's AirPods";
    PlaybackOutputs::Device chip = speakers;
    chip.id = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    chip.name = "Built-in Audio Analog Stereo";
    PlaybackOutputs::Device unnamed = speakers;
    unnamed.id = "hdmi";
    unnamed.name = "";
    doubles.outputs = {speakers, refused, chip, unnamed};
    ASSERT_TRUE(parts.defaults.set("ignoreQuickLookPlayback", false));
    open();
    QuickLookGuardRow& row = *page<AudioSettingsPage>(SettingsPage::audio).speakerEchoes();
    EXPECT_FALSE(shown(row.outputs()));
    EXPECT_FALSE(shown(row.confidenceSlider()));

    row.enabledBox()->click();
    turn();
    EXPECT_EQ(doubles.guardNotices, 1);
    EXPECT_EQ(parts.defaults.boolean("ignoreQuickLookPlayback"), true);
    ASSERT_TRUE(shown(row.outputs()));
    EXPECT_EQ(labels(*row.outputs()),
              (std::vector<std::string>{"Speakers", "Alice's AirPods", "Built-in Audio Analog Stereo", "Output"}));
    EXPECT_EQ(row.confidenceText()->text().toStdString(), "0.60");
    EXPECT_EQ(row.windowText()->text().toStdString(), "±150 ms");
    EXPECT_EQ(row.maximumHoldText()->text().toStdString(), "100 ms");

    row.outputs()->boxes()[0]->click();
    turn();
    EXPECT_EQ(doubles.outputChoices.back(), (std::pair<std::string, bool>{"speakers", !speakers.defaultChoice()}));
    row.windowSlider()->slide(0.2);
    turn();
    EXPECT_DOUBLE_EQ(*parts.defaults.number("outputEchoWindowSeconds"), 0.2);
    EXPECT_EQ(row.windowText()->text().toStdString(), "±200 ms");
    EXPECT_EQ(doubles.guardNotices, 3);

    // A hand-edited number that is no number of milliseconds shows a dash.
    ASSERT_TRUE(parts.defaults.set("outputEchoMaximumHoldSeconds", 1e300));
    turn();
    EXPECT_EQ(row.maximumHoldText()->text().toStdString(), "— ms");
}

TEST_F(SettingsWindow, ReapplyModelSettingsIsOnlyForTheTrainedModel) {
    open();
    auto& models = page<ModelsSettingsPage>(SettingsPage::models);
    EXPECT_FALSE(models.reapplyButton()->isEnabled());
    EXPECT_EQ(models.reapplyButton()->toolTip().toStdString(),
              "Apply the active card’s recommendations again, replacing user overrides for its fields.");
    parts.controller->roviroModel.initialize(RoviroModelChoice::trained);
    models.refresh();
    EXPECT_TRUE(models.reapplyButton()->isEnabled());
    ASSERT_NE(view->findChild<QLabel*>("latestModelSlot"), nullptr) << "no follower: a waiting line";
}

TEST_F(SettingsWindow, TheModelBrowserSpansThePageSoItsDetailIsReadable) {
    withModelLibrary();
    open();
    // As wide as the settings get in the default 740-point window beside the sidebar.
    view->resize(560, 680);
    page<ModelsSettingsPage>(SettingsPage::models);
    turn();
    const auto* browser = view->findChild<QWidget*>("modelBrowser");
    ASSERT_NE(browser, nullptr);
    const auto* picker = view->pickerWidget();
    EXPECT_EQ(browser->mapTo(view.get(), QPoint(0, 0)).x(), picker->mapTo(view.get(), QPoint(0, 0)).x())
        << "from the page's leading edge, under its title";
    EXPECT_LE(browser->mapTo(view.get(), QPoint(browser->width(), 0)).x(), view->width()) << "nothing cut at the right";
    // The list is 250 points wide; the detail pane gets the rest of the page, not its own narrow hint.
    EXPECT_GE(browser->width(), 250 + 240) << "browser " << browser->width() << " in a view " << view->width();
}

TEST_F(SettingsWindow, DetectionSwitchesWriteTheController) {
    open();
    auto& detection = page<DetectionSettingsPage>(SettingsPage::detection);
    for (QCheckBox* box : {detection.partnerLookbackBox(), detection.soundBlockersBox()}) {
        const bool before = box->isChecked();
        box->click();
        turn();
        EXPECT_NE(box->isChecked(), before);
    }
    EXPECT_EQ(parts.defaults.boolean("partnerLookbackLive"), *parts.controller->partnerLookbackLive);
    EXPECT_EQ(parts.defaults.boolean("soundBlockersEnabled"), *parts.controller->soundBlockersEnabled);
    // A change made elsewhere shows at the next turn.
    parts.controller->soundBlockersEnabled.set(!*parts.controller->soundBlockersEnabled);
    turn();
    EXPECT_EQ(detection.soundBlockersBox()->isChecked(), *parts.controller->soundBlockersEnabled);
}

TEST_F(SettingsWindow, CardsRowsFollowTheVerdictCardSwitch) {
    parts.controller->falsePositiveBadgeSeconds.set(0.0);
    open();
    auto& cards = page<CardsSettingsPage>(SettingsPage::cards);
    EXPECT_FALSE(cards.verdictCardsBox()->isChecked());
    ASSERT_EQ(cards.gatedRows().size(), 6u);
    for (QWidget* row : cards.gatedRows()) EXPECT_FALSE(row->isEnabled());
    EXPECT_TRUE(cards.popDoubleClicksBox()->isEnabled());

    cards.verdictCardsBox()->click();
    turn();
    EXPECT_EQ(*parts.controller->falsePositiveBadgeSeconds, 4.0);
    for (QWidget* row : cards.gatedRows()) EXPECT_TRUE(row->isEnabled());
    // 2.5 set elsewhere shows ticked; off and on again leaves 4.
    parts.controller->falsePositiveBadgeSeconds.set(2.5);
    turn();
    EXPECT_TRUE(cards.verdictCardsBox()->isChecked());
    cards.verdictCardsBox()->click();
    cards.verdictCardsBox()->click();
    turn();
    EXPECT_EQ(*parts.controller->falsePositiveBadgeSeconds, 4.0);

    cards.popDoubleClicksBox()->click();
    turn();
    EXPECT_EQ(parts.defaults.boolean("popDoubleClicks"), true);
}

TEST_F(SettingsWindow, TheStillStepperShowsOnlyWhenStillAndStaysInItsRange) {
    parts.controller->falsePositiveBadgeSeconds.set(4.0);
    open();
    auto& cards = page<CardsSettingsPage>(SettingsPage::cards);
    EXPECT_EQ(items(*cards.popCardsPicker()),
              (std::vector<std::string>{"Off", "When the pointer is still", "Always"}));
    cards.popCardsPicker()->activated(1);
    turn();
    EXPECT_EQ(*parts.controller->popCards, BurlixController::PopCards::whenStill);
    ASSERT_TRUE(shown(cards.stillStepper()));
    struct Case {
        double seconds;
        QToolButton* press;
        double after;
        const char* text;
    };
    const Case cases[] = {
        {29, cards.stillUp(), 30, "for 30 s"},
        {2, cards.stillDown(), 1, "for 1 s"},
        {4.7, cards.stillUp(), 5.7, "for 5 s"},
    };
    for (const Case& c : cases) {
        parts.controller->popCardStillSeconds.set(c.seconds);
        turn();
        c.press->click();
        turn();
        EXPECT_EQ(*parts.controller->popCardStillSeconds, c.after);
        EXPECT_EQ(cards.stillText()->text().toStdString(), c.text);
    }
    parts.controller->popCardStillSeconds.set(30.0);
    turn();
    EXPECT_FALSE(cards.stillUp()->isEnabled());
    EXPECT_TRUE(cards.stillDown()->isEnabled());
    cards.popCardsPicker()->activated(2);
    turn();
    EXPECT_FALSE(shown(cards.stillStepper()));
    EXPECT_EQ(*parts.controller->popCardStillSeconds, 30.0) << "the seconds are kept";
}

TEST_F(SettingsWindow, SoundCardsLeaveOutThePopAndBlockersAndWriteOneField) {
    parts.controller->falsePositiveBadgeSeconds.set(4.0);
    open();
    auto& cards = page<CardsSettingsPage>(SettingsPage::cards);
    ASSERT_FALSE(cards.soundBoxes().empty());
    for (QCheckBox* box : cards.soundBoxes()) {
        for (const char* left : {"soundCards_pop", "soundCards_speech", "soundCards_background"}) {
            EXPECT_NE(box->objectName().toStdString(), left);
        }
    }
    QCheckBox* first = cards.soundBoxes()[0];
    const RoviroSound sound(first->objectName().toStdString().substr(std::string("soundCards_").size()));
    const RoviroSoundSettings before = parts.controller->settingsFor(sound);
    first->click();
    turn();
    RoviroSoundSettings expected = before;
    expected.showsCards = !before.showsCards;
    EXPECT_EQ(parts.controller->settingsFor(sound), expected);
    EXPECT_EQ(first->isChecked(), expected.showsCards);
}

TEST_F(SettingsWindow, TheStackRowsWriteThroughThePreferenceRows) {
    parts.controller->falsePositiveBadgeSeconds.set(4.0);
    ASSERT_TRUE(parts.defaults.set("catchUpCorner", "middle"));
    ASSERT_TRUE(parts.defaults.set("catchUpNudgeX", 12.0));
    ASSERT_TRUE(parts.defaults.set("catchUpNudgeY", -8.0));
    ASSERT_TRUE(parts.defaults.set("catchUpSnapDistance", 100.0));
    open();
    auto& cards = page<CardsSettingsPage>(SettingsPage::cards);
    EXPECT_EQ(items(*cards.cornerPicker()),
              (std::vector<std::string>{"Bottom right", "Bottom left", "Top right", "Top left"}));
    EXPECT_EQ(cards.cornerPicker()->currentIndex(), 0) << "a corner that names none shows bottom right";
    EXPECT_EQ(cards.snapPicker()->currentIndex(), -1) << "100 is none of the choices";
    EXPECT_EQ(parts.defaults.string("catchUpCorner"), "middle") << "showing rewrites nothing";

    // The same corner again still puts the stack back exactly in its corner.
    cards.cornerPicker()->activated(0);
    turn();
    EXPECT_EQ(parts.defaults.string("catchUpCorner"), "bottomRight");
    EXPECT_EQ(parts.defaults.number("catchUpNudgeX"), 0.0);
    EXPECT_EQ(parts.defaults.number("catchUpNudgeY"), 0.0);
    EXPECT_EQ(panel.calls, (std::vector<std::string>{"hide", "present"}));

    cards.newestOnTopBox()->click();
    cards.autoCollapsePicker()->activated(0);
    cards.snapPicker()->activated(0);
    turn();
    EXPECT_EQ(stackCalls, (std::vector<std::string>{"oldestOnTop", "activity"}));
    EXPECT_EQ(parts.defaults.number("catchUpAutoCollapseSeconds"), 0.0);
    EXPECT_EQ(parts.defaults.number("catchUpSnapDistance"), 0.0);
    EXPECT_FALSE(cards.newestOnTopBox()->isChecked());
    EXPECT_EQ(cards.snapPicker()->currentIndex(), 0);
}

TEST_F(SettingsWindow, PermissionRowsOfferWhatEachStatusAllows) {
    doubles.probe->statuses = {{BurlixPermission::microphone, PermissionStatus::denied},
                               {BurlixPermission::accessibility, PermissionStatus::denied},
                               {BurlixPermission::inputMonitoring, PermissionStatus::granted},
                               {BurlixPermission::automation, PermissionStatus::unknown}};
    open();
    auto& rows = page<PermissionRows>(SettingsPage::permissions);
    struct Case {
        BurlixPermission permission;
        const char* status;
        bool request;
        bool openSettings;
    };
    const Case cases[] = {
        {BurlixPermission::microphone, "Missing", false, true},
        {BurlixPermission::accessibility, "Missing", true, true},
        {BurlixPermission::inputMonitoring, "Available", false, false},
        {BurlixPermission::automation, "Unknown", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows.statusLabel(c.permission)->text().toStdString(), c.status) << rawValue(c.permission);
        EXPECT_EQ(shown(rows.requestButton(c.permission)), c.request) << rawValue(c.permission);
        EXPECT_EQ(shown(rows.openSettingsButton(c.permission)), c.openSettings) << rawValue(c.permission);
        // What to do is said while something is missing, and only then.
        EXPECT_EQ(shown(rows.remedyLabel(c.permission)), c.openSettings) << rawValue(c.permission);
    }
    EXPECT_EQ(rows.requestButton(BurlixPermission::accessibility)->text().toStdString(), "Check Again");
    // Each button says what it opens: file comments are mended in the clips folder.
    EXPECT_EQ(rows.openSettingsButton(BurlixPermission::accessibility)->text().toStdString(), "Open Settings");
    EXPECT_EQ(rows.openSettingsButton(BurlixPermission::automation)->text().toStdString(), "Show Clips Folder");
    EXPECT_EQ(rows.remedyLabel(BurlixPermission::accessibility)->text().toStdString(),
              "Start Burlix in an X11 session (or under XWayland) whose display offers XTEST.");
    EXPECT_TRUE(rows.timer()->isActive()) << "reading while shown";
    EXPECT_EQ(rows.timer()->interval(), 2000);
    EXPECT_FALSE(rows.openSettingsButton(BurlixPermission::microphone)->isEnabled()) << "no settings program";

    // A reading equal to the one shown changes nothing; "Check Again" reads again.
    const int applied = rows.applied();
    rows.readInBackground();
    turn();
    EXPECT_EQ(rows.applied(), applied);
    doubles.probe->statuses[BurlixPermission::accessibility] = PermissionStatus::granted;
    rows.requestButton(BurlixPermission::accessibility)->click();
    turn();
    EXPECT_EQ(rows.applied(), applied + 1);
    EXPECT_EQ(rows.statusLabel(BurlixPermission::accessibility)->text().toStdString(), "Available");
    EXPECT_FALSE(shown(rows.requestButton(BurlixPermission::accessibility)));

    rows.openSettingsButton(BurlixPermission::automation)->click();
    EXPECT_EQ(doubles.opened, std::vector<BurlixPermission>{BurlixPermission::automation});
    view->choose(SettingsPage::audio);
    turn();
    EXPECT_FALSE(rows.timer()->isActive()) << "no reading once the page is left";
}

TEST_F(SettingsWindow, UpdateRowsFollowTheUpdater) {
    open();
    view->choose(SettingsPage::updates);
    turn();
    auto* checked = view->findChild<QLabel*>("lastChecked");
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->text().toStdString(), "Updates are off in this build");
    auto* automatic = view->findChild<QCheckBox*>("checksAutomatically");
    auto* idle = view->findChild<QCheckBox*>("installsWhenIdle");
    // Neither switch can act while updates are off: both are greyed out and say why, and the
    // stored choices stay as they were.
    for (QCheckBox* box : {automatic, idle}) {
        SCOPED_TRACE(box->objectName().toStdString());
        EXPECT_FALSE(box->isEnabled());
        EXPECT_TRUE(box->toolTip().startsWith("Updates are off in this build")) << box->toolTip().toStdString();
    }
    EXPECT_EQ(idle->isChecked(), *updater->installsWhenIdle);
    auto* idleNote = view->findChild<QLabel*>("installsWhenIdleNote");
    ASSERT_NE(idleNote, nullptr);
    EXPECT_TRUE(shown(idleNote)) << "a ticked switch beside updates that are off says nothing installs";
    EXPECT_EQ(idleNote->text().toStdString(), "Nothing downloads while updates are off, so nothing installs; the choice is kept.");
    auto* install = view->findChild<QPushButton*>("installAndRelaunch");
    EXPECT_FALSE(shown(install));
    updater->isEnabled.set(true);
    turn();
    EXPECT_FALSE(shown(idleNote));
    for (QCheckBox* box : {automatic, idle}) {
        SCOPED_TRACE(box->objectName().toStdString());
        EXPECT_TRUE(box->isEnabled());
        EXPECT_FALSE(box->toolTip().startsWith("Updates are off")) << "its own help again";
    }
    idle->click();
    turn();
    EXPECT_EQ(*updater->installsWhenIdle, idle->isChecked());
}

TEST_F(SettingsWindow, TheLiveModelRowsReadTheFollower) {
    test::ScriptedFollower scripted;
    follower = &scripted;
    open();
    view->choose(SettingsPage::models);
    turn();
    AutoLatestRows& rows = *static_cast<ModelsSettingsPage*>(view->pageWidget(SettingsPage::models))->latestRows();
    EXPECT_EQ(rows.latestNote()->text().toStdString(), "Latest: —");
    EXPECT_TRUE(rows.latestNote()->toolTip().isEmpty());
    std::vector<std::string> segments;
    for (QAbstractButton* segment : rows.refreshSegments()->buttons()) segments.push_back(segment->text().toStdString());
    EXPECT_EQ(segments, (std::vector<std::string>{"Hourly", "Every 6 h", "Daily"}));
    EXPECT_EQ(rows.refreshSegments()->checkedId(), 1);
    scripted.hours = 12;  // none of the choices
    scripted.latest = LatestModelFollowing::Model{"Roviro 7", "Seven sounds"};
    scripted.refreshed = Clock::system().now() - std::chrono::minutes(5);
    rows.refresh();
    EXPECT_EQ(rows.refreshSegments()->checkedButton(), nullptr);
    EXPECT_EQ(rows.latestNote()->text().toStdString(), "Latest: Roviro 7 · checked 5 minutes ago");
    // A check that failed says so and why, whether or not the follower noted when it tried.
    scripted.problem = "Could not resolve host: updates.burlix.app";
    rows.refresh();
    EXPECT_EQ(rows.latestNote()->text().toStdString(),
              "Latest: Roviro 7 · the last check failed 5 minutes ago: Could not resolve host: updates.burlix.app");
    scripted.refreshed.reset();
    rows.refresh();
    EXPECT_EQ(rows.latestNote()->text().toStdString(),
              "Latest: Roviro 7 · the last check failed: Could not resolve host: updates.burlix.app");
    scripted.problem.reset();
    scripted.refreshed = Clock::system().now() - std::chrono::minutes(5);
    rows.refresh();
    rows.refreshSegments()->button(2)->click();
    rows.followBox()->click();
    EXPECT_EQ(scripted.hours, 24);
    EXPECT_TRUE(scripted.enabled);
    view.reset();  // the rows end their subscription while the follower lives
}

TEST_F(SettingsWindow, HarvestControlsShowOnlyWhileTheirKindIsOnAndReloadOncePerChange) {
    const test::TempDir clips;
    doubles.clipsFolder = clips.path();
    ASSERT_TRUE(parts.defaults.set("recordBackgroundSpacing", 45.0));
    ASSERT_TRUE(parts.defaults.set("recordBackgroundGap", 0.75));
    ASSERT_TRUE(parts.defaults.set("recordBackgroundConfidence", 0.0));
    ASSERT_TRUE(parts.defaults.set("recordBackgroundPower", 9.0));
    // Two samples saved today.
    const auto today = Harvest::kindFolder(ClipHarvest::background, clips.path(), Clock::system().now());
    std::filesystem::create_directories(today);
    test::writeFile(today / "a.flac", "x");
    test::writeFile(today / "b.flac", "x");
    open();
    auto& page = this->page<ClipsSettingsPage>(SettingsPage::clips);
    ClipHarvestControls& controls = *page.backgroundControls();
    EXPECT_FALSE(page.recordBackgroundBox()->isChecked());
    EXPECT_FALSE(shown(controls.spacingPicker())) << "off: nothing shown";
    EXPECT_FALSE(controls.timer()->isActive()) << "off: nothing counted";
    EXPECT_FALSE(controls.count().summary().has_value());

    page.recordBackgroundBox()->click();
    turn();
    EXPECT_EQ(parts.defaults.boolean("recordBackgroundSounds"), true);
    ASSERT_TRUE(shown(controls.spacingPicker()));
    EXPECT_TRUE(controls.timer()->isActive());
    EXPECT_EQ(controls.timer()->interval(), 5000);
    EXPECT_EQ(controls.count().today, 2);
    EXPECT_TRUE(shown(controls.recordedLabel()));
    // Its parts keep together where the line wraps (no-break spaces inside them).
    EXPECT_TRUE(controls.recordedLabel()->text().replace(QChar(0x00A0), ' ').startsWith("2 today"));

    EXPECT_EQ(controls.spacingPicker()->count(), 9);
    EXPECT_EQ(controls.spacingPicker()->currentText().toStdString(), "One per 45 s");
    EXPECT_EQ(controls.gapPicker()->currentText().toStdString(), "0.75 s");
    EXPECT_EQ(controls.confidenceText()->text().toStdString(), "Any");
    EXPECT_EQ(controls.loudnessText()->text().toStdString(), "16");
    EXPECT_DOUBLE_EQ(controls.loudnessSlider()->doubleValue(), controls.loudnessSlider()->lower());
    EXPECT_EQ(parts.defaults.number("recordBackgroundPower"), 9.0) << "showing changes nothing";
    EXPECT_FALSE(shown(page.speechControls()->spacingPicker()));

    const int reloads = doubles.harvestReloads;
    controls.loudnessSlider()->slide(controls.loudnessSlider()->upper());
    EXPECT_EQ(parts.defaults.number("recordBackgroundPower"), 5000.0);
    controls.spacingPicker()->activated(6);
    EXPECT_EQ(parts.defaults.number("recordBackgroundSpacing"), 60.0);
    controls.spacingPicker()->activated(controls.spacingPicker()->currentIndex());  // the same again
    EXPECT_EQ(doubles.harvestReloads, reloads + 2);

    page.recordBackgroundBox()->click();
    turn();
    EXPECT_FALSE(shown(controls.spacingPicker()));
    EXPECT_FALSE(controls.timer()->isActive());
}

// A page asks for the width it needs whichever pages were seen before it (a stack of pages is as
// wide as its widest, and one wide page seen once made every other scroll sideways in the window
// at its opening size), and the Uploads page's lines wrap to the page picker's width.
TEST_F(SettingsWindow, EachPageAsksForItsOwnWidthWhicheverWereSeenBefore) {
    withModelLibrary();
    std::map<SettingsPage, int> alone;
    for (SettingsPage page : allCases<SettingsPage>()) {
        ASSERT_TRUE(parts.defaults.set("settingsPage", std::string(rawValue(page))));
        alone[page] = open().minimumSizeHint().width();
    }
    EXPECT_LE(alone[SettingsPage::uploads], alone[SettingsPage::audio]) << "no wider than the picker";
    for (SettingsPage page : allCases<SettingsPage>()) {
        view->choose(page);
        turn();
    }
    for (SettingsPage page : allCases<SettingsPage>()) {
        view->choose(page);
        turn();
        EXPECT_EQ(view->minimumSizeHint().width(), alone[page]) << rawValue(page);
    }
    view->choose(SettingsPage::uploads);
    turn();
    EXPECT_FALSE(test::saveScreenshot(*view, {alone[SettingsPage::audio], 400}, "_Uploads").empty());
}

TEST_F(SettingsWindow, PicturesOfEveryPage) {
    doubles.devices.push_back({3, "bt", "Headset"});
    doubles.probe->statuses = {{BurlixPermission::microphone, PermissionStatus::granted},
                               {BurlixPermission::accessibility, PermissionStatus::granted},
                               {BurlixPermission::inputMonitoring, PermissionStatus::denied},
                               {BurlixPermission::automation, PermissionStatus::notAsked}};
    PlaybackOutputs::Device speakers;
    speakers.id = "speakers";
    speakers.name = "Built-in Speakers";
    doubles.outputs = {speakers};
    parts.controller->falsePositiveBadgeSeconds.set(4.0);
    parts.controller->popCards.set(BurlixController::PopCards::whenStill);
    parts.controller->currentInputName.set("USB Mic");
    ASSERT_TRUE(parts.defaults.set("recordSpeechSamples", true));
    withModelLibrary();
    open();
    for (SettingsPage page : allCases<SettingsPage>()) {
        view->choose(page);
        turn();
        EXPECT_FALSE(test::saveScreenshot(*view, {600, 720}, "_" + std::string(rawValue(page))).empty());
    }
    open(false);
    view->choose(SettingsPage::cards);
    turn();
    EXPECT_FALSE(test::saveScreenshot(*view, {520, 720}, "_Cards520").empty());
}

}  // namespace
}  // namespace general_settings_view_tests
}  // namespace burlix
