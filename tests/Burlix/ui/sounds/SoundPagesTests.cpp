// The sound pages on a headless controller, offscreen, found by object name: what the per-sound
// page shows for each kind of sound, what its controls and plot clicks write through the
// controller, the blocker rule editor's entries, and screenshots for people to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <nlohmann/json.hpp>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>

#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/plots/CluckRecognitionPlot.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Burlix/ui/hiss/HissContentView.h"
#include "Burlix/ui/hiss/HissHistoryChart.h"
#include "Burlix/ui/hiss/HissTelemetryView.h"
#include "Burlix/ui/sounds/BlockerContentView.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/ui/sounds/BlockerRuleControl.h"
#include "Burlix/ui/sounds/CompoundSoundEditor.h"
#include "Burlix/ui/sounds/RoviroSoundContentView.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/sounds/SoundSequenceControls.h"
#include "Burlix/ui/main/RecognizerTimingView.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/ElidedComboBox.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/RecognitionPlotModel.h"
#include "Burlix/views/SoundPageModel.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/sound/ShadowCompositeDefinition.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/controller/QuietController.h"
#include "support/Screenshot.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace sound_pages_tests {
namespace {

class SoundPages : public ::testing::Test, protected test::QuietController {
protected:
    void SetUp() override {
        MainActor::install(main);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        controller = BurlixController::make(quietCollaborators([this] { return clock->uptime(); }));
        controller->roviroModel.initialize(RoviroModelChoice::expanded);
    }
    void TearDown() override {
        page.reset();
        controller.reset();
        main->runUntilIdle();
        application.reset();
        MainActor::install(nullptr);
    }

    RoviroSoundContentView& open(const RoviroSound& sound) {
        page.reset();
        page = std::make_unique<RoviroSoundContentView>(controller, sound);
        page->resize(720, 1400);
        settle();
        return *page;
    }
    void settle() {
        QCoreApplication::processEvents();
        main->runUntilIdle();
        QCoreApplication::processEvents();
    }
    template <typename Widget = QWidget>
    Widget* named(const QString& name) const {
        return page->findChild<Widget*>(name);
    }
    bool shown(const QWidget* widget) const { return widget != nullptr && widget->isVisibleTo(page.get()); }
    RoviroSoundSettings stored(const RoviroSound& sound) const { return controller->settingsFor(sound); }
    void store(const RoviroSound& sound, const std::function<void(RoviroSoundSettings&)>& edit) {
        RoviroSoundSettings settings = controller->settingsFor(sound);
        edit(settings);
        controller->setRoviroSoundSettings(settings, sound, false);
        settle();
    }
    void saveScreenshot(QSize size = {720, 1400}) {
        QScrollArea area;
        area.setWidgetResizable(true);
        page->setParent(nullptr);
        area.setWidget(page.release());
        test::saveScreenshot(area, size);
        page.reset(static_cast<RoviroSoundContentView*>(area.takeWidget()));
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<BurlixController> controller;
    std::unique_ptr<RoviroSoundContentView> page;
};

TEST_F(SoundPages, EachKindOfSoundShowsItsOwnRows) {
    struct Case {
        RoviroSound sound;
        bool held;
    };
    for (const Case& row : {Case{RoviroSound::cluck, false}, Case{RoviroSound::hum, true}, Case{RoviroSound::horseCall, false}}) {
        open(row.sound);
        const std::string title = row.sound.rawValue();
        EXPECT_EQ(controller->roviroSoundHistories.count(row.sound), 1u) << title << ": the history is entered";
        for (const char* identifier : {"roviroSoundEnabled", "roviroSoundAction", "roviroSoundThresholds", "roviroSoundHistory",
                                       "roviroSoundStatus", "roviroSoundTiming", "roviroSoundBlocking", "roviroSoundBlockDuration"}) {
            EXPECT_TRUE(shown(named(identifier))) << title << " " << identifier;
        }
        EXPECT_EQ(shown(named("roviroSoundPlotThresholds")), row.held) << title;
        EXPECT_EQ(shown(named("roviroSoundCursorStyle")), !row.held) << title;
        EXPECT_EQ(shown(named("roviroSoundHeldCue")), row.held) << title;
        EXPECT_FALSE(shown(named("roviroSoundCompound"))) << title;
        EXPECT_EQ(named<QCheckBox>("roviroSoundEnabled")->accessibleName().toStdString(),
                  "Enable " + SoundPageModel::lowerTitle(row.sound));
        EXPECT_EQ(named(QString::fromStdString("roviroSoundBlocker_" + row.sound.rawValue())), nullptr)
            << title << ": never its own blocker";
        EXPECT_NE(named("roviroSoundBlocker_speech"), nullptr) << title;
        EXPECT_EQ(named<QLabel>("roviroSoundStatus")->text().toStdString(),
                  "No " + SoundPageModel::lowerTitle(row.sound) + " detected yet");
    }
}

// The blockers' grid puts as many cells beside each other as fit whole: cells wider than the
// least column width (a checkbox and its rule) take a line each rather than reach past the edge.
TEST_F(SoundPages, TheBlockerGridNeverReachesPastItsWidth) {
    for (const int cellWidth : {120, 300}) {
        SCOPED_TRACE(cellWidth);
        SoundPageParts::AdaptiveGrid grid(170);
        std::vector<QWidget*> cells;
        for (int index = 0; index < 3; ++index) {
            auto* cell = new QWidget;
            cell->setFixedSize(cellWidth, 20);
            grid.addCell(cell);
            cells.push_back(cell);
        }
        grid.resize(500, 200);
        grid.show();
        QApplication::processEvents();
        EXPECT_EQ(grid.columns(), cellWidth < 170 ? 2 : 1);
        for (QWidget* cell : cells) EXPECT_LE(cell->geometry().right(), grid.width() - 1);
    }
}

TEST_F(SoundPages, CheckingSpeechStoresTheBlockerAndShowsItsRuleTheGateAndTheBand) {
    store(RoviroSound::cluck, [](RoviroSoundSettings& s) { s.blockedBy = RoviroSoundSet{}; });
    open(RoviroSound::cluck);
    auto* speech = named<QCheckBox>("roviroSoundBlocker_speech");
    ASSERT_NE(speech, nullptr);
    EXPECT_FALSE(speech->isChecked());
    EXPECT_FALSE(shown(page->ruleControl(RoviroSound::speech)));
    EXPECT_FALSE(shown(named("roviroSoundSpeechGate")));

    speech->click();
    settle();
    EXPECT_EQ(stored(RoviroSound::cluck).blockedBy, RoviroSoundSet{RoviroSound::speech});
    EXPECT_TRUE(shown(page->ruleControl(RoviroSound::speech)));
    EXPECT_TRUE(shown(named("roviroSoundSpeechGate")));
    const std::string help = page->blockDurationSlider()->help();
    EXPECT_NE(help.find("Typical: 200–600 ms."), std::string::npos) << help;

    named<QCheckBox>("roviroSoundBlocker_speech")->click();
    settle();
    EXPECT_EQ(stored(RoviroSound::cluck).blockedBy, RoviroSoundSet{});
    EXPECT_FALSE(shown(named("roviroSoundSpeechGate")));
    EXPECT_EQ(page->blockDurationSlider()->help().find("Typical"), std::string::npos);
}

TEST_F(SoundPages, TheSpeechGateDefaultNamesTheGlobalGateAndAnUnknownStoredGateStaysUnselected) {
    controller->speechGate.set(SpeechGate::silero);
    store(RoviroSound::cluck, [](RoviroSoundSettings& s) {
        s.blockedBy = RoviroSoundSet{RoviroSound::speech};
        s.speechGate = "loud";
    });
    open(RoviroSound::cluck);
    auto* gate = named<QComboBox>("roviroSoundSpeechGate");
    EXPECT_EQ(gate->itemText(0).toStdString(), "Default (Silero)");
    EXPECT_EQ(gate->currentIndex(), -1);
    EXPECT_EQ(stored(RoviroSound::cluck).speechGate, "loud") << "opening the page writes nothing";
    gate->activated(2);  // Model
    settle();
    EXPECT_EQ(stored(RoviroSound::cluck).speechGate, "model");
    gate->activated(0);
    settle();
    EXPECT_FALSE(stored(RoviroSound::cluck).speechGate.has_value()) << "the default clears the sound's own gate";
}

TEST_F(SoundPages, ValuesOffTheControlsSurviveOpeningThePage) {
    store(RoviroSound::horseCall, [](RoviroSoundSettings& s) {
        s.requiredCalls = 7;
        s.blockDurationSeconds = std::numeric_limits<float>::quiet_NaN();
        s.callWindowSeconds = 5;
    });
    const RoviroSoundSettings before = stored(RoviroSound::horseCall);
    open(RoviroSound::horseCall);
    page->refresh();
    settle();
    const RoviroSoundSettings after = stored(RoviroSound::horseCall);
    EXPECT_EQ(after.requiredCalls, 7);
    EXPECT_EQ(after.callWindowSeconds, 5.0f);
    EXPECT_TRUE(std::isnan(after.blockDurationSeconds));
    EXPECT_EQ(after.confidence, before.confidence);
}

TEST_F(SoundPages, PlotClicksSetThePairChosenAndTheHeldPlotShowsTheLowerMinimums) {
    store(RoviroSound::hum, [](RoviroSoundSettings& s) {
        s.confidence = 0.9f;
        s.power = 50;
        s.continuationConfidence = 0.95f;
        s.continuationPower = 25;
    });
    open(RoviroSound::hum);
    auto* pair = page->plotPairPicker();
    EXPECT_EQ(pair->shown(), 0) << "Start first";
    pair->button(1)->click();
    settle();
    EXPECT_TRUE(page->tuningContinuation());
    EXPECT_NEAR(page->history()->plot()->model().confidenceRule().value_or(0), 90, 1e-4) << "in percent";
    EXPECT_NEAR(page->history()->plot()->model().powerRule().value_or(0), 25, 1e-4);

    page->setThresholdsFromPlot(0.49f, 30);  // ignored
    page->setThresholdsFromPlot(0.7f, -0.0f);
    settle();
    const RoviroSoundSettings after = stored(RoviroSound::hum);
    EXPECT_EQ(after.continuationConfidence, 0.7f);
    EXPECT_EQ(after.continuationPower, 0.0f);
    EXPECT_EQ(after.confidence, 0.9f) << "the start pair is left alone";
    saveScreenshot();

    // Each sound's page starts on Start.
    open(RoviroSound::shush);
    EXPECT_EQ(page->plotPairPicker()->shown(), 0);
}

TEST_F(SoundPages, ACompoundShowsItsSectionInsteadOfThresholdsHistoryAndTiming) {
    const RoviroSound compound("cluck_pop");
    // Stored as an import would store it.
    RoviroSoundSettings settings = controller->settingsFor(compound);
    ShadowCompositeDefinition definition;
    definition.name = "cluck_pop";
    definition.components = {"cluck", "pop"};
    definition.pairWindowMs = {0, 400};
    settings.composite = definition;
    auto all = *controller->roviroSoundSettings;
    all.insert_or_assign(compound, settings);
    controller->roviroSoundSettings.set(all);
    ASSERT_TRUE(stored(compound).composite.has_value());
    open(compound);
    EXPECT_TRUE(shown(named("roviroSoundCompound")));
    for (const char* hidden : {"roviroSoundThresholds", "roviroSoundHistory", "roviroSoundTiming", "roviroSoundComponentTiming"}) {
        EXPECT_FALSE(shown(named(hidden))) << hidden;
    }
    EXPECT_TRUE(shown(named("roviroSoundStatus")));
    EXPECT_TRUE(shown(named("roviroSoundBlocking")));
    saveScreenshot();
}

TEST_F(SoundPages, TheActionPickerWritesTheActionAndShowsItsHelp) {
    open(RoviroSound::cluck);
    auto* action = named<QComboBox>("roviroSoundAction");
    const auto cases = allCases<RoviroSoundAction>();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        action->activated(static_cast<int>(index));
        settle();
        EXPECT_EQ(stored(RoviroSound::cluck).action, cases[index]);
        EXPECT_EQ(action->currentIndex(), static_cast<int>(index));
    }
    saveScreenshot();
}

// The Action box shows the chosen action whole wherever the page has room for it (a model sound's
// page, even in a maximised window, cut "Cancel current Quennivar utterance" after "ut"); on a page
// too narrow the action ends in "…" and its tool tip gives it whole.
TEST_F(SoundPages, TheActionBoxShowsTheChosenActionWholeOrEndsItInAnEllipsis) {
    open(RoviroSound::horseCall);
    page->show();
    auto* action = named<ElidedComboBox>("roviroSoundAction");
    ASSERT_NE(action, nullptr);
    const QString quennivar = qs(std::string(SoundAction::title(RoviroSoundAction::cancelQuennivarUtterance)));
    for (const int width : {1400, 720, 330}) {
        SCOPED_TRACE(width);
        page->resize(width, 1400);
        int cut = 0;
        for (int index = 0; index < action->count(); ++index) {
            const QString whole = action->itemText(index);
            SCOPED_TRACE(whole.toStdString());
            action->activated(index);
            settle();
            (void)page->grab();  // the tip follows what was painted
            ASSERT_EQ(action->currentText(), whole);
            if (action->shownText() == whole) {
                EXPECT_TRUE(action->toolTip().isEmpty());
                continue;
            }
            ++cut;
            EXPECT_TRUE(action->shownText().endsWith(QChar(0x2026))) << action->shownText().toStdString();
            EXPECT_EQ(action->toolTip(), whole);
            EXPECT_NE(width, 1400) << "whole where the page is wide";
            EXPECT_FALSE(width == 720 && whole == quennivar) << "whole at the page's usual width";
        }
        if (width == 330) {
            EXPECT_GT(cut, 0) << "the longest actions do not fit";
        }
    }
    page->hide();
    page->resize(720, 1400);
    action->activated(action->findText(quennivar));
    settle();
    saveScreenshot();
}

// The rule editor of speech blocking the cluck, open.
class RuleEditor : public SoundPages {
protected:
    BlockerRuleEditor& openEditor(const RoviroSound& blocker = RoviroSound::speech) {
        store(RoviroSound::cluck, [&](RoviroSoundSettings& s) {
            s.blockedBy = RoviroSoundSet{blocker};
            s.blockerRules.reset();
            s.blockDurationSeconds = 0.3f;
        });
        open(RoviroSound::cluck);
        page->ruleControl(blocker)->openEditor();
        settle();
        return *page->ruleControl(blocker)->editor();
    }
    void enter(BlockerRuleEditor& editor, int field, const QString& text) {
        editor.field(field)->setText(text);
        editor.field(field)->setModified(true);
        editor.commit(field);
        settle();
    }
    std::optional<RoviroBlockerRule> rule(const RoviroSound& blocker = RoviroSound::speech) const {
        return stored(RoviroSound::cluck).blockerRule(blocker);
    }
};

TEST_F(RuleEditor, EntriesStoreClampOrClearAndTheControlFollows) {
    BlockerRuleEditor& editor = openEditor();
    BlockerRuleControl* control = page->ruleControl(RoviroSound::speech);
    EXPECT_TRUE(control->text().isEmpty()) << "no rule: the symbol";
    EXPECT_EQ(editor.field(2)->placeholderText(), "300") << "the duration prompt is the page sound's";
    EXPECT_FALSE(editor.resetButton()->isEnabled());
    EXPECT_FALSE(editor.holdBox()->isEnabled());

    enter(editor, 0, "150");
    ASSERT_TRUE(rule().has_value());
    EXPECT_EQ(rule()->confidence, 1.0f);
    EXPECT_EQ(editor.field(0)->text(), "100");
    EXPECT_EQ(control->text(), "≥100%");
    EXPECT_TRUE(editor.holdBox()->isEnabled());

    enter(editor, 0, "not a number");
    EXPECT_EQ(rule()->confidence, 1.0f) << "unreadable text keeps the value";
    EXPECT_EQ(editor.field(0)->text(), "100");

    editor.holdBox()->click();
    settle();
    EXPECT_EQ(rule()->recognitionHold, true);
    EXPECT_EQ(control->text(), "≥100% + starts");
    editor.holdBox()->click();
    settle();
    EXPECT_FALSE(rule()->recognitionHold.has_value()) << "false is never stored";

    enter(editor, 1, "-5");
    EXPECT_FALSE(rule()->power.has_value());
    enter(editor, 0, "");
    EXPECT_FALSE(rule().has_value()) << "emptying the last field removes the rule";
    EXPECT_TRUE(control->text().isEmpty());
    EXPECT_EQ(stored(RoviroSound::cluck).blockedBy, RoviroSoundSet{RoviroSound::speech}) << "speech stays checked";

    enter(editor, 2, "195");
    EXPECT_EQ(control->text(), "195ms");
    EXPECT_EQ(control->toolTip(), "Own block duration.");
    EXPECT_FALSE(editor.holdBox()->isEnabled());
    editor.resetButton()->click();
    settle();
    EXPECT_FALSE(rule().has_value());
    EXPECT_FALSE(editor.resetButton()->isEnabled());
}

TEST_F(RuleEditor, NumbersAreReadAndWrittenInTheUsersLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    BlockerRuleEditor& editor = openEditor();
    enter(editor, 0, "93,5");
    ASSERT_TRUE(rule().has_value());
    EXPECT_EQ(rule()->confidence, 0.935f);
    EXPECT_EQ(editor.field(0)->text(), "93,5");
    QLocale::setDefault(before);
}

TEST_F(RuleEditor, PromptsFollowTheBlockersOwnDefaults) {
    RoviroRecognizerSettings native = *controller->nativeRoviroSettings;
    native.popProbabilityThreshold = 0.8f;
    controller->nativeRoviroSettings.set(native);
    store(RoviroSound::pop, [](RoviroSoundSettings& s) { s.confidence = 0.6f; });
    EXPECT_EQ(openEditor(RoviroSound::pop).field(0)->placeholderText(), "80%") << "the native pop threshold";
    store(RoviroSound::background, [](RoviroSoundSettings& s) { s.confidence = 0.935f; });
    EXPECT_EQ(openEditor(RoviroSound::background).field(0)->placeholderText(), "93.5%");
    page->ruleControl(RoviroSound::background)->editor()->setParent(nullptr);
    test::saveScreenshot(*page->ruleControl(RoviroSound::background)->editor(), {420, 230});
    page->ruleControl(RoviroSound::background)->editor()->setParent(page->ruleControl(RoviroSound::background), Qt::Popup);
}

// The speech and background pages.
class BlockerPages : public SoundPages {
protected:
    void TearDown() override {
        blocker.reset();
        SoundPages::TearDown();
    }
    BlockerContentView& openBlocker(const RoviroSound& sound) {
        blocker.reset();
        blocker = std::make_unique<BlockerContentView>(controller, sound, defaults);
        blocker->resize(720, 1900);
        settle();
        return *blocker;
    }
    template <typename Widget = QWidget>
    Widget* find(const QString& name) const {
        return blocker->findChild<Widget*>(name);
    }
    bool visible(const QWidget* widget) const { return widget != nullptr && widget->isVisibleTo(blocker.get()); }
    void screenshot() {
        QScrollArea area;
        area.setWidgetResizable(true);
        blocker->setParent(nullptr);
        area.setWidget(blocker.release());
        test::saveScreenshot(area, {720, 1900});
        blocker.reset(static_cast<BlockerContentView*>(area.takeWidget()));
    }
    std::unique_ptr<BlockerContentView> blocker;
};

TEST_F(BlockerPages, BackgroundShowsOnlyItsSoundThresholdsHistoryAndBlockedBy) {
    openBlocker(RoviroSound::background);
    for (const char* identifier : {"blockerBlocks", "blockerThresholds", "blockerPlotThresholds", "blockerHistory",
                                   "blockerBlockedBy", "blockerBlockedBy_speech", "blockerBlockedBy_cluck"}) {
        EXPECT_TRUE(visible(find(identifier))) << identifier;
    }
    for (const char* identifier : {"speechGatePicker", "speechLightToggle", "quennivarGateSection",
                                   "horseDoubleVetoSection", "blockerBlockedBy_background"}) {
        EXPECT_EQ(find(identifier), nullptr) << identifier;
    }
    ASSERT_TRUE(controller->isRecognizing(RoviroSound::cluck));
    EXPECT_EQ(find<QLabel>("blockerBlocks")->text().toStdString(), "Cluck 500 ms") << "the cluck's own blockers";
    screenshot();
    store(RoviroSound::cluck, [](RoviroSoundSettings& s) { s.blockedBy = RoviroSoundSet{}; });
    EXPECT_EQ(find<QLabel>("blockerBlocks")->text().toStdString(), "Cluck (veto)");
    store(RoviroSound::cluck, [](RoviroSoundSettings& s) { s.enabled = false; });
    ASSERT_FALSE(controller->isRecognizing(RoviroSound::cluck));
    EXPECT_EQ(find<QLabel>("blockerBlocks")->text().toStdString(), "None");
}

TEST_F(BlockerPages, BlockedByCheckboxesChangeOnlyThePageSoundsBlockers) {
    store(RoviroSound::background, [](RoviroSoundSettings& s) { s.blockedBy = RoviroSoundSet{}; });
    const RoviroSoundSettings cluckBefore = stored(RoviroSound::cluck);
    openBlocker(RoviroSound::background);
    find<QCheckBox>("blockerBlockedBy_cluck")->click();
    settle();
    EXPECT_EQ(stored(RoviroSound::background).blockedBy, RoviroSoundSet{RoviroSound::cluck});
    EXPECT_EQ(stored(RoviroSound::cluck), cluckBefore);
    find<QCheckBox>("blockerBlockedBy_cluck")->click();
    settle();
    EXPECT_EQ(stored(RoviroSound::background).blockedBy, RoviroSoundSet{});
}

// A page that stays open over a model switch offers the new model's sounds: one trained model
// replacing another keeps the choice and changes only the labels.
TEST_F(BlockerPages, TheBlockerGridsFollowTheLiveModel) {
    const auto trainedWith = [](std::vector<std::string> labels) {
        std::filesystem::create_directories(TrainedRoviroModel::manifestURL().parent_path());
        test::writeFile(TrainedRoviroModel::manifestURL(), nlohmann::json{{"labels", labels}}.dump());
        TrainedRoviroModel::invalidateCache();
    };
    trainedWith({"pop", "cluck", "speech"});
    controller->setRoviroModel(RoviroModelChoice::trained, false);
    open(RoviroSound::pop);
    openBlocker(RoviroSound::speech);
    ASSERT_NE(named("roviroSoundBlocker_cluck"), nullptr);
    ASSERT_NE(find("blockerBlockedBy_cluck"), nullptr);

    trainedWith({"pop", "hiss", "speech"});
    controller->setRoviroModel(RoviroModelChoice::trained, true);
    settle();
    EXPECT_EQ(named("roviroSoundBlocker_cluck"), nullptr);
    EXPECT_NE(named<QCheckBox>("roviroSoundBlocker_hiss"), nullptr);
    EXPECT_NE(named<QCheckBox>("roviroSoundBlocker_speech"), nullptr);
    EXPECT_EQ(find("blockerBlockedBy_cluck"), nullptr);
    auto* hiss = find<QCheckBox>("blockerBlockedBy_hiss");
    ASSERT_NE(hiss, nullptr);
    // The new cells write like the first ones.
    hiss->click();
    settle();
    EXPECT_TRUE(stored(RoviroSound::speech).blockers(RoviroSound::speech).contains(RoviroSound::hiss));
}

TEST_F(BlockerPages, TheSpeechPageTunesTheGateWithItsStepsAndFollowsTheSpeechLabel) {
    RoviroSpeechGateSettings gate = *controller->roviroGateSettings;
    gate.openFrames = 3;
    gate.closeFrames = 40;
    controller->roviroGateSettings.set(gate);
    BlockerContentView& page = openBlocker(RoviroSound::speech);
    EXPECT_EQ(find<QLabel>("roviroGateOpenFramesLabel")->text().toStdString(), "45 ms");
    EXPECT_EQ(find<QLabel>("roviroGateHoldsForLabel")->text().toStdString(), "600 ms");
    EXPECT_EQ(find<QLabel>("speechVetoRunLabel")->text().toStdString(), "3 windows");
    EXPECT_EQ(find<QLabel>("roviroGateSubscribed")->text().toStdString(), "Not subscribed");
    for (int index = 0; index < 3; ++index) EXPECT_TRUE(page.gateSlider(index)->isEnabled()) << index;

    controller->roviroGateFollowsSpeechLabel.set(true);
    settle();
    for (int index = 0; index < 3; ++index) EXPECT_FALSE(page.gateSlider(index)->isEnabled()) << index;
    EXPECT_TRUE(find("roviroGateOpenFrames")->isEnabled()) << "frame counts never follow the label";
    EXPECT_TRUE(find("roviroGateHoldsFor")->isEnabled());

    find<QPushButton>("roviroGateOpenFramesUp")->click();
    settle();
    EXPECT_EQ(controller->roviroGateSettings->openFrames, 4);
    EXPECT_EQ(find<QLabel>("roviroGateOpenFramesLabel")->text().toStdString(), "60 ms");
    screenshot();
}

TEST_F(BlockerPages, TheBlocksWithPickerAndTheSpeechLightAssignTheControllersValues) {
    openBlocker(RoviroSound::speech);
    auto* picker = find<SoundPageParts::Segmented>("speechGatePicker");
    picker->button(2)->click();
    settle();
    EXPECT_EQ(*controller->speechGate, SpeechGate::silero);
    EXPECT_EQ(picker->shown(), 2);
    const bool light = *controller->showsSpeechLight;
    find<QCheckBox>("speechLightToggle")->click();
    settle();
    EXPECT_EQ(*controller->showsSpeechLight, !light);
}

TEST_F(BlockerPages, TheHorseDoubleVetoIsDisabledUntilSwitchedOnAndStoresItsPreferences) {
    BlockerContentView& page = openBlocker(RoviroSound::speech);
    EXPECT_FALSE(page.vetoSection()->isEnabled());
    EXPECT_EQ(find<QLabel>("speechVetoState")->text().toStdString(), "Off");
    (void)defaults.set(BlockerContentView::speechVetoKey, true);
    (void)defaults.set(BlockerContentView::vetoRunKey, std::int64_t{99});
    settle();
    EXPECT_TRUE(page.vetoSection()->isEnabled());
    EXPECT_EQ(find<QLabel>("speechVetoState")->text().toStdString(), "On");
    EXPECT_EQ(find<QLabel>("speechVetoRunLabel")->text().toStdString(), "20 windows") << "shown within the veto's range";
    find<QPushButton>("speechVetoRunDown")->click();
    settle();
    EXPECT_EQ(defaults.integer(BlockerContentView::vetoRunKey), 19);
}

TEST_F(BlockerPages, EachBlockerPageStartsOnTheStartPair) {
    openBlocker(RoviroSound::speech).plotPairPicker()->button(1)->click();
    settle();
    EXPECT_TRUE(blocker->tuningContinuation());
    EXPECT_EQ(openBlocker(RoviroSound::background).plotPairPicker()->shown(), 0);
}

TEST_F(SoundPages, TheHorseCallsPageKeepsAStoredSevenCallsAndShowsThreeWithItsWindow) {
    store(RoviroSound::horseCall, [](RoviroSoundSettings& s) { s.requiredCalls = 7; });
    open(RoviroSound::horseCall);
    auto* controls = dynamic_cast<SoundSequenceControls*>(named("soundSequenceControls"));
    ASSERT_NE(controls, nullptr) << "the sequence rows draw the calls-to-trigger group";
    EXPECT_EQ(controls->callsPicker()->objectName(), "horseCallsToTrigger");
    EXPECT_EQ(controls->callsPicker()->shown(), 2);
    EXPECT_TRUE(shown(controls->windowRow()));
    EXPECT_FALSE(shown(controls->partnerLookback())) << "lookback needs exactly two calls";
    EXPECT_TRUE(shown(controls->speechVetoBox()));
    EXPECT_TRUE(shown(controls->roomRelativeDipBox()));
    EXPECT_EQ(stored(RoviroSound::horseCall).requiredCalls, 7);
    saveScreenshot();

    controls->callsPicker()->button(1)->click();
    settle();
    EXPECT_EQ(stored(RoviroSound::horseCall).requiredCalls, 2);
    EXPECT_TRUE(shown(controls->partnerLookback()));
    controls->windowSlider()->slide(500);
    settle();
    EXPECT_EQ(stored(RoviroSound::horseCall).callWindowSeconds, 0.5f);
    controls->callsPicker()->button(0)->click();
    settle();
    EXPECT_FALSE(shown(controls->windowRow()));
    EXPECT_EQ(stored(RoviroSound::horseCall).callWindowSeconds, 0.5f) << "hiding the window keeps it";
}

TEST_F(SoundPages, SequenceSwitchesFollowTheSoundAndWriteTheirPreferences) {
    struct Case {
        RoviroSound sound;
        bool dip, veto;
    };
    for (const Case& row : {Case{RoviroSound::pop, false, false}, Case{RoviroSound::cluck, false, false},
                            Case{RoviroSound::hum, false, false}, Case{RoviroSound::shush, false, false},
                            Case{RoviroSound::rollingR, false, false}, Case{RoviroSound::gulp, true, false},
                            Case{RoviroSound::horseCall, true, true}}) {
        store(row.sound, [](RoviroSoundSettings& s) { s.requiredCalls = 2; });
        SoundSequenceControls controls(controller, row.sound, defaults, true);
        EXPECT_EQ(controls.roomRelativeDipBox() != nullptr, row.dip) << row.sound.rawValue();
        EXPECT_EQ(controls.speechVetoBox() != nullptr, row.veto) << row.sound.rawValue();
        EXPECT_EQ(controls.callsPicker()->objectName().toStdString(),
                  row.sound == RoviroSound::horseCall ? "horseCallsToTrigger" : "soundCallsToTrigger");
        if (controls.roomRelativeDipBox() != nullptr) {
            controls.roomRelativeDipBox()->click();
            EXPECT_EQ(defaults.boolean("roomRelativeDip"), true);
            (void)defaults.remove("roomRelativeDip");
        }
    }
}

TEST_F(SoundPages, PartnerLookbackWritesWholeRecordsAndPickingTheSameModeWritesNothing) {
    store(RoviroSound::horseCall, [](RoviroSoundSettings& s) { s.power = 120; });
    PartnerLookbackSettings start = *controller->partnerLookbackSettings;
    start.powerMode = PartnerLookbackSettings::PowerMode::fraction;
    start.minPowerFraction = 0.5f;
    controller->partnerLookbackSettings.set(start);
    PartnerLookbackControls controls(controller);
    EXPECT_EQ(controls.readoutLabel()->text().toStdString(), "= 60");
    int writes = 0;
    const auto token = controller->partnerLookbackSettings.subscribe([&](const PartnerLookbackSettings&) { ++writes; });
    controls.powerModePicker()->activated(0);
    EXPECT_EQ(writes, 0);
    controls.powerModePicker()->activated(1);
    settle();
    EXPECT_EQ(controller->partnerLookbackSettings->powerMode, PartnerLookbackSettings::PowerMode::absolute);
    EXPECT_EQ(controller->partnerLookbackSettings->minPower, 60.0f);
    EXPECT_FALSE(controls.readoutLabel()->isVisibleTo(&controls));
    controls.field(2)->setText("300");
    controls.field(2)->commit();
    settle();
    EXPECT_EQ(controller->partnerLookbackSettings->minSeparationMs, 240) << "clamped to 250, limited under the maximum";
    const bool live = *controller->partnerLookbackLive;
    controls.liveSwitch()->button(live ? 1 : 0)->click();
    EXPECT_EQ(*controller->partnerLookbackLive, live) << "the segment already chosen changes nothing";
    controller->partnerLookbackSettings.unsubscribe(token);
}

TEST_F(SoundPages, TheTimingLineNamesTheBufferAndThePairs) {
    RecognizerTimingView view(controller);
    EXPECT_EQ(view.titleLabel()->text().toStdString(),
              "Recognizer timing · " + std::to_string(frameCount(*controller->audioBufferSize)) + "f");
    EXPECT_EQ(view.latestLabel()->text().toStdString(), "Last —");
    EXPECT_EQ(view.averageLabel()->text().toStdString(), "Avg — · 0 pairs");
    controller->recognizerTimingSummary.set(RecognizerTimingSummary{}.adding({10.0, 10.04}));
    settle();
    EXPECT_EQ(view.latestLabel()->text().toStdString(), "Last Roviro → Korvath 40 ms");
    EXPECT_EQ(view.averageLabel()->text().toStdString(), "Avg K−P +40 ms · 1 pairs");
}

// The Korvath hiss page.
class HissPage : public SoundPages {
protected:
    void TearDown() override {
        hiss.reset();
        SoundPages::TearDown();
    }
    HissContentView& openHiss() {
        hiss = std::make_unique<HissContentView>(controller, defaults);
        hiss->resize(720, 1500);
        settle();
        return *hiss;
    }
    void feed(const HissDetectorFrame& frame) {
        controller->hissFrameHandling()->telemetry(frame);
        settle();
    }
    static HissDetectorFrame hissing(std::int64_t index, std::optional<HissTransition> transition = std::nullopt) {
        HissDetectorFrame frame;
        frame.frameIndex = index;
        frame.matchScore = 7.5f + float(index % 5);
        frame.smoothedPowerDBFS = -28;
        frame.brightnessHz = 8000 + float(index % 40) * 50;
        frame.candidateProgress = 1;
        frame.isActive = true;
        frame.activeDurationSeconds = double(index) * 0.017;
        frame.proposedSpeed = 0.4f + float(index % 10) * 0.03f;
        frame.transition = transition;
        return frame;
    }
    std::string text(const char* name) const { return hiss->findChild<QLabel*>(name)->text().toStdString(); }
    void screenshot() {
        QScrollArea area;
        area.setWidgetResizable(true);
        hiss->setParent(nullptr);
        area.setWidget(hiss.release());
        test::saveScreenshot(area, {720, 1500});
        hiss.reset(static_cast<HissContentView*>(area.takeWidget()));
    }
    std::unique_ptr<HissContentView> hiss;
};

TEST_F(HissPage, IdleItShowsItsDefaultsAndTheEmptyTrace) {
    HissContentView& page = openHiss();
    EXPECT_EQ(text("hissState"), "Off");
    const char* expected[] = {"5.0×", "58 ms", "40%", "290 ms", "-52 dB", "-16 dB", "900 px/s"};
    for (int row = 0; row < 7; ++row) {
        EXPECT_EQ(page.valueLabel(HissContentView::Row(row))->text().toStdString(), expected[row]) << row;
    }
    EXPECT_TRUE(page.telemetryView()->chart()->emptyLabel()->isVisibleTo(&page));
    EXPECT_EQ(text("hissScrollState"), "Preview only — not scrolling");
    EXPECT_EQ(text("hissLastDuration"), "Last —");
    screenshot();
}

TEST_F(HissPage, FramesThroughTheControllersHissHandlingShowHissing) {
    HissContentView& page = openHiss();
    page.enabledBox()->click();
    controller->isListening.set(true);
    controller->setHissViewVisible(true);
    feed(hissing(1, HissTransition::started));
    for (std::int64_t index = 2; index <= 120; ++index) feed(hissing(index * 6));
    EXPECT_TRUE(*controller->isHissEnabled);
    EXPECT_EQ(text("hissState"), "Hissing");
    EXPECT_EQ(text("hissDetected"), "Detected 1");
    EXPECT_FALSE(page.telemetryView()->chart()->emptyLabel()->isVisibleTo(&page));
    EXPECT_EQ(page.telemetryView()->meter(0)->titleLabel()->text(), "Hiss match");
    screenshot();
    HissDetectorFrame stop = hissing(800, HissTransition::stopped);
    stop.isActive = false;
    stop.activeDurationSeconds = 0.734;
    feed(stop);
    EXPECT_EQ(text("hissLastDuration"), "Last 0.73 s");
}

TEST_F(HissPage, PausingTheVisualisationHidesMetersAndTraceButKeepsTheFooter) {
    HissContentView& page = openHiss();
    page.telemetryView()->visualizeBox()->click();
    settle();
    EXPECT_EQ(defaults.boolean("hissVisualizationEnabled"), false);
    EXPECT_TRUE(page.telemetryView()->pausedLabel()->isVisibleTo(&page));
    EXPECT_FALSE(page.telemetryView()->chart()->isVisibleTo(&page));
    EXPECT_FALSE(page.telemetryView()->meter(0)->isVisibleTo(&page));
    controller->setHissEnabled(true);
    feed(hissing(3, HissTransition::started));
    EXPECT_EQ(text("hissDetected"), "Detected 1") << "starts still reach the footer";
    screenshot();
}

TEST_F(HissPage, TheLoudnessRangeStaysOpenAndResetHissKeepsTheSwitches) {
    HissContentView& page = openHiss();
    page.slider(HissContentView::controlStarts)->slide(-15);
    settle();
    EXPECT_EQ(controller->hissSettings->quietPowerDBFS, -17.0f);
    EXPECT_EQ(page.valueLabel(HissContentView::controlStarts)->text(), "-17 dB");
    page.directionPicker()->button(1)->click();
    page.slider(HissContentView::maximumSpeed)->slide(1200);
    settle();
    EXPECT_EQ(controller->hissScrollSettings->direction, HissScrollDirection::up) << "a speed change keeps the direction";
    EXPECT_EQ(controller->hissScrollSettings->maximumPixelsPerSecond, 1200);
    controller->setHissExtendEnabled(false);
    controller->setHissEnabled(false);
    settle();
    EXPECT_FALSE(page.extendBox()->isChecked());
    page.extendBox()->click();
    settle();
    EXPECT_TRUE(*controller->isHissEnabled) << "extending switches the recogniser on";
    EXPECT_TRUE(page.enabledBox()->isChecked());
    page.findChild<QPushButton*>("korvathHissReset")->click();
    settle();
    EXPECT_EQ(*controller->hissSettings, HissDetectorSettings::defaults());
    EXPECT_EQ(*controller->hissScrollSettings, (HissScrollSettings{HissScrollDirection::down, 900}));
    EXPECT_TRUE(*controller->isHissExtendEnabled);
    EXPECT_TRUE(page.enabledBox()->isChecked());
}

TEST_F(SoundPages, TheCompoundEditorStoresAdmittedEditsAndShowsWhyOthersAreRefused) {
    const RoviroSound compound("cluck_hum");
    RoviroSoundSettings settings = controller->settingsFor(compound);
    settings.composite = ShadowCompositeDefinition{"cluck_hum", {"cluck", "hum"}, true, {0, 400}, 350, std::nullopt};
    auto all = *controller->roviroSoundSettings;
    all.insert_or_assign(compound, settings);
    controller->roviroSoundSettings.set(all);
    open(compound);
    auto* editor = dynamic_cast<CompoundSoundEditor*>(named("compoundSoundEditor"));
    ASSERT_NE(editor, nullptr) << "the compound section draws the editor";
    EXPECT_FALSE(editor->removeButton(0)->isEnabled()) << "two components stay";
    EXPECT_EQ(editor->componentPicker(1)->currentText(), "Hum");
    EXPECT_FALSE(editor->errorLabel()->isVisibleTo(editor));

    editor->edit(CompoundSettingsControls::setWindow(1, 7000));
    settle();
    EXPECT_EQ(stored(compound).composite->pairWindowMs, (std::vector<double>{0, 400})) << "a refused edit stores nothing";
    EXPECT_TRUE(editor->errorLabel()->isVisibleTo(editor));
    EXPECT_EQ(editor->errorLabel()->text(), "Window and component timing exceed capture history");
    saveScreenshot();

    editor->edit(CompoundSettingsControls::setWindow(1, 6500));
    settle();
    EXPECT_EQ(stored(compound).composite->pairWindowMs, (std::vector<double>{0, 6500}));
    EXPECT_FALSE(editor->errorLabel()->isVisibleTo(editor)) << "an admitted edit clears the line";

    editor->addButton()->click();
    settle();
    ASSERT_EQ(stored(compound).composite->components.size(), 3u);
    EXPECT_TRUE(editor->removeButton(2)->isEnabled());
    editor->removeButton(0)->click();
    settle();
    EXPECT_EQ(stored(compound).composite->components.front(), "hum");
}

}  // namespace
}  // namespace sound_pages_tests
}  // namespace burlix
