// The catch-rate views on a headless controller, offscreen: which rows show, their texts and
// names, and what each control stores through the controller.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/controller/CatchRatePort.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/RoviroCatchRateControl.h"
#include "Burlix/ui/RoviroPopControls.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "tests/support/TestSupport.h"
#include "TrainedCalibration.h"

namespace burlix {
namespace catch_rate_controls_tests {
namespace {

class CatchRateViews : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        writeTrainedCalibration();
    }
    void TearDown() override {
        host.reset();
        application.reset();
        DetectionFixture::TearDown();
    }

    // A (new) controller on `model` with its port and a shown window to hold the views.
    void start(RoviroModelChoice model = RoviroModelChoice::trained) {
        host.reset();
        if (controller) {
            restart(model);
        } else {
            build(model);
        }
        port = std::make_shared<ControllerCatchRatePort>(controller);
        host = std::make_unique<QWidget>();
        new QVBoxLayout(host.get());
    }
    // A view in the window, which then shows (as a page shows its views once built).
    template <typename View, typename... Arguments>
    View* place(Arguments&&... arguments) {
        auto* view = new View(port, std::forward<Arguments>(arguments)...);
        host->layout()->addWidget(view);
        host->show();
        return view;
    }
    RoviroPopControls* popControls() { return place<RoviroPopControls>(); }

    void setPopCutoff(float cutoff, std::optional<float> recall = std::nullopt) {
        RoviroRecognizerSettings settings = *controller->nativeRoviroSettings;
        settings.popProbabilityThreshold = cutoff;
        settings.popTargetRecall = recall;
        controller->nativeRoviroSettings.set(settings);
    }
    const RoviroRecognizerSettings& recognizer() const { return *controller->nativeRoviroSettings; }

    template <typename Widget = QWidget>
    Widget* named(const char* name) const {
        return host->findChild<Widget*>(name);
    }
    static std::string text(const QLabel* label) { return label->text().toStdString(); }
    static std::string rowTitle(const QWidget* row) { return row->findChild<QLabel*>()->text().toStdString(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ControllerCatchRatePort> port;
    std::unique_ptr<QWidget> host;
};

TEST_F(CatchRateViews, ThePopPageShowsItsRowsWithTheirTextsAndNames) {
    start();
    controller->setCatchRate(0.9f, RoviroSound::pop);
    RoviroPopControls* controls = popControls();

    for (const char* identifier : {"catchRateMode.pop", "catchRate.pop", "roviroPopConfidence", "roviroPopPower",
                                   "roviroPopCooldown", "roviroPopConfidenceValue", "roviroPopPowerValue",
                                   "roviroPopCooldownValue"}) {
        EXPECT_NE(named(identifier), nullptr) << identifier;
    }
    RoviroCatchRateControl* catchRate = controls->catchRateControl();
    EXPECT_TRUE(catchRate->isVisibleTo(host.get()));
    EXPECT_TRUE(catchRate->catchRateButton()->isChecked());
    EXPECT_FALSE(catchRate->fixedCutoffButton()->isChecked());
    EXPECT_EQ(catchRate->catchRateButton()->text(), "Catch rate");
    EXPECT_EQ(catchRate->fixedCutoffButton()->text(), "Fixed cutoff");
    ASSERT_TRUE(catchRate->catchRateRow()->isVisibleTo(host.get()));
    EXPECT_EQ(rowTitle(catchRate->catchRateRow()), "Catch rate");
    EXPECT_EQ(catchRate->catchRateRow()->help(),
              "Share of real pops caught, measured for this model on 40 held-out recordings and 2.0 h of held-out "
              "other sounds. Between measured points the cutoff and false triggers are estimated.");
    EXPECT_DOUBLE_EQ(catchRate->slider()->lower(), 0.5f);
    EXPECT_DOUBLE_EQ(catchRate->slider()->upper(), 0.99f);
    EXPECT_EQ(text(catchRate->percentLabel()), "90.0");
    // The catch rate 0.9 lies within 5e-4 of the measured 0.90049.
    EXPECT_EQ(text(catchRate->pointLabel()), "90.0% catch \u2192 cutoff 0.9");
    EXPECT_EQ(catchRate->pointLabel()->accessibleDescription().toStdString(),
              "Measured at this cutoff, measured for this model on 40 held-out recordings and 2.0 h of held-out "
              "other sounds.");
    EXPECT_EQ(text(catchRate->falseRateLabel()), "3.0 false/h");
    // The caption line reads like the page's other captions, not in a hair-thin size below them.
    for (QLabel* caption : {catchRate->pointLabel(), catchRate->falseRateLabel()}) {
        const int textHeight = QFontMetrics(caption->font()).height();
        EXPECT_GE(textHeight * 10, QFontMetrics(QApplication::font()).height() * 9) << text(caption);
        EXPECT_GE(caption->sizeHint().height(), textHeight);
    }
    EXPECT_EQ(catchRate->falseRateLabel()->accessibleDescription().toStdString(),
              "\u2248 0.050 false/min \u00B7 green under 1/h, yellow under 6/h, orange under 30/h, red above\n"
              "Counted on 2.0 h of other held-out sounds, played through the recogniser one after another. The rate "
              "is per hour of that mix, not of a day's ordinary sound.");
    EXPECT_EQ(text(catchRate->heardOnLabel()), "on 2.0 h of other sounds");

    std::vector<std::string> titles;
    for (BurlixSlider* slider : {controls->cutoffSlider(), controls->powerSlider(), controls->cooldownSlider()})
        titles.push_back(rowTitle(slider));
    EXPECT_EQ(titles, (std::vector<std::string>{"Cutoff", "Power", "Cooldown"}));
    EXPECT_EQ(text(controls->cutoffSlider()->displayLabel()), "0.9");
    EXPECT_EQ(controls->cutoffSlider()->field(), nullptr) << "the cutoff is shown, not typed";
    EXPECT_EQ(controls->powerSlider()->help(), "Quieter windows never count as a pop.");
    EXPECT_EQ(controls->cooldownSlider()->help(),
              "Shortest time between two pops (a pop also has to end before the next).");
    EXPECT_EQ(controls->cooldownSlider()->field()->text(), "120");
    EXPECT_EQ(controls->powerSlider()->field()->text(), "150");
}

TEST_F(CatchRateViews, TheControlHidesWithoutACalibrationOfTwoPoints) {
    struct Row {
        const char* what;
        std::optional<RoviroModelChoice> model;  // none: the trained model without calibration
        RoviroSound sound;
        bool shown;
    };
    const std::vector<Row> rows{
        {"a model without calibration", std::nullopt, RoviroSound::cluck, false},
        {"one measured point", RoviroModelChoice::trained, RoviroSound::hiss, false},
        {"no curve for the sound", RoviroModelChoice::trained, RoviroSound::hum, false},
        {"two measured points", RoviroModelChoice::trained, RoviroSound::cluck, true},
        {"a built-in model's shipped calibration", RoviroModelChoice::expanded, RoviroSound::cluck, true},
    };
    for (const Row& row : rows) {
        writeTrainedCalibration(row.model.has_value());
        start(row.model.value_or(RoviroModelChoice::trained));
        controller->setCatchRate(0.9f, row.sound);
        auto* control = place<RoviroCatchRateControl>(row.sound);
        EXPECT_EQ(control->isShown(), row.shown) << row.what;
        EXPECT_EQ(control->isVisibleTo(host.get()), row.shown) << row.what;
        EXPECT_EQ(controller->followsCatchRate(row.sound), row.shown) << row.what;
        EXPECT_EQ(controller->settingsFor(row.sound).targetRecall, 0.9f) << row.what << ": the catch rate is kept";
    }
}

TEST_F(CatchRateViews, TheCutoffSliderIsReadOnlyWhileThePopFollowsACatchRate) {
    const std::string shortHelp = "Lowest model confidence that counts as a pop.";
    const std::string longHelp =
        "Lowest model confidence that counts as a pop; set by the catch rate. Choose Fixed cutoff to set it by hand.";
    struct Row {
        const char* what;
        std::optional<RoviroModelChoice> model;  // none: the trained model without calibration
        std::optional<float> recall;
        bool enabled;
        std::string help;
    };
    const std::vector<Row> rows{
        {"following a catch rate", RoviroModelChoice::trained, 0.9f, false, longHelp},
        {"a fixed cutoff", RoviroModelChoice::trained, std::nullopt, true, shortHelp},
        {"a catch rate without calibration", std::nullopt, 0.9f, true, shortHelp},
    };
    for (const Row& row : rows) {
        writeTrainedCalibration(row.model.has_value());
        start(row.model.value_or(RoviroModelChoice::trained));
        setPopCutoff(0.9f, row.recall);
        RoviroPopControls* controls = popControls();
        EXPECT_EQ(controls->cutoffSlider()->isEnabled(), row.enabled) << row.what;
        EXPECT_EQ(controls->cutoffSlider()->help(), row.help) << row.what;
    }

    // The page follows the controller: a catch rate cleared elsewhere frees the slider.
    writeTrainedCalibration();
    start();
    setPopCutoff(0.9f, 0.9f);
    RoviroPopControls* controls = popControls();
    controller->setCatchRate(std::nullopt, RoviroSound::pop);
    EXPECT_TRUE(controls->cutoffSlider()->isEnabled());
    EXPECT_TRUE(controls->catchRateControl()->fixedCutoffButton()->isChecked());
    EXPECT_FALSE(controls->catchRateControl()->catchRateRow()->isVisibleTo(host.get()));
    EXPECT_EQ(text(controls->catchRateControl()->pointLabel()), "fixed 0.9 \u2192 90.0% catch");
}

TEST_F(CatchRateViews, ThePickerSetsTheCatchRateOfTheCurrentPointOrClearsIt) {
    struct Row {
        const char* what;
        RoviroSound sound;
        float cutoff;
        float recall;     // the catch rate chosen
        float newCutoff;  // the cutoff that comes with it
    };
    const std::vector<Row> rows{
        {"a measured point's recall, rounded", RoviroSound::pop, 0.9f, 0.9f, 0.9f},
        {"below every measured cutoff: the highest recall", RoviroSound::pop, 0.3f, 0.99f, 0.5f},
        {"an estimated point of another sound", RoviroSound::cluck, 0.9f, 0.825f, 0.9f},
    };
    for (const Row& row : rows) {
        start();
        if (row.sound == RoviroSound::pop) {
            setPopCutoff(row.cutoff);
        } else {
            RoviroSoundSettings settings = controller->settingsFor(row.sound);
            settings.confidence = row.cutoff;
            settings.targetRecall.reset();
            setSettings(row.sound, settings);
        }
        auto* control = place<RoviroCatchRateControl>(row.sound);
        ASSERT_TRUE(control->fixedCutoffButton()->isChecked()) << row.what;
        EXPECT_FALSE(control->catchRateRow()->isVisibleTo(host.get())) << row.what;

        control->catchRateButton()->click();
        EXPECT_EQ(port->catchRate(row.sound), row.recall) << row.what;
        EXPECT_EQ(port->cutoff(row.sound), row.newCutoff) << row.what;
        EXPECT_TRUE(control->catchRateButton()->isChecked()) << row.what;
        EXPECT_TRUE(control->catchRateRow()->isVisibleTo(host.get())) << row.what;

        control->fixedCutoffButton()->click();
        EXPECT_EQ(port->catchRate(row.sound), std::nullopt) << row.what;
        EXPECT_EQ(port->cutoff(row.sound), row.newCutoff) << row.what << ": the cutoff stays";
        EXPECT_FALSE(control->catchRateRow()->isVisibleTo(host.get())) << row.what;
    }
}

TEST_F(CatchRateViews, TheCatchRateSliderStoresThreeDecimals) {
    start();
    setPopCutoff(0.9f, 0.9f);
    auto* control = place<RoviroCatchRateControl>(RoviroSound::pop);
    const auto calibration = RoviroCalibration::load(RoviroModelChoice::trained);
    ASSERT_TRUE(calibration);
    struct Row {
        double movedTo;
        float recall;
        const char* caption;  // the start of the caption
        const char* falseRate;
    };
    const std::vector<Row> rows{
        {0.90049, 0.9f, "90.0% catch \u2192 cutoff 0.9", "3.0 false/h"},
        {0.7, 0.7f, "70.0% catch \u2192 \u2248 cutoff ", "1.7 false/h"},
        {0.5, 0.5f, "50.0% catch \u2192 cutoff 0.99", "0.5 false/h"},
        {0.98951, 0.99f, "99.0% catch \u2192 cutoff 0.5", "40.0 false/h"},
    };
    for (const Row& row : rows) {
        control->slider()->slide(row.movedTo);
        EXPECT_EQ(recognizer().popTargetRecall, row.recall) << row.movedTo;
        EXPECT_EQ(recognizer().popProbabilityThreshold, calibration->point("pop", row.recall)->cutoff) << row.movedTo;
        EXPECT_EQ(text(control->pointLabel()).rfind(row.caption, 0), 0u) << text(control->pointLabel());
        EXPECT_EQ(text(control->falseRateLabel()), row.falseRate) << row.movedTo;
        EXPECT_EQ(control->falseRateLabel()->palette().color(QPalette::WindowText),
                  RoviroCatchRateControl::falseRateColor(calibration->point("pop", row.recall)->falsePerHour));
    }
}

TEST_F(CatchRateViews, ThePopSlidersStoreTheWholeRecognizerSettings) {
    struct Row {
        const char* what;
        const char* slider;
        double movedTo;
        bool typed;  // through the exact-value field instead of the thumb
        float cutoff;
        std::optional<float> recall;
        float power;
        double cooldown;
    };
    // Start: cutoff 0.9 with the catch rate 0.9 (no calibration: the slider is free), power 150,
    // cooldown 0.12 s.
    const std::vector<Row> rows{
        {"cooldown up to the next 5 ms", "roviroPopCooldown", 123, false, 0.9f, 0.9f, 150, 0.125},
        {"cooldown down to the next 5 ms", "roviroPopCooldown", 122, false, 0.9f, 0.9f, 150, 0.12},
        {"a typed cooldown", "roviroPopCooldown", 123, true, 0.9f, 0.9f, 150, 0.125},
        {"power in steps of 10", "roviroPopPower", 237, false, 0.9f, 0.9f, 240, 0.12},
        {"a typed power", "roviroPopPower", 237, true, 0.9f, 0.9f, 237, 0.12},
        {"two nines, and the catch rate goes", "roviroPopConfidence", 2.0, false, 0.99f, std::nullopt, 150, 0.12},
        {"one and a half nines", "roviroPopConfidence", 1.5, false, 0.968f, std::nullopt, 150, 0.12},
    };
    writeTrainedCalibration(false);
    for (const Row& row : rows) {
        start();
        RoviroRecognizerSettings settings = recognizer();
        settings.popProbabilityThreshold = 0.9f;
        settings.popTargetRecall = 0.9f;
        settings.popPowerThreshold = 150;
        settings.popCooldownSeconds = 0.12;
        controller->nativeRoviroSettings.set(settings);
        popControls();
        if (row.typed) {
            auto* field = named<CluckValueField>((std::string(row.slider) + "Value").c_str());
            field->setText(QString::number(row.movedTo));
            field->commit();
        } else {
            named<DoubleSlider>(row.slider)->slide(row.movedTo);
        }
        EXPECT_EQ(recognizer().popProbabilityThreshold, row.cutoff) << row.what;
        EXPECT_EQ(recognizer().popTargetRecall, row.recall) << row.what;
        EXPECT_EQ(recognizer().popPowerThreshold, row.power) << row.what;
        EXPECT_DOUBLE_EQ(recognizer().popCooldownSeconds, row.cooldown) << row.what;
    }
    EXPECT_EQ(text(named<QLabel>("roviroPopConfidenceValue")), "0.968");
}

TEST_F(CatchRateViews, ClosingThePageWhileTypingStoresWhatWasTyped) {
    start(RoviroModelChoice::expanded);
    auto* page = new RoviroPopControls(port);  // a window of its own
    page->show();
    page->activateWindow();
    CluckValueField* field = page->powerSlider()->field();
    field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    field->setText("300");
    delete page;
    EXPECT_EQ(recognizer().popPowerThreshold, 300);
}

TEST_F(CatchRateViews, AClosedPageHearsNoMoreOfTheController) {
    start();
    popControls();
    host.reset();
    controller->setCatchRate(0.9f, RoviroSound::pop);
    setPopCutoff(0.95f);
    SUCCEED() << "no view was reached after it was gone";
}

// The standard model at the default settings: its false rate, read alone, was taken for a rate of
// ordinary use. Under it the page says in plain words what it was counted on (the shipped
// calibration's 31 minutes of other sounds, by their kinds), its helps say the same and name no
// tool, and the figures stay as measured.
TEST_F(CatchRateViews, TheStandardModelsFalseRateSaysWhatItWasCountedOn) {
    start(RoviroModelChoice::standard);
    RoviroCatchRateControl* catchRate = popControls()->catchRateControl();
    ASSERT_TRUE(catchRate->caption()->isVisibleTo(host.get()));
    EXPECT_EQ(text(catchRate->pointLabel()), "fixed 0.93 \u2192 56.8% catch");
    EXPECT_EQ(text(catchRate->falseRateLabel()), "275.3 false/h");
    const std::string heardOn =
        "on 31 min of speech, typing, mouse clicks, knocks, drums, music, alert sounds, mouth noises and room noise alone";
    EXPECT_EQ(text(catchRate->heardOnLabel()), heardOn);
    EXPECT_TRUE(catchRate->heardOnLabel()->isVisibleTo(host.get()));
    const std::string countedOn =
        "Counted on 31 min of other held-out sounds, played through the recogniser one after another: speech, typing, "
        "mouse clicks, knocks, drums, music, alert sounds, mouth noises and room noise alone (35 kinds in all). The rate "
        "is per hour of that mix, not of a day's ordinary sound.";
    EXPECT_EQ(catchRate->heardOnLabel()->accessibleDescription().toStdString(), countedOn);
    EXPECT_EQ(catchRate->falseRateLabel()->accessibleDescription().toStdString(),
              RoviroCatchRateControl::falseRateHelp(275.33972f) + "\n" + countedOn);
    EXPECT_EQ(catchRate->pointLabel()->accessibleDescription().toStdString(),
              "Measured at this cutoff, measured for this model on 600 held-out recordings and 31 min of held-out "
              "other sounds.");
    for (QWidget* widget : catchRate->findChildren<QWidget*>()) {
        for (const QString& help : {widget->toolTip(), widget->accessibleDescription()}) {
            EXPECT_EQ(help.indexOf("burlix-"), -1) << help.toStdString();
            EXPECT_EQ(help.indexOf("calibrate"), -1) << help.toStdString();
        }
    }
}

TEST(CatchRateFalseTriggers, ColourAndHelpChangeAtTheirBounds) {
    const QColor green(52, 199, 89), yellow(255, 204, 0), orange(255, 149, 0), red(255, 59, 48);
    struct Row {
        float perHour;
        QColor colour;
        const char* perMinute;
    };
    const std::vector<Row> rows{
        {0.99f, green, "\u2248 0.017 false/min"}, {1, yellow, "\u2248 0.017 false/min"},
        {5.99f, yellow, "\u2248 0.100 false/min"}, {6, orange, "\u2248 0.10 false/min"},
        {29.9f, orange, "\u2248 0.50 false/min"},  {30, red, "\u2248 0.50 false/min"},
        {60, red, "\u2248 1.0 false/min"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RoviroCatchRateControl::falseRateColor(row.perHour), row.colour) << row.perHour;
        EXPECT_EQ(RoviroCatchRateControl::falseRateHelp(row.perHour),
                  std::string(row.perMinute) + " \u00B7 green under 1/h, yellow under 6/h, orange under 30/h, red above")
            << row.perHour;
    }
}

}  // namespace
}  // namespace catch_rate_controls_tests
}  // namespace burlix
