// Pictures of the plots with a scripted history, for people to look at (never asserted beyond
// being written): the pop's history with every outcome and its minimums, a held sound's plot,
// an empty plot, and the last-pop plot with a trail. They land in build/<config>/screenshots.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QVBoxLayout>

#include "Burlix/ui/plots/LastPopPlot.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace plot_screenshot_tests {
namespace {

using Reasons = CluckRejectionReasons;

class PlotPictures : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        build();
    }
    void TearDown() override {
        application.reset();
        DetectionFixture::TearDown();
    }
    // A page-like frame around a view, so the picture shows it as a page would.
    static std::unique_ptr<QWidget> framed(QWidget* view) {
        auto page = std::make_unique<QWidget>();
        page->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(page.get());
        column->setContentsMargins(16, 16, 16, 16);
        column->addWidget(view);
        return page;
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(PlotPictures, PopHistoryWithEveryOutcome) {
    CluckHistory& pops = controller->roviroSoundHistory(RoviroSound::pop);
    const Reasons reasons[] = {Reasons::confidence, Reasons::power,  Reasons::stability,
                               Reasons::cooldown,   Reasons::speech, Reasons::otherSound,
                               Reasons{Reasons::power, Reasons::cooldown}};
    double at = 1;
    for (int index = 0; index < 36; ++index) {
        const float wobble = float((index * 37) % 11) / 11.0f;
        if (index % 3 == 0) {
            pops.acceptedCount.set(*pops.acceptedCount + 1);
            pops.append(0.955f + 0.04f * wobble, 160 + 140 * wobble, at += 0.5, {}, *pops.acceptedCount, false);
        } else {
            pops.append(0.945f + 0.05f * wobble, 60 + 180 * float((index * 17) % 13) / 13.0f, at += 0.5,
                        reasons[index % 6], std::nullopt, false);
        }
    }
    RoviroRecognizerSettings settings = *controller->nativeRoviroSettings;
    settings.popProbabilityThreshold = 0.96f;
    settings.popPowerThreshold = 150;
    controller->nativeRoviroSettings.set(settings);
    controller->isRoviroEnabled.set(true);
    auto page = framed(SoundRecognitionHistoryView::forPop(controller));
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 470}).empty());
}

TEST_F(PlotPictures, HeldSoundWithOngoingSamplesAndAGap) {
    CluckHistory& hums = controller->roviroSoundHistory(RoviroSound::hum);
    double at = 1;
    for (int index = 0; index < 24; ++index) {
        const float step = float(index % 8) / 8.0f;
        if (index % 8 == 0) {
            hums.acceptedCount.set(*hums.acceptedCount + 1);
            hums.append(0.97f, 90, at += 0.1, {}, *hums.acceptedCount, false);
        } else {
            hums.append(0.7f + 0.28f * step, 40 + 60 * step, at += 0.1, {}, std::nullopt, true);
        }
    }
    hums.append(0.62f, 30, at += 0.1, Reasons::confidence, std::nullopt, false);
    hums.audioGapCount.set(1);
    auto* view = new SoundRecognitionHistoryView(controller->roviroSoundHistories.at(RoviroSound::hum), RoviroSound::hum,
                                                 true, {});
    view->setThresholds(0.8f, 50, true);
    auto page = framed(view);
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 500}).empty());
}

TEST_F(PlotPictures, EmptyCluckPlotWhileOff) {
    controller->roviroSoundHistory(RoviroSound::cluck);
    auto* view = new SoundRecognitionHistoryView(controller->roviroSoundHistories.at(RoviroSound::cluck),
                                                 RoviroSound::cluck, true, {});
    view->setThresholds(0.75f, 200, false);
    auto page = framed(view);
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 440}).empty());
}

TEST_F(PlotPictures, LastKorvathPops) {
    auto* plot = LastPopPlot::forController(controller);
    std::vector<PopVisualizationSignal> pops;
    for (int index = 0; index < 12; ++index) {
        pops.push_back({-26.0f + float((index * 7) % 12), 7.8f - 0.3f * float(index)});
    }
    plot->setSignals(pops);
    auto page = framed(plot);
    EXPECT_FALSE(test::saveScreenshot(*page, {420, 240}).empty());
    plot->setSignals({});
    EXPECT_FALSE(test::saveScreenshot(*page, {420, 240}, "_empty").empty());
}

}  // namespace
}  // namespace plot_screenshot_tests
}  // namespace burlix
