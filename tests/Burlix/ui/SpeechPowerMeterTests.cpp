// The speech power meter, offscreen on a headless controller: found by its object names after
// the speech sound's power row, its readout following the published values, its tooltip and
// gate marks following the controller's thresholds, and a picture of a busy meter.
#include "Burlix/ui/SpeechPowerMeter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/ui/SettingsRenderers.h"
#include "Burlix/ui/SettingsRows.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace speech_power_meter_tests {
namespace {

RoviroLiveFrame frame(float power, float speech) {
    RoviroLiveFrame f;
    f.power = power;
    f.probabilities.insert_or_assign(RoviroSound::speech, speech);
    return f;
}

class SpeechPowerMeterTest : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
    }
    void TearDown() override {
        section.reset();
        application.reset();
        DetectionFixture::TearDown();
    }

    // The meter after the speech sound's power row, as the sound page lists it.
    SpeechPowerMeter* meterOnThePage() {
        section = std::make_unique<SettingsSection>("Thresholds", controller, RoviroSound::speech,
                                                    SettingDescriptor::Section::thresholds);
        return section->findChild<SpeechPowerMeter*>("speechPowerMeter");
    }
    // Feeds a minute of windows: speech at 100…500 and room at 10…30, 0.1 s apart.
    void feedAMinute() {
        const float cutoff = controller->settingsFor(RoviroSound::speech).confidence;
        for (int index = 0; index < 600; ++index) {
            const bool speech = index % 2 == 0;
            const float power = speech ? 100.0f + float(index % 5) * 100 : 10.0f + float(index % 3) * 10;
            controller->speechPower.update(frame(power, speech ? 0.99f : 0.0f), 1000 + index * 0.1, cutoff);
        }
        QCoreApplication::processEvents();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<SettingsSection> section;
};

TEST_F(SpeechPowerMeterTest, TheSpeechPageShowsTheMeterAndItsReadoutFollowsTheState) {
    build();
    SpeechPowerMeter* meter = meterOnThePage();
    ASSERT_NE(meter, nullptr) << "the renderer table draws the panel after the power row";
    auto* readout = meter->findChild<QLabel*>("speechPowerReadout");
    ASSERT_NE(readout, nullptr);
    EXPECT_EQ(readout->text(), " ") << "nothing yet: one space keeps the line";

    controller->speechPower.update(frame(12.5f, 0), 1, 0.5f);
    QCoreApplication::processEvents();
    EXPECT_EQ(readout->text().toStdString(), "now 13");
    feedAMinute();
    const std::string text = readout->text().toStdString();
    EXPECT_TRUE(text.starts_with("now ")) << text;
    EXPECT_NE(text.find(" \u00b7 speech p10 100 \u00b7 median 300 \u00b7 room p90 30"), std::string::npos) << text;

    controller->speechPower.pause();
    QCoreApplication::processEvents();
    EXPECT_EQ(readout->text().toStdString(), "speech p10 100 \u00b7 median 300 \u00b7 room p90 30") << "bands stay";
    controller.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(readout->text().toStdString(), "speech p10 100 \u00b7 median 300 \u00b7 room p90 30") << "kept once gone";
}

// The line under the meter changes many times a second while someone speaks: at the Speech page's
// width it keeps one line's height however long it grows (wrapped, it moved every row below it down
// and up again), and what it cannot show it ends in "…" and gives whole in its tool tip.
TEST_F(SpeechPowerMeterTest, TheReadoutKeepsItsLineWhateverItsLength) {
    build();
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* row = new SpeechPowerMeterRow(controller, RoviroSound::speech);
    column->addWidget(row);
    auto* below = new QLabel("the next row");
    column->addWidget(below);
    column->addStretch(1);
    page.resize(420, 200);  // the Level row of the Speech page in the window at its opening size
    page.show();
    auto* readout = row->meter()->readout();

    struct Look {
        int height;
        int below;
    };
    const auto look = [&] {
        QCoreApplication::processEvents();
        (void)page.grab();  // the tip follows what was painted
        return Look{readout->height(), below->y()};
    };
    controller->speechPower.update(frame(95, 0), 1, 0.5f);
    const Look brief = look();
    EXPECT_EQ(readout->text().toStdString(), "now 95");
    EXPECT_TRUE(readout->toolTip().isEmpty()) << "whole on its line, no tip";

    // Loud speech over a loud room: five figures each.
    const float cutoff = controller->settingsFor(RoviroSound::speech).confidence;
    for (int index = 0; index < 600; ++index) {
        const bool speech = index % 2 == 0;
        controller->speechPower.update(frame(speech ? 61'000.0f + float(index % 7) * 5'000 : 12'000.0f, speech ? 0.99f : 0.0f),
                                       2 + index * 0.1, cutoff);
    }
    const Look loud = look();
    ASSERT_GE(readout->text().size(), 60) << readout->text().toStdString();
    EXPECT_GT(readout->fontMetrics().horizontalAdvance(readout->text()), readout->width()) << "the line is too long to show";
    EXPECT_EQ(loud.height, brief.height);
    EXPECT_EQ(loud.below, brief.below) << "the rows below stay where they were";
    EXPECT_EQ(readout->toolTip(), readout->text()) << "the whole line in the tip";
    test::saveScreenshot(page, {420, 120});
}

TEST_F(SpeechPowerMeterTest, TheRowMarksTheSoundsThresholdsAndTheGate) {
    build();
    RoviroSoundSettings speech = controller->settingsFor(RoviroSound::speech);
    speech.power = 60;
    speech.continuationPower = 90;  // never drawn above the Power minimum
    setSettings(RoviroSound::speech, speech);
    controller->roviroGateEnabled.set(false);
    SpeechPowerMeterRow row(controller, RoviroSound::speech);
    SpeechPowerMeterLayout::Thresholds thresholds = row.meter()->thresholds();
    EXPECT_EQ(thresholds.powerMinimum, 60);
    EXPECT_EQ(thresholds.continuationPower, 60);
    EXPECT_EQ(thresholds.gatePower, std::nullopt) << "gate off";
    EXPECT_EQ(row.meter()->toolTip().toStdString().find("Purple"), std::string::npos);

    controller->roviroGateEnabled.set(true);
    QCoreApplication::processEvents();
    thresholds = row.meter()->thresholds();
    ASSERT_TRUE(thresholds.gatePower);
    EXPECT_EQ(*thresholds.gatePower, controller->effectiveRoviroGateSettings().power);
    EXPECT_NE(row.meter()->toolTip().toStdString().find("Quennivar gate"), std::string::npos);
}

TEST_F(SpeechPowerMeterTest, ABusyMeterPaintsItsBandsAndLines) {
    build();
    SpeechPowerMeter meter(controller, controller->speechPower, {50, 25, 200.0f}, 0);
    feedAMinute();
    controller->speechPower.update(frame(400, 0.99f), 1061, 0.5f);
    QCoreApplication::processEvents();
    EXPECT_TRUE(meter.reading().isSpeech);
    test::saveScreenshot(meter, {360, 48});
    SpeechPowerMeterRow row(controller, RoviroSound::speech);
    test::saveScreenshot(row, {620, 52}, "_row");
}

}  // namespace
}  // namespace speech_power_meter_tests
}  // namespace burlix
