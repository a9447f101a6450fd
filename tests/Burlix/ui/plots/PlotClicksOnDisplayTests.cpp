// The pop's plot on a real X server (a private Xvfb), with the pointer resting over the newest
// pop's marker: the clicks the pop click emitter posts there through XTest, two of them quick
// enough to make a double click, leave the stored cutoffs as they were; the user's click there
// sets them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include <QApplication>
#include <QVBoxLayout>

#include "Burlix/popgate/PopClickEmitter.h"
#include "Burlix/ui/plots/CluckRecognitionPlot.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Platform/InputEvents.h"
#include "Platform/UserDefaults.h"
#include "support/Screenshot.h"
#include "support/XvfbDisplay.h"
#include "support/XvfbTools.h"
#include "tests/Burlix/controller/DetectionFixture.h"

namespace burlix {
namespace plot_clicks_on_display_tests {
namespace {

using test::workUntil;

// Counts the left releases and the double clicks a widget is sent.
class MouseCounts final : public QObject {
public:
    int releases = 0;
    int doubleClicks = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ++releases;
        if (event->type() == QEvent::MouseButtonDblClick) ++doubleClicks;
        return false;
    }
};

class PlotOnDisplay : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is needed (scripts/deps installs it)";
        if (!display.started()) GTEST_SKIP() << display.problem();
        qtHere = std::make_unique<test::QtOnDisplay>(display);
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        build();
    }
    void TearDown() override {
        host.reset();
        application.reset();
        qtHere.reset();
        PopDoubleClick::waitForLogWrites();
        DetectionFixture::TearDown();
    }

    test::XvfbDisplay display;
    std::unique_ptr<test::QtOnDisplay> qtHere;
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> host;
};

TEST_F(PlotOnDisplay, APopsClickOnThePopPlotKeepsTheCutoffsAndTheUsersClickSetsThem) {
    RoviroRecognizerSettings settings = *controller->nativeRoviroSettings;
    settings.popProbabilityThreshold = 0.93f;
    settings.popPowerThreshold = 150;
    controller->nativeRoviroSettings.set(settings);
    CluckHistory& pops = controller->roviroSoundHistory(RoviroSound::pop);
    pops.acceptedCount.set(1);
    pops.append(0.97f, 180, clock->uptime(), {}, 1, false);

    host = std::make_unique<QWidget>();
    host->setAutoFillBackground(true);
    auto* view = SoundRecognitionHistoryView::forPop(controller);
    (new QVBoxLayout(host.get()))->addWidget(view);
    host->setGeometry(0, 0, 560, 440);
    host->show();
    ASSERT_TRUE(test::waitUntilViewable(display, host->winId()));
    RecognitionChart* chart = view->plot()->chart();
    MouseCounts counts;
    chart->installEventFilter(&counts);
    const auto centre = chart->markerCentre(view->plot()->model().window().back());
    ASSERT_TRUE(centre);
    const QPoint at = chart->mapToGlobal(centre->toPoint());
    ASSERT_TRUE(test::xdotool(display, {"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())}));
    const RoviroRecognizerSettings before = *controller->nativeRoviroSettings;

    // Two pops in quick succession, as the emitter clicks for them.
    const auto input = InputEvents::openDisplay(display.name());
    ASSERT_TRUE(input->isTrusted());
    UserDefaults defaults;
    ASSERT_TRUE(PopClickEmitter::emitLeftClick(*input, defaults, Clock::system()));
    ASSERT_TRUE(PopClickEmitter::emitLeftClick(*input, defaults, Clock::system()));
    ASSERT_TRUE(workUntil([&] { return counts.releases >= 2; })) << counts.releases << " releases";
    EXPECT_EQ(counts.doubleClicks, 1) << "Qt made no double click of the two pops' clicks";
    EXPECT_EQ(*controller->nativeRoviroSettings, before) << "the pops' clicks moved the cutoffs";
    EXPECT_FALSE(test::saveWindowScreenshot(display.name(), host->winId()).empty());

    // The user's click on the same marker sets both cutoffs to it.
    ASSERT_TRUE(test::xdotool(display, {"click", "1"}));
    ASSERT_TRUE(workUntil([&] { return counts.releases >= 3; }));
    EXPECT_EQ(controller->nativeRoviroSettings->popProbabilityThreshold, 0.97f);
    EXPECT_EQ(controller->nativeRoviroSettings->popPowerThreshold, 180);
}

}  // namespace
}  // namespace plot_clicks_on_display_tests
}  // namespace burlix
