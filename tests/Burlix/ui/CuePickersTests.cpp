// The cue pickers and the status line, offscreen and found by name: each target's menu offers
// its styles by label and shows the one in force, Preview is off while the style is, picking
// writes through the controller (the style in force again stores nothing), Preview shows the cue
// after its pause on a fake clock; the held-sound picker likewise; the status line's separators;
// the sound and hiss pages carry the pickers. Pictures of the rows go to the screenshot folder.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/cues/CursorCuePicker.h"
#include "Burlix/ui/cues/HeldSoundCuePicker.h"
#include "Burlix/ui/cues/SoundActionStatusView.h"
#include "Burlix/ui/hiss/HissContentView.h"
#include "Burlix/ui/sounds/RoviroSoundContentView.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/controller/QuietController.h"
#include "support/Screenshot.h"

namespace burlix {
namespace cue_pickers_tests {
namespace {

// What reaches the screen: the cursor cues and ripples drawn.
struct RecordedCues final : DetectionCues {
    std::vector<CursorCueStyle> shown;
    std::vector<PopEventSource> ripples;
    void showCursorVisual(CursorCueStyle style) override { shown.push_back(style); }
    void showPopRipple(PopEventSource source, const PopVisualizationSettings&, const PopVisualizationDynamics&) override {
        ripples.push_back(source);
    }
    void showCallTimer(const std::string&, const std::string&, bool, TimerPlacement) override {}
    void showSpeechLight(bool) override {}
    void updateSpeechLight(const RoviroLiveFrame&, double, double) override {}
    void showNotice(const std::string&, const std::string&, bool, std::optional<ScreenPoint>) override {}
};

class CuePickers : public ::testing::Test, protected test::QuietController {
protected:
    void SetUp() override {
        MainActor::install(main);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        auto c = quietCollaborators([this] { return clock->uptime(); });
        c.detection.cues = &cues;
        c.updateHeldVisual = [this](const std::optional<RoviroSound>& sound, HeldSoundCueStyle style) {
            heldVisuals.emplace_back(sound ? sound->rawValue() : std::string(), std::string(rawValue(style)));
        };
        controller = BurlixController::make(std::move(c));
        controller->roviroModel.initialize(RoviroModelChoice::expanded);
    }
    void TearDown() override {
        host.reset();
        controller.reset();
        main->runUntilIdle();
        application.reset();
        MainActor::install(nullptr);
    }
    void settle() {
        QCoreApplication::processEvents();
        main->runUntilIdle();
        QCoreApplication::processEvents();
    }
    template <typename Widget = QWidget>
    Widget* named(const char* name) const {
        return host->findChild<Widget*>(name);
    }
    static QStringList items(const QComboBox& menu) {
        QStringList texts;
        for (int index = 0; index < menu.count(); ++index) texts << menu.itemText(index);
        return texts;
    }
    void setAction(const RoviroSound& sound, RoviroSoundAction action) {
        RoviroSoundSettings settings = controller->settingsFor(sound);
        settings.action = action;
        controller->setRoviroSoundSettings(settings, sound, false);
        settle();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    RecordedCues cues;
    std::vector<std::pair<std::string, std::string>> heldVisuals;
    std::shared_ptr<BurlixController> controller;
    std::unique_ptr<QWidget> host;
};

TEST_F(CuePickers, EachTargetOffersItsStylesShowsTheOneInForceAndNamesItsPreview) {
    const QStringList shared{"Pulse", "Spark", "Orbit", "Bell ring", "Zzh drift", "Original pop", "Cancel slash",
                             "Dismiss X", "Stop sign", "Erase", "Nothing to cancel", "Off"};
    QStringList popClick = shared;
    popClick.move(5, 0);
    struct Row {
        const char* what;
        CursorCueTarget target;
        std::optional<std::string> previewIdentifier;
        const char* previewName;
        QStringList items;
        QString current;
        bool previewEnabled;
    };
    const Row rows[] = {
        {"pop click", CursorCueTarget::popClick(), std::nullopt, "pickerPreview", popClick, "Original pop", true},
        {"hiss scroll: off", CursorCueTarget::korvathHissScroll(), "hissPreview", "hissPreview", shared, "Off", false},
        {"a bell with an action", CursorCueTarget::roviro(RoviroSound::bell, RoviroSoundAction::enter), std::nullopt,
         "pickerPreview", shared, "Bell ring", true},
        {"speech: always off", CursorCueTarget::roviro(RoviroSound::speech, RoviroSoundAction::enter), std::nullopt,
         "pickerPreview", shared, "Off", false},
    };
    for (const Row& row : rows) {
        host = std::make_unique<CursorCuePicker>(controller, row.target, "picker", "Cursor cue", row.previewIdentifier);
        auto* menu = named<QComboBox>("picker");
        auto* preview = named<QPushButton>(row.previewName);
        ASSERT_TRUE(menu && preview) << row.what;
        EXPECT_EQ(items(*menu), row.items) << row.what;
        EXPECT_EQ(menu->currentText(), row.current) << row.what;
        EXPECT_EQ(preview->isEnabled(), row.previewEnabled) << row.what;
        EXPECT_EQ(preview->text(), "Preview");
        EXPECT_EQ(preview->toolTip(), "Starts after a short pause so you can move the pointer. No action is performed.");
    }
}

TEST_F(CuePickers, PickingWritesThroughTheControllerAndPreviewShowsTheCueAfterItsPause) {
    auto* picker = new CursorCuePicker(controller, CursorCueTarget::korvathHissScroll(), "korvathHissCursorStyle",
                                       "Cursor cue");
    host.reset(picker);
    auto* menu = named<QComboBox>("korvathHissCursorStyle");
    auto* preview = named<QPushButton>("korvathHissCursorStylePreview");
    ASSERT_TRUE(menu && preview);

    // Off: picking another style enables Preview at once.
    menu->activated(menu->findText("Spark"));
    EXPECT_EQ(controller->cursorCue(CursorCueTarget::korvathHissScroll()), CursorCueStyle::spark);
    EXPECT_EQ(*defaults.dictionary("actionCursorStyles")->at("korvathHiss.scroll").string(), "spark");
    EXPECT_TRUE(preview->isEnabled());

    // Preview: nothing for 0.6 s, then the cue, without acting.
    preview->click();
    main->advance(0.59);
    EXPECT_TRUE(cues.shown.empty());
    main->advance(0.02);
    EXPECT_EQ(cues.shown, std::vector<CursorCueStyle>{CursorCueStyle::spark});

    // Picking the style in force again stores nothing and cancels no waiting preview.
    preview->click();
    menu->activated(menu->findText("Spark"));
    EXPECT_TRUE(controller->isPreviewingCursorCue());
    main->advance(0.7);
    EXPECT_EQ(cues.shown.size(), 2u);

    // A choice made elsewhere shows at once, without writing back.
    controller->setCursorCue(CursorCueStyle::off, CursorCueTarget::korvathHissScroll());
    settle();
    EXPECT_EQ(menu->currentText(), "Off");
    EXPECT_FALSE(preview->isEnabled());

    // The pop click's Preview plays a template pop's ripple.
    host = std::make_unique<CursorCuePicker>(controller, CursorCueTarget::popClick(), "popCursorStyle", "Cursor cue");
    named<QPushButton>("popCursorStylePreview")->click();
    main->advance(0.6);
    EXPECT_EQ(cues.ripples, std::vector<PopEventSource>{PopEventSource::native});
}

TEST_F(CuePickers, TheHeldSoundPickerShowsTheStyleInForceStoresAndPreviews) {
    host = std::make_unique<HeldSoundCuePicker>(controller, RoviroSound::hum);
    auto* menu = named<QComboBox>("heldSoundCueStyle");
    auto* preview = named<QPushButton>("previewHeldSoundCue");
    ASSERT_TRUE(menu && preview);
    EXPECT_EQ(items(*menu), (QStringList{"Breathing halo", "Flowing waves", "Orbiting dots", "Rising Zs", "Off"}));
    EXPECT_EQ(menu->currentText(), "Breathing halo") << "the hum's default";
    EXPECT_EQ(preview->toolTip(), "Shows a held sound briefly at the cursor. No action is performed.");

    menu->activated(menu->findText("Rising Zs"));
    EXPECT_EQ(controller->heldSoundCue(RoviroSound::hum), HeldSoundCueStyle::risingZs);
    ASSERT_FALSE(heldVisuals.empty());
    EXPECT_EQ(heldVisuals.front(), (std::pair<std::string, std::string>{"hum", "off"})) << "its cue is hidden first";
    heldVisuals.clear();
    preview->click();
    main->advance(0.61);
    EXPECT_EQ(heldVisuals.back(), (std::pair<std::string, std::string>{"hum", "risingZs"}));

    menu->activated(menu->findText("Off"));
    EXPECT_FALSE(preview->isEnabled());

    // A blocker-only sound shows off and offers no preview.
    host = std::make_unique<HeldSoundCuePicker>(controller, RoviroSound::speech);
    EXPECT_EQ(named<QComboBox>("heldSoundCueStyle")->currentText(), "Off");
    EXPECT_FALSE(named<QPushButton>("previewHeldSoundCue")->isEnabled());
}

TEST_F(CuePickers, TheStatusLineShowsADotAndReadsAComma) {
    SoundActionStatusView view;
    view.setStatus(std::nullopt, "status.empty %@");
    EXPECT_EQ(view.text(), "status.empty %@") << "verbatim, never looked up";
    const SoundActionStatus status{"Cluck · 90% · sent", Clock::Date(std::chrono::seconds(1'765'000'000))};
    view.setStatus(status, "unused");
    const QString time = QString::fromStdString(status.timestamp());
    EXPECT_EQ(view.text(), "Cluck · 90% · sent \u00b7 " + time);
    EXPECT_EQ(view.accessibleName(), "Cluck · 90% · sent, " + time);
    EXPECT_EQ(view.textFormat(), Qt::PlainText);
}

TEST_F(CuePickers, TheSoundAndHissPagesCarryThePickers) {
    auto* cluckPage = new RoviroSoundContentView(controller, RoviroSound::cluck);
    host.reset(cluckPage);
    settle();
    setAction(RoviroSound::cluck, RoviroSoundAction::enter);
    auto* menu = named<QComboBox>("roviroSoundCursorStyle");
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(named<QPushButton>("roviroSoundCursorStylePreview"), nullptr);
    EXPECT_EQ(menu->currentText(), "Pulse");
    menu->activated(menu->findText("Erase"));
    EXPECT_EQ(controller->cursorCue(CursorCueTarget::roviro(RoviroSound::cluck, RoviroSoundAction::enter)),
              CursorCueStyle::erase);
    // A new action is a new target with its own choice.
    setAction(RoviroSound::cluck, RoviroSoundAction::cancelQuennivarUtterance);
    EXPECT_EQ(menu->currentText(), "Cancel slash");
    EXPECT_EQ(named("heldSoundCueStyle"), nullptr);

    host = std::make_unique<RoviroSoundContentView>(controller, RoviroSound::hum);
    settle();
    EXPECT_NE(named<QComboBox>("heldSoundCueStyle"), nullptr);
    EXPECT_EQ(named("roviroSoundCursorStyle"), nullptr);

    host = std::make_unique<HissContentView>(controller, standard);
    settle();
    EXPECT_NE(named<QComboBox>("korvathHissCursorStyle"), nullptr);
    EXPECT_NE(named<QPushButton>("korvathHissCursorStylePreview"), nullptr);
}

TEST_F(CuePickers, Pictures) {
    controller->setCursorCue(CursorCueStyle::bellRing, CursorCueTarget::roviro(RoviroSound::cluck, RoviroSoundAction::enter));
    QWidget sheet;
    auto* column = new QVBoxLayout(&sheet);
    column->addWidget(new CursorCuePicker(controller, CursorCueTarget::popClick(), "popCursorStyle", "Cursor cue"));
    column->addWidget(new CursorCuePicker(controller, CursorCueTarget::korvathHissScroll(), "hiss", "Hiss scroll cue"));
    column->addWidget(new CursorCuePicker(controller, CursorCueTarget::roviro(RoviroSound::cluck, RoviroSoundAction::enter),
                                          "cluck", "Cluck cue"));
    column->addWidget(new HeldSoundCuePicker(controller, RoviroSound::hum));
    auto* status = new SoundActionStatusView;
    status->setStatus(SoundActionStatus{"Cluck · 90% · sent", Clock::Date(std::chrono::seconds(1'765'000'000))}, "");
    column->addWidget(status);
    column->addStretch();
    test::saveScreenshot(sheet, {420, 220});
}

}  // namespace
}  // namespace cue_pickers_tests
}  // namespace burlix
