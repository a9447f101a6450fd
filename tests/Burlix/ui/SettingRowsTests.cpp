// The generic settings rows on a headless controller, offscreen: shown units and what a control
// stores, the catch-rate lock, pickers and stored values outside the choices, preference rows,
// the custom catch-rate view, and rows rebuilt when the sound's capabilities change.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

#include "Burlix/settings/SettingsRegistry.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/RoviroCatchRateControl.h"
#include "Burlix/ui/SettingRow.h"
#include "Burlix/ui/SettingsRenderers.h"
#include "Burlix/ui/SettingsRows.h"
#include "TrainedCalibration.h"
#include "tests/Burlix/controller/DetectionFixture.h"

namespace burlix {
namespace setting_rows_tests {
namespace {

using Section = SettingDescriptor::Section;

class SettingRowsTest : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        writeTrainedCalibration();
    }
    void TearDown() override {
        section.reset();
        application.reset();
        DetectionFixture::TearDown();
    }

    SettingsRows* rowsOf(const RoviroSound& sound, Section listed) {
        section = std::make_unique<SettingsSection>("Thresholds", controller, sound, listed);
        return section->rows();
    }
    SettingRow* rowNamed(SettingsRows* rows, const std::string& id) {
        for (SettingRow* row : rows->rows()) {
            if (row->context().descriptor->id() == id) return row;
        }
        return nullptr;
    }
    void store(const RoviroSound& sound, const std::function<void(RoviroSoundSettings&)>& edit) {
        RoviroSoundSettings settings = controller->settingsFor(sound);
        edit(settings);
        setSettings(sound, settings);
        QCoreApplication::processEvents();  // the rows refresh on the next turn
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<SettingsSection> section;
};

TEST_F(SettingRowsTest, SlidersShowScaledValuesAndStoreWhatTheControlsSay) {
    build();
    store(RoviroSound::cluck, [](RoviroSoundSettings& s) {
        s.confidence = 0.85f;
        s.blockDurationSeconds = 0.045f;
    });
    SettingsRows* thresholds = rowsOf(RoviroSound::cluck, Section::thresholds);
    BurlixSlider* confidence = rowNamed(thresholds, "confidence")->slider();
    ASSERT_NE(confidence, nullptr);
    EXPECT_EQ(confidence->field()->text(), "85");
    EXPECT_EQ(confidence->slider()->objectName(), "roviroSoundConfidence");
    EXPECT_EQ(confidence->field()->objectName(), "roviroSoundConfidenceValue");
    confidence->slider()->slide(90);
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.9f);

    BurlixSlider* duration = rowNamed(rowsOf(RoviroSound::cluck, Section::blocking), "blockDurationSeconds")->slider();
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->field()->text(), "45");
    duration->field()->setText("60");
    duration->field()->commit();
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).blockDurationSeconds, 0.06f);
    duration->field()->setText("sixty");
    duration->field()->commit();
    EXPECT_EQ(duration->field()->text(), "60") << "bad text reverts";
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).blockDurationSeconds, 0.06f);
}

TEST_F(SettingRowsTest, ACutoffThatFollowsTheCatchRateIsLockedAndSaysSo) {
    build(RoviroModelChoice::trained);
    controller->setCatchRate(0.9f, RoviroSound::cluck);
    SettingsRows* thresholds = rowsOf(RoviroSound::cluck, Section::thresholds);
    SettingRow* confidence = rowNamed(thresholds, "confidence");
    EXPECT_FALSE(confidence->slider()->isEnabled());
    EXPECT_EQ(confidence->slider()->help().rfind(std::string(SettingContext::catchRateHelp), 0), 0u);
    SettingRow* catchRate = rowNamed(thresholds, "targetRecall");
    ASSERT_NE(catchRate, nullptr);
    ASSERT_NE(catchRate->customView(), nullptr) << "drawn by the catch-rate renderer";
    EXPECT_TRUE(static_cast<RoviroCatchRateControl*>(catchRate->customView())->isShown());

    controller->setCatchRate(std::nullopt, RoviroSound::cluck);
    QCoreApplication::processEvents();
    EXPECT_TRUE(confidence->slider()->isEnabled());
    EXPECT_EQ(confidence->slider()->help().find("catch rate"), std::string::npos);
}

TEST_F(SettingRowsTest, PickersSelectTheStoredChoiceAndLeaveOthersAlone) {
    build();
    SettingsRows* blocking = rowsOf(RoviroSound::cluck, Section::blocking);
    QComboBox* gate = rowNamed(blocking, "speechGate")->picker();
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->objectName(), "roviroSoundSpeechGate");
    EXPECT_EQ(gate->currentText(), "Default") << "no value stored: the choice without a value";

    store(RoviroSound::cluck, [](RoviroSoundSettings& s) { s.speechGate = "sometimes"; });
    EXPECT_EQ(gate->currentIndex(), -1) << "a stored value among no choices selects nothing";
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).speechGate, "sometimes") << "and is not written back";

    gate->activated(1);  // "Off"
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).speechGate, "off");
    gate->activated(0);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).speechGate, std::nullopt) << "Default writes no value";
}

TEST_F(SettingRowsTest, APreferenceToggleWithoutPreferencesShowsOffAndChangesNoSoundSetting) {
    build();
    const RoviroSoundSettings before = controller->settingsFor(RoviroSound::speech);
    SettingsRows* gate = rowsOf(RoviroSound::speech, Section::quennivarGate);
    SettingRow* follows = rowNamed(gate, "roviroGateFollowsSpeechLabel");
    ASSERT_NE(follows, nullptr);
    QCheckBox* box = follows->checkBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->objectName(), "blockerGateFollowsSpeechLabel");
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_FALSE(box->isChecked()) << "refreshed from the preference, which has no entry";
    EXPECT_EQ(controller->settingsFor(RoviroSound::speech), before);
}

TEST_F(SettingRowsTest, RendererNamesMatchExactlyAndOnlyTheSpeechPowerRowGetsItsPanel) {
    build();
    const SettingContext context{SettingsRegistry::byID().at("targetRecall"), controller, RoviroSound::cluck,
                                 staticCapabilities(RoviroSound::cluck), nullptr};
    for (const char* unknown : {"CatchRate", "catchrate", "cards", "enabled", ""}) {
        EXPECT_EQ(SettingsRenderers::make(unknown, context), nullptr) << unknown;
    }
    std::unique_ptr<QWidget> view(SettingsRenderers::make("catchRate", context));
    EXPECT_NE(view, nullptr);
    // The cards row has no renderer: its row is empty.
    SettingRow* cards = rowNamed(rowsOf(RoviroSound::cluck, Section::cards), "cards");
    ASSERT_NE(cards, nullptr);
    EXPECT_EQ(cards->customView(), nullptr);
    EXPECT_EQ(cards->row(), nullptr);
}

TEST_F(SettingRowsTest, RowsAreBuiltOnceAndAgainOnlyWhenTheListChanges) {
    build();
    SettingsRows* thresholds = rowsOf(RoviroSound::cluck, Section::thresholds);
    EXPECT_EQ(thresholds->builds(), 1);
    for (int i = 0; i < 20; ++i) store(RoviroSound::cluck, [i](RoviroSoundSettings& s) { s.power = float(10 + i); });
    EXPECT_EQ(thresholds->builds(), 1) << "values change, rows stay";
    EXPECT_EQ(rowNamed(thresholds, "power")->slider()->field()->text(), "29");
}

// A note longer than the form is wide wraps within the right column and is given the height of
// all its lines; the control above it keeps its own width.
TEST_F(SettingRowsTest, APreferenceNoteWrapsWithinItsColumnAndShowsEveryLine) {
    QWidget form;
    QGridLayout* grid = PrefRow::makeGrid(&form);
    auto* control = new QCheckBox("Show catch-up cards");
    auto* note = new PrefNote("Used while no other microphone is chosen, and again whenever the chosen one goes away.");
    PrefRow::add(*grid, "Microphone:", {control, note});
    form.resize(320, 400);
    form.show();
    QCoreApplication::processEvents();
    EXPECT_GT(note->heightForWidth(note->width()), note->fontMetrics().height() * 3 / 2) << "the note wraps";
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    EXPECT_LE(note->geometry().right(), form.width());
    EXPECT_EQ(control->width(), control->sizeHint().width());
}

}  // namespace
}  // namespace setting_rows_tests
}  // namespace burlix
