// The pop page on a headless controller, offscreen: what each block shows for the controller's
// state, what each control writes through it, the cue rows, the Korvath switch without the
// permission to click, the runaway resume, and screenshots of the page for people to look at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/CursorCueTarget.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/main/PopRunawayBanner.h"
#include "Burlix/ui/main/RoviroPopsPage.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/controller/QuietController.h"
#include "support/Screenshot.h"

namespace burlix {
namespace roviro_pops_page_tests {
namespace {

// Whether clicks may be posted; tests take it away.
struct Permissions final : ControllerPermissions {
    bool trusted = true;
    int asked = 0;
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool prompt) override {
        if (prompt) ++asked;
        return trusted;
    }
};

// The pop ripple's requests, by source.
struct Ripples final : IntakeServices {
    std::vector<PopEventSource> shown;
    void showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) override {
        EXPECT_FALSE(signal.has_value());  // previews have neutral dynamics
        shown.push_back(source);
    }
};

class PopPage : public ::testing::Test, protected test::QuietController {
protected:
    void SetUp() override {
        MainActor::install(main);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
    }
    void TearDown() override {
        page.reset();
        controller.reset();
        main->runUntilIdle();
        application.reset();
        MainActor::install(nullptr);
    }

    // A controller over `defaults` and a page on it.
    RoviroPopsPage& build() {
        page.reset();
        controller.reset();
        auto c = quietCollaborators([this] { return clock->uptime(); });
        c.permissions = &askedPermissions;
        c.revealInFileManager = [this](const std::vector<std::filesystem::path>& items) {
            revealed.insert(revealed.end(), items.begin(), items.end());
        };
        controller = BurlixController::make(std::move(c));
        controller->roviroModel.initialize(RoviroModelChoice::standard);
        controller->intakeServices = ripples;
        page = std::make_unique<RoviroPopsPage>(controller, defaults);
        return *page;
    }
    // Lets the page hear what was published (it refreshes once per event-loop turn).
    void settle() {
        QCoreApplication::processEvents();
        main->runUntilIdle();
    }

    template <typename Widget = QWidget>
    Widget* named(const char* name) const {
        return page->findChild<Widget*>(name);
    }
    static std::string text(const QLabel* label) { return label->text().toStdString(); }
    bool shown(const QWidget* widget) const { return widget->isVisibleTo(page.get()); }
    QToolButton* stepButton(const std::string& name) const {
        return page->findChild<QToolButton*>(QString::fromStdString(name));
    }
    void setRoviro(bool on, std::optional<float> confidence) {
        controller->setRoviroEnabled(on);
        controller->nativeRoviroConfidence.set(confidence);
        settle();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    Permissions askedPermissions;
    std::shared_ptr<Ripples> ripples = std::make_shared<Ripples>();
    std::vector<std::filesystem::path> revealed;
    std::shared_ptr<BurlixController> controller;
    std::unique_ptr<RoviroPopsPage> page;
};

TEST_F(PopPage, AFreshPageShowsEveryBlockWithItsNamesAndWaitingLines) {
    build();
    EXPECT_EQ(controller->roviroSoundHistories.count(RoviroSound::pop), 1u) << "the pop's history is entered";
    for (const char* identifier :
         {"listeningBadge", "roviroPopHeader", "roviroPopEnabled", "roviroPopStatus", "roviroConfidence",
          "roviroPopConfidence", "roviroPopPower", "roviroPopCooldown", "popSoundSequenceSlot", "recognitionPlotSlot",
          "roviroKeyboardGuard", "roviroSpeechGuard", "roviroMeetingGuard", "roviroGuardsHoldKorvath",
          "popRunawayTripCount", "popRunawayWindowDuration", "popCueReset", "popCursorStyleSlot", "popRippleSize",
          "popRippleDuration", "popRippleIntensity", "popPreviewKorvath", "popPreviewRoviro", "popPreviewTalon",
          "korvathDisclosure", "korvathEnabled", "korvathSensitivity", "korvathShiftUp", "korvathReset",
          "lastPopPlotSlot", "recognizerTimingSlot", "detectedCount", "savedCount", "showRecordings"}) {
        EXPECT_NE(named(identifier), nullptr) << identifier;
    }
    EXPECT_EQ(page->roviroEnabledBox()->accessibleName(), "Enable Roviro pops");
    EXPECT_TRUE(page->roviroEnabledBox()->text().isEmpty());
    EXPECT_EQ(page->korvathEnabledBox()->accessibleName(), "Enable Korvath pop recognizer");
    EXPECT_EQ(text(page->listeningLabel()), "Off");
    EXPECT_EQ(text(page->detectedLabel()), "Detected 0");
    EXPECT_EQ(text(page->savedLabel()), "Saved 0");
    EXPECT_EQ(text(page->korvathSwitchLabel()), "off");
    EXPECT_EQ(text(page->recognitionPlotSlot()->waitingLine()), "The pop's recognition plot is not built yet");
    EXPECT_EQ(text(named<QLabel>("popCursorStyleSlotWaiting")), "The cursor cue picker is not built yet");
    EXPECT_EQ(text(named<QLabel>("recognizerTimingSlotWaiting")), "The recognizer timing line is not built yet");
    const char* guardLabels[] = {"Typing", "Speaking", "In a meeting", "Korvath too"};
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(page->guardBox(index)->text().toStdString(), guardLabels[index]);
        EXPECT_TRUE(page->guardBox(index)->isChecked()) << "every guard is on without a stored choice";
        EXPECT_FALSE(page->guardBox(index)->toolTip().isEmpty());
    }
    EXPECT_EQ(page->tripCountStepper()->accessibleName(), "Pause after 6 pops");
    EXPECT_EQ(page->windowStepper()->accessibleName(), "Within 5 seconds");
    // The Korvath group starts closed, and building the page stores nothing.
    EXPECT_FALSE(shown(page->korvathContent()));
    EXPECT_FALSE(defaults.boolean(RoviroPopsPage::korvathExpandedKey).has_value());
}

TEST_F(PopPage, TheEnableLineShowsTheStatusAndAConfidenceOnlyWhenThereIsOne) {
    build();
    struct Case {
        bool on;
        std::optional<float> confidence;
        std::optional<std::string> shown;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {false, 0.9f, std::nullopt},   // not recognised: no number
        {true, std::nullopt, std::nullopt},
        {true, nan, std::nullopt},
        {true, std::numeric_limits<float>::infinity(), std::nullopt},
        {true, 1.2f, "100%"},
        {true, -0.1f, "0%"},
        {true, 0.934f, "93%"},
    };
    for (const Case& c : cases) {
        setRoviro(c.on, c.confidence);
        SCOPED_TRACE(c.confidence ? std::to_string(*c.confidence) : std::string("none"));
        EXPECT_EQ(page->roviroEnabledBox()->isChecked(), c.on);
        EXPECT_EQ(text(page->statusLabel()), controller->roviroPopStatus());
        EXPECT_EQ(shown(page->confidenceLabel()), c.shown.has_value());
        EXPECT_EQ(shown(page->confidenceSeparator()), c.shown.has_value());
        if (c.shown) {
            EXPECT_EQ(text(page->confidenceLabel()), *c.shown);
            EXPECT_EQ(page->confidenceLabel()->accessibleName().toStdString(), "Roviro confidence " + *c.shown);
        }
    }
    // The status reads whole on a line of its own under the switch: on one line where the page
    // has room, wrapped where it has not; and the confidence coming and going moves nothing.
    controller->nativeRoviroStatus.set("Native Roviro listening \u2014 works while Talon is muted");
    for (const int width : {1400, 380, 260}) {
        SCOPED_TRACE(width);
        setRoviro(true, std::nullopt);
        page->resize(width, page->heightForWidth(width) > 0 ? page->heightForWidth(width) : page->sizeHint().height());
        page->show();
        settle();
        QLabel* status = page->statusLabel();
        ASSERT_EQ(text(status), "Native Roviro listening \u2014 works while Talon is muted");
        const QFontMetrics metrics = status->fontMetrics();
        const bool oneLine = metrics.horizontalAdvance(status->text()) <= status->contentsRect().width();
        EXPECT_EQ(oneLine, width == 1400) << "one line where there is room";
        EXPECT_TRUE(oneLine || status->wordWrap());
        EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "every wrapped line shows";
        const auto top = [this](const QWidget* widget) { return widget->mapTo(page.get(), QPoint()).y(); };
        EXPECT_GE(top(status), top(page->roviroEnabledBox()) + page->roviroEnabledBox()->height()) << "under the switch";
        const int height = status->height();
        const int controls = top(named("roviroPopConfidence"));
        setRoviro(true, 0.934f);
        ASSERT_TRUE(shown(page->confidenceLabel()));
        EXPECT_EQ(status->height(), height);
        EXPECT_EQ(top(named("roviroPopConfidence")), controls)
            << "the rows below stay where they were";
    }
    page->hide();

    setRoviro(false, std::nullopt);
    EXPECT_EQ(text(page->statusLabel()), "Roviro pops disabled");

    // Ticking the box switches Roviro pops through the controller, which stores the choice.
    page->roviroEnabledBox()->click();
    EXPECT_TRUE(*controller->isRoviroEnabled);
    EXPECT_EQ(defaults.boolean("roviroEnabled"), true);
}

TEST_F(PopPage, TheGuardStatusExplainsTheStatusLineOnlyWhileRoviroPopsAreOn) {
    build();
    controller->guardStatus().text.set("Paused: typing");
    setRoviro(true, std::nullopt);
    EXPECT_TRUE(page->statusLine()->toolTip().contains("Paused: typing"));
    setRoviro(false, std::nullopt);
    EXPECT_TRUE(page->statusLine()->toolTip().isEmpty());
}

TEST_F(PopPage, ResumeRestoresWhatRoviroPopsWereBeforeTheStop) {
    struct Case {
        const char* name;
        std::optional<bool> before;  // none: what the controller remembered was lost
        bool onAfter;
    };
    const Case cases[] = {{"on before", true, true}, {"off before", false, false}, {"none", std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        controller->setRoviroEnabled(c.before.value_or(true));
        controller->handlePopRunawayStop(PopEventSource::roviro);
        controller->roviroEnabledBeforeRunaway = c.before;
        settle();
        EXPECT_FALSE(page->roviroEnabledBox()->isChecked());
        EXPECT_EQ(text(page->statusLabel()), "Roviro pops paused by pop safety");

        PopRunawayBanner::resumeRoviroPops(*controller);
        settle();
        EXPECT_FALSE(*controller->isPopRunawayStopped);
        EXPECT_FALSE(controller->roviroEnabledBeforeRunaway.has_value());
        EXPECT_EQ(*controller->isRoviroEnabled, c.onAfter);
        EXPECT_EQ(page->roviroEnabledBox()->isChecked(), c.onAfter);
    }
    // Once the stop is cleared, resuming changes nothing.
    controller->setRoviroEnabled(false);
    controller->roviroEnabledBeforeRunaway = true;
    PopRunawayBanner::resumeRoviroPops(*controller);
    EXPECT_FALSE(*controller->isRoviroEnabled);
}

TEST_F(PopPage, RunawayStepsStayWithinTheirBoundsAndStoreTheWholeRecord) {
    struct Case {
        PopRunawaySettings stored;
        const char* button;
        PopRunawaySettings after;
        const char* windowLabel;  // before the step
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{6, 5}, "popRunawayTripCountIncrement", {7, 5}, "5"},
        {{6, 5}, "popRunawayTripCountDecrement", {5, 5}, "5"},
        {{30, 5}, "popRunawayTripCountIncrement", {30, 5}, "5"},   // disabled at the top
        {{2, 5}, "popRunawayTripCountDecrement", {2, 5}, "5"},     // and at the bottom
        {{6, 2.5}, "popRunawayWindowDurationIncrement", {6, 3.5}, "2.5"},
        {{6, 2.5}, "popRunawayWindowDurationDecrement", {6, 1.5}, "2.5"},
        {{6, 1.5}, "popRunawayWindowDurationDecrement", {6, 1}, "1.5"},
        {{6, 30}, "popRunawayWindowDurationIncrement", {6, 30}, "30"},
        {{6, 1}, "popRunawayWindowDurationDecrement", {6, 1}, "1"},
        // A window that is not finite steps from the 5 s the stop uses.
        {{6, nan}, "popRunawayWindowDurationIncrement", {6, 6}, "\u2014"},
    };
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " from " + c.windowLabel);
        controller->runawaySettings.set(c.stored);
        settle();
        EXPECT_EQ(page->windowStepper()->accessibleName().toStdString(),
                  std::string("Within ") + c.windowLabel + " seconds");
        QToolButton* button = stepButton(c.button);
        ASSERT_NE(button, nullptr);
        button->click();  // a disabled button does nothing
        EXPECT_EQ(controller->runawaySettings->tripCount, c.after.tripCount);
        EXPECT_EQ(controller->runawaySettings->windowDuration, c.after.windowDuration);
    }
    settle();
    const auto stored = defaults.data("popRunawaySettings");
    ASSERT_TRUE(stored.has_value());
    const auto record = nlohmann::json::parse(std::string(stored->begin(), stored->end()));
    EXPECT_EQ(record["tripCount"], 6);
    EXPECT_EQ(record["windowDuration"], 6);
    ::unsetenv("LC_ALL");
}

TEST_F(PopPage, EachGuardWritesTheWholeRecordAndAnUnchangedOneStoresNothing) {
    build();
    int stores = 0;
    defaults.observe("roviroGuardSettings", [&stores](std::string_view) { ++stores; });
    page->guardBox(0)->click();
    EXPECT_FALSE(controller->roviroGuardSettings->typing);
    EXPECT_TRUE(controller->roviroGuardSettings->speech);
    page->guardBox(0)->click();
    EXPECT_TRUE(controller->roviroGuardSettings->typing);
    EXPECT_EQ(stores, 2);
    controller->roviroGuardSettings.set(*controller->roviroGuardSettings);
    EXPECT_EQ(stores, 2);
    page->guardBox(3)->click();
    EXPECT_FALSE(controller->roviroGuardSettings->korvath);
    EXPECT_EQ(stores, 3);
}

TEST_F(PopPage, TheRippleRowsShowOnlyForTheOriginalPopCue) {
    struct Case {
        const char* name;
        std::optional<CursorCueStyle> stored;
        bool rippleRows;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, true},
        {"pulse", CursorCueStyle::pulse, false},
        {"off", CursorCueStyle::off, false},
        {"originalPop", CursorCueStyle::originalPop, true},
        // A style the pop click never offers counts as nothing stored.
        {"pending", CursorCueStyle::pending, true},
    };
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, CursorCueStyle> styles;
        if (c.stored) styles.emplace("pop.click", *c.stored);
        controller->cursorCueStyles.set(styles);
        settle();
        EXPECT_EQ(CursorCueTarget::popClick().chosen(styles) == CursorCueStyle::originalPop, c.rippleRows);
        EXPECT_TRUE(shown(named("popCursorStyleSlot")));
        for (int index = 0; index < 3; ++index) EXPECT_EQ(shown(page->rippleSlider(index)), c.rippleRows) << index;
        EXPECT_EQ(shown(page->previewRow()), c.rippleRows);
    }
    const auto offered = CursorCueTarget::popClick().styles();
    ASSERT_EQ(offered.size(), 12u);
    EXPECT_EQ(offered.front(), CursorCueStyle::originalPop);
    EXPECT_EQ(offered.back(), CursorCueStyle::off);
    EXPECT_EQ(CursorCueTarget::popClick().key(), "pop.click");
}

TEST_F(PopPage, RippleSlidersShowPercentAndResetStoresTheDefaultsEvenWhenHidden) {
    build();
    controller->visualizationSettings.set({120, 1.5, 0.8});
    settle();
    EXPECT_DOUBLE_EQ(page->rippleSlider(0)->slider()->doubleValue(), 120);
    EXPECT_DOUBLE_EQ(page->rippleSlider(1)->slider()->doubleValue(), 150);
    EXPECT_DOUBLE_EQ(page->rippleSlider(2)->slider()->doubleValue(), 80);
    page->rippleSlider(1)->slider()->slide(75);
    EXPECT_EQ(*controller->visualizationSettings, (PopVisualizationSettings{120, 0.75, 0.8}));
    page->rippleSlider(0)->slider()->slide(100);
    EXPECT_EQ(*controller->visualizationSettings, (PopVisualizationSettings{100, 0.75, 0.8}));

    controller->cursorCueStyles.set({{"pop.click", CursorCueStyle::spark}});
    settle();
    ASSERT_FALSE(shown(page->rippleSlider(0)));
    page->cueResetButton()->click();
    EXPECT_EQ(*controller->visualizationSettings, PopVisualizationSettings{});
    const auto stored = defaults.data("visualizationSettings");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(nlohmann::json::parse(std::string(stored->begin(), stored->end())),
              nlohmann::json({{"size", 104}, {"duration", 1}, {"intensity", 1}}));
}

TEST_F(PopPage, PreviewButtonsShowTheRippleInTheirSourcesLook) {
    build();
    for (int index = 0; index < 3; ++index) page->previewButton(index)->click();
    EXPECT_EQ(ripples->shown,
              (std::vector<PopEventSource>{PopEventSource::native, PopEventSource::roviro, PopEventSource::talon}));
}

TEST_F(PopPage, KorvathSwitchedOnWithoutPermissionToClickStaysOff) {
    askedPermissions.trusted = false;
    build();
    page->korvathDisclosure()->click();
    page->korvathEnabledBox()->click();
    EXPECT_FALSE(*controller->isEnabled);
    EXPECT_FALSE(page->korvathEnabledBox()->isChecked());
    EXPECT_EQ(askedPermissions.asked, 1);
    settle();
    EXPECT_EQ(text(page->korvathStatusLabel()), std::string(ControllerPermissions::cannotClick));
    EXPECT_EQ(text(page->korvathSwitchLabel()), "off");
    EXPECT_FALSE(defaults.boolean("korvathRecognizerEnabled").has_value());

    askedPermissions.trusted = true;
    page->korvathEnabledBox()->click();
    settle();
    EXPECT_TRUE(*controller->isEnabled);
    EXPECT_TRUE(page->korvathEnabledBox()->isChecked());
    EXPECT_EQ(text(page->korvathSwitchLabel()), "on");
    EXPECT_EQ(defaults.boolean("korvathRecognizerEnabled"), true);
}

TEST_F(PopPage, KorvathSlidersWriteTheirFieldAndResetRestoresTheDefaults) {
    build();
    page->korvathDisclosure()->click();
    struct Case {
        int slider;
        double movedTo;
        std::function<bool(const PopDetectorSettings&)> stored;
    };
    const Case cases[] = {
        {0, 12.3, [](const PopDetectorSettings& s) { return s.sensitivity == 12.3f; }},
        {1, 125, [](const PopDetectorSettings& s) { return s.cooldownSeconds == 0.125; }},
        {2, 300, [](const PopDetectorSettings& s) { return s.lowCutoffHz == 300; }},
        {3, 0, [](const PopDetectorSettings& s) { return s.humFilterHz == 0; }},
        {4, -45, [](const PopDetectorSettings& s) { return s.silenceFloorDBFS == -45.0f; }},
        {5, 0.35, [](const PopDetectorSettings& s) { return s.roviroVetoThreshold == 0.35f; }},
        {6, 7, [](const PopDetectorSettings& s) { return s.maxShiftDown == 7; }},
        {7, 0, [](const PopDetectorSettings& s) { return s.maxShiftUp == 0; }},
    };
    for (const Case& c : cases) {
        const PopDetectorSettings before = *controller->settings;
        page->korvathSlider(c.slider)->slider()->slide(c.movedTo);
        EXPECT_TRUE(c.stored(*controller->settings)) << c.slider;
        EXPECT_NE(*controller->settings, before) << c.slider;
    }
    EXPECT_TRUE(defaults.data("detectorSettings").has_value());

    page->korvathResetButton()->click();
    settle();
    EXPECT_EQ(*controller->settings, PopDetectorSettings::defaults());
    // 172 Hz lies between two 25 Hz steps and shows as it is until moved.
    EXPECT_DOUBLE_EQ(page->korvathSlider(2)->slider()->doubleValue(), 172);
    EXPECT_EQ(page->korvathSlider(2)->field()->text().toStdString(), "172");
}

TEST_F(PopPage, TheKorvathGroupsOpenStateSurvivesANewPage) {
    build();
    EXPECT_FALSE(shown(page->korvathContent()));
    page->korvathDisclosure()->click();
    EXPECT_TRUE(shown(page->korvathContent()));
    EXPECT_EQ(defaults.boolean(RoviroPopsPage::korvathExpandedKey), true);
    page = std::make_unique<RoviroPopsPage>(controller, defaults);
    EXPECT_TRUE(shown(page->korvathContent()));
    page->korvathDisclosure()->click();
    page = std::make_unique<RoviroPopsPage>(controller, defaults);
    EXPECT_FALSE(shown(page->korvathContent()));
    EXPECT_EQ(defaults.boolean(RoviroPopsPage::korvathExpandedKey), false);
}

TEST_F(PopPage, ABurstOfPublicationsRefreshesOnceAndTheRefreshWritesNothing) {
    build();
    page->korvathDisclosure()->click();
    int changes = 0;
    defaults.observeAll([&changes](std::string_view) { ++changes; });
    const int before = page->refreshes();
    controller->isListening.set(true);
    controller->detectionCount.set(3);
    controller->savedCount.set(2);
    controller->status.set("Listening for Korvath pops");
    controller->runawaySettings.set({12, 30});  // stores once, through the controller
    settle();
    EXPECT_EQ(page->refreshes(), before + 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(text(page->listeningLabel()), "Listening");
    EXPECT_EQ(text(page->detectedLabel()), "Detected 3");
    EXPECT_EQ(text(page->savedLabel()), "Saved 2");
    EXPECT_EQ(text(page->korvathStatusLabel()), "Listening for Korvath pops");
    // A stored value outside a slider's range survives the refresh.
    PopDetectorSettings odd = *controller->settings;
    odd.sensitivity = 40;
    odd.cooldownSeconds = std::numeric_limits<double>::quiet_NaN();
    controller->settings.set(odd);
    settle();
    EXPECT_EQ(controller->settings->sensitivity, 40);
}

TEST_F(PopPage, ShowRecordingsRevealsTheFolderEvenBeforeItExists) {
    build();
    std::error_code ignored;
    std::filesystem::remove_all(controller->recordingsURL(), ignored);
    page->showRecordingsButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed.front(), controller->recordingsURL());
    EXPECT_TRUE(std::filesystem::is_directory(controller->recordingsURL()));
}

TEST_F(PopPage, SlotsTakeTheWindowsViewsAndAGoneControllerLeavesThePageInert) {
    build();
    auto* plot = new QLabel("plot");
    page->setRecognitionPlot(plot);
    EXPECT_EQ(page->recognitionPlotSlot()->view(), plot);
    EXPECT_EQ(page->recognitionPlotSlot()->waitingLine(), nullptr);
    EXPECT_EQ(plot->parentWidget(), page->recognitionPlotSlot());
    page->setLastPopPlot(new QLabel("last pops"));
    EXPECT_EQ(page->lastPopPlotSlot()->waitingLine(), nullptr);

    controller.reset();
    main->runUntilIdle();
    page->guardBox(0)->click();
    page->cueResetButton()->click();
    page->showRecordingsButton()->click();
    page->refresh();
    EXPECT_TRUE(revealed.empty());
}

TEST_F(PopPage, Screenshot) {
    build();
    controller->isListening.set(true);
    setRoviro(true, 0.934f);
    controller->detectionCount.set(42);
    controller->savedCount.set(40);
    settle();
    QScrollArea area;
    area.setWidgetResizable(true);
    area.setWidget(page.release());
    auto* shownPage = static_cast<RoviroPopsPage*>(area.widget());
    const QSize size(760, shownPage->sizeHint().height() + 4);
    EXPECT_FALSE(test::saveScreenshot(area, size).empty());
}

TEST_F(PopPage, ScreenshotWithKorvathOpen) {
    build();
    controller->setEnabled(true);
    controller->status.set("Listening for Korvath pops");
    controller->cursorCueStyles.set({{"pop.click", CursorCueStyle::pulse}});
    page->korvathDisclosure()->click();
    settle();
    QScrollArea area;
    area.setWidgetResizable(true);
    area.setWidget(page.release());
    auto* shownPage = static_cast<RoviroPopsPage*>(area.widget());
    const QSize size(760, shownPage->sizeHint().height() + 4);
    EXPECT_FALSE(test::saveScreenshot(area, size).empty());
}

}  // namespace
}  // namespace roviro_pops_page_tests
}  // namespace burlix
