// The plots on a headless controller, offscreen: a click on the pop's plot stores both minimums
// and keeps or drops the catch rate, while the program's own click (a pop's) changes nothing
// there, hover explains a sample, the history view's heading, clear
// button, gap caption and status line, and the last-pop plot following the controller.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "Burlix/ui/plots/CluckRecognitionPlot.h"
#include "Burlix/ui/plots/LastPopPlot.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Platform/InputActivity.h"
#include "tests/Burlix/controller/DetectionFixture.h"

namespace burlix {
namespace plot_widgets_tests {
namespace {

using Reasons = CluckRejectionReasons;

class PlotWidgets : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        build();
        host = std::make_unique<QWidget>();
        new QVBoxLayout(host.get());
        host->resize(560, 480);
    }
    void TearDown() override {
        host.reset();
        application.reset();
        DetectionFixture::TearDown();
    }

    template <typename View>
    View* place(View* view) {
        host->layout()->addWidget(view);
        host->show();
        QCoreApplication::processEvents();
        return view;
    }
    CluckHistory& history(const RoviroSound& sound) { return controller->roviroSoundHistory(sound); }
    void setPopSettings(float cutoff, float power, std::optional<float> recall) {
        RoviroRecognizerSettings settings = *controller->nativeRoviroSettings;
        settings.popProbabilityThreshold = cutoff;
        settings.popPowerThreshold = power;
        settings.popTargetRecall = recall;
        controller->nativeRoviroSettings.set(settings);
    }
    static void send(QWidget* target, QEvent::Type type, QPointF at) {
        QMouseEvent event(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    static std::string text(const QLabel* label) { return label->text().toStdString(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> host;
};

TEST_F(PlotWidgets, AClickOnThePopPlotSetsBothMinimumsAndKeepsTheCatchRateOnlyForTheSameCutoff) {
    struct Row {
        const char* what;
        float confidence, power;  // the clicked sample's
        std::optional<float> recall;
    };
    const Row rows[] = {
        {"the same cutoff, a new power", 0.93f, 120, 0.9f},
        {"a new cutoff", 0.97f, 180, std::nullopt},
    };
    for (const Row& row : rows) {
        setPopSettings(0.93f, 150, 0.9f);
        history(RoviroSound::pop).clear();
        history(RoviroSound::pop).append(row.confidence, row.power, clock->uptime(), {}, 1, false);
        auto* view = place(SoundRecognitionHistoryView::forPop(controller));
        RecognitionChart* chart = view->plot()->chart();
        ASSERT_EQ(chart->objectName(), "roviroSoundRecognitionPlot");
        const auto centre = chart->markerCentre(view->plot()->model().window().back());
        ASSERT_TRUE(centre) << row.what;
        send(chart, QEvent::MouseButtonPress, *centre);
        QCoreApplication::processEvents();

        const RoviroRecognizerSettings& stored = *controller->nativeRoviroSettings;
        EXPECT_EQ(stored.popProbabilityThreshold, row.confidence) << row.what;
        EXPECT_EQ(stored.popPowerThreshold, row.power) << row.what;
        EXPECT_EQ(stored.popTargetRecall, row.recall) << row.what;
        // The new minimums come back into the plot as its lines.
        EXPECT_NEAR(*view->plot()->model().confidenceRule(), double(row.confidence) * 100, 1e-4) << row.what;
        delete view;
    }
}

// Every marker the pop's plot draws has its entry in the legend: pops held while speech is heard
// are drawn grey-square as the cluck's are, and both legends name that marker alike.
TEST_F(PlotWidgets, ThePopsLegendNamesEveryMarkerItsPlotDraws) {
    CluckHistory& pops = history(RoviroSound::pop);
    const Reasons held[] = {Reasons::confidence, Reasons::power, Reasons::cooldown, Reasons::otherSound, Reasons::speech,
                            Reasons{Reasons::confidence, Reasons::speech}};
    for (const Reasons& reasons : held) pops.append(0.9f, 200, clock->uptime(), reasons, std::nullopt, false);
    pops.append(0.99f, 300, clock->uptime(), {}, 1, false);
    auto* popView = place(SoundRecognitionHistoryView::forPop(controller));
    const auto entryOf = [](SoundRecognitionHistoryView* view, SoundPlotSymbol symbol) {
        return view->plot()->legend()->findChild<QWidget*>(QString::fromStdString("soundPlotLegend_" +
                                                                                  std::string(PlotSymbol::rawValue(symbol))));
    };
    for (const CluckRecognition& sample : popView->plot()->model().window()) {
        const SoundPlotSymbol symbol = PlotSymbol::fromReasons(sample.rejectionReasons);
        SCOPED_TRACE(std::string(PlotSymbol::rawValue(symbol)));
        QWidget* entry = entryOf(popView, symbol);
        ASSERT_NE(entry, nullptr) << "the legend lacks a marker the plot draws";
        EXPECT_TRUE(entry->isVisibleTo(host.get()));
    }
    history(RoviroSound::cluck);  // entered on first need
    auto* cluckView = place(new SoundRecognitionHistoryView(controller->roviroSoundHistories.at(RoviroSound::cluck),
                                                            RoviroSound::cluck, false, {}));
    QWidget* cluckSpeech = entryOf(cluckView, SoundPlotSymbol::speech);
    QWidget* popSpeech = entryOf(popView, SoundPlotSymbol::speech);
    ASSERT_TRUE(cluckSpeech != nullptr && popSpeech != nullptr);
    EXPECT_EQ(popSpeech->accessibleName(), cluckSpeech->accessibleName());
    EXPECT_EQ(popSpeech->findChild<QLabel*>()->text(), "Speech");
}

TEST_F(PlotWidgets, AClickOutsideThePlotAreaChangesNothing) {
    setPopSettings(0.93f, 150, 0.9f);
    auto* view = place(SoundRecognitionHistoryView::forPop(controller));
    RecognitionChart* chart = view->plot()->chart();
    const RoviroRecognizerSettings before = *controller->nativeRoviroSettings;
    send(chart, QEvent::MouseButtonPress, QPointF(1, 1));
    EXPECT_EQ(*controller->nativeRoviroSettings, before);
    // An empty place inside the plot area sends the place's values.
    const QRectF area = chart->plotArea();
    send(chart, QEvent::MouseButtonPress, QPointF(area.right() - 1, area.bottom() - 1));
    EXPECT_EQ(controller->nativeRoviroSettings->popProbabilityThreshold, 1.0f);
    EXPECT_EQ(controller->nativeRoviroSettings->popTargetRecall, std::nullopt);
}

// A pop clicks at the pointer whatever page is open: resting over the pop's plot, each pop the
// user makes to try the sound would set the minimums to itself. The program's own press (noted
// where it lands by the layer that posts it) leaves the minimums alone, also as the second press
// of a double click (which Qt delivers to a widget as the double-click event alone); the user's
// press sets them, even just after a pop's click landed elsewhere.
TEST_F(PlotWidgets, TheProgramsOwnClickLeavesThePopsMinimumsAndTheUsersSetsThem) {
    enum class Noted { none, here, elsewhere };
    struct Row {
        const char* what;
        Noted noted;
        QEvent::Type press;
        bool sets;
    };
    const Row rows[] = {
        {"the program's own press", Noted::here, QEvent::MouseButtonPress, false},
        {"the program's own second press of a double click", Noted::here, QEvent::MouseButtonDblClick, false},
        {"the user's press", Noted::none, QEvent::MouseButtonPress, true},
        {"the user's second press of a double click", Noted::none, QEvent::MouseButtonDblClick, true},
        {"the user's press after a pop's click elsewhere", Noted::elsewhere, QEvent::MouseButtonPress, true},
    };
    for (const Row& row : rows) {
        setPopSettings(0.93f, 150, 0.9f);
        history(RoviroSound::pop).clear();
        history(RoviroSound::pop).append(0.97f, 180, clock->uptime(), {}, 1, false);
        auto* view = place(SoundRecognitionHistoryView::forPop(controller));
        RecognitionChart* chart = view->plot()->chart();
        const auto centre = chart->markerCentre(view->plot()->model().window().back());
        ASSERT_TRUE(centre) << row.what;
        const QPointF global = chart->mapToGlobal(*centre) * chart->devicePixelRatioF();
        if (row.noted == Noted::here) noteOwnButtonPress(1, {global.x(), global.y()});
        if (row.noted == Noted::elsewhere) noteOwnButtonPress(1, {global.x() + 40, global.y()});
        const RoviroRecognizerSettings before = *controller->nativeRoviroSettings;

        send(chart, row.press, *centre);
        QCoreApplication::processEvents();

        const RoviroRecognizerSettings& stored = *controller->nativeRoviroSettings;
        if (row.sets) {
            EXPECT_EQ(stored.popProbabilityThreshold, 0.97f) << row.what;
            EXPECT_EQ(stored.popPowerThreshold, 180) << row.what;
        } else {
            EXPECT_EQ(stored, before) << row.what;
            EXPECT_NEAR(*view->plot()->model().confidenceRule(), 93, 1e-4) << row.what;
        }
        delete view;
    }
}

TEST_F(PlotWidgets, HoverExplainsASampleAndLeavingReturnsToTheNewest) {
    CluckHistory& clucks = history(RoviroSound::cluck);
    clucks.append(0.8f, 40, 1, Reasons::power, std::nullopt, false);
    clucks.append(0.99f, 300, 2, {}, 1, false);
    const auto shared = controller->roviroSoundHistories.at(RoviroSound::cluck);
    auto* view = place(new SoundRecognitionHistoryView(shared, RoviroSound::cluck, false, {}));
    view->setThresholds(0.9f, 100, true);
    CluckRecognitionPlot* plot = view->plot();
    EXPECT_EQ(plot->detailLabel()->objectName(), "latestCluckValues");
    EXPECT_EQ(text(plot->detailLabel()), "Accepted " + RoviroSound::cluck.plotName() + " 1: 99% confidence \u00b7 300 power");
    EXPECT_EQ(text(plot->reasonLabel()), " ");

    const auto rejected = plot->chart()->markerCentre(plot->model().window().front());
    ASSERT_TRUE(rejected);
    send(plot->chart(), QEvent::MouseMove, *rejected + QPointF(3, 3));
    EXPECT_EQ(text(plot->detailLabel()), "Rejected candidate 1: 80% confidence \u00b7 40 power");
    EXPECT_EQ(text(plot->reasonLabel()), "Rejected: " + Reasons(Reasons::power).summary(RoviroSound::cluck));
    EXPECT_EQ(plot->reasonLabel()->toolTip().toStdString(), Reasons(Reasons::power).explanation(RoviroSound::cluck));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(plot->chart(), &leave);
    EXPECT_EQ(text(plot->detailLabel()), "Accepted " + RoviroSound::cluck.plotName() + " 1: 99% confidence \u00b7 300 power");

    // Clearing while hovered: the highlight goes and the empty message shows.
    send(plot->chart(), QEvent::MouseMove, *rejected);
    clucks.clear();
    QCoreApplication::processEvents();
    EXPECT_FALSE(plot->model().hoveredID());
    EXPECT_EQ(text(plot->detailLabel()), " ");
    EXPECT_EQ(plot->model().emptyMessage(), "No " + RoviroSound::cluck.plotName() + " candidates yet");
}

TEST_F(PlotWidgets, TheHistoryViewsHeadingClearButtonCaptionAndStatus) {
    struct Row {
        RoviroSound sound;
        bool showsStatus, enabled;
        int gaps;
        std::string count, countName, clearName;
        bool gapShown, statusShown;
    };
    const Row rows[] = {
        {RoviroSound::cluck, true, true, 0, "Accepted total 0", "cluckCount", "clearCluckHistory", false, true},
        {RoviroSound::hum, false, true, 1, "Starts total 0", "roviroSoundCount", "clearRoviroSoundHistory", true, false},
        {RoviroSound::pop, true, false, 3, "Accepted total 0", "roviroSoundCount", "clearRoviroSoundHistory", false, false},
    };
    for (const Row& row : rows) {
        CluckHistory& sounds = history(row.sound);
        for (int gap = 0; gap < row.gaps; ++gap) sounds.audioGapCount.set(*sounds.audioGapCount + 1);
        auto* view = place(new SoundRecognitionHistoryView(controller->roviroSoundHistories.at(row.sound), row.sound,
                                                           row.showsStatus, {}));
        view->setThresholds(0.9f, 100, row.enabled);
        EXPECT_EQ(text(view->countLabel()), row.count) << row.sound.rawValue();
        EXPECT_EQ(view->countLabel()->objectName().toStdString(), row.countName);
        EXPECT_EQ(view->clearButton()->objectName().toStdString(), row.clearName);
        EXPECT_FALSE(view->clearButton()->isEnabled());
        EXPECT_EQ(view->gapLabel()->isVisibleTo(host.get()), row.gapShown) << row.sound.rawValue();
        if (row.gapShown) {
            EXPECT_EQ(text(view->gapLabel()),
                      "Audio gaps: 1. Missing audio clears the cue; a held sound must end before its action can fire again.");
        }
        EXPECT_EQ(view->statusLabel()->isVisibleTo(host.get()), row.statusShown) << row.sound.rawValue();
        if (row.statusShown) {
            EXPECT_EQ(text(view->statusLabel()), "No " + row.sound.plotPlural() + " detected yet");
        }
        delete view;
    }
}

TEST_F(PlotWidgets, ThePopsClearButtonEmptiesThePlotAndKeepsTheCount) {
    CluckHistory& pops = history(RoviroSound::pop);
    pops.acceptedCount.set(12345);
    pops.append(0.97f, 200, clock->uptime(), {}, 12345, false);
    auto* view = place(SoundRecognitionHistoryView::forPop(controller));
    EXPECT_EQ(text(view->countLabel()), "Accepted total 12345");
    ASSERT_TRUE(view->clearButton()->isEnabled());
    clock->advance(2);
    view->clearButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pops.recognitions->empty());
    EXPECT_EQ(controller->roviroSoundPlotsClearedAt.at(RoviroSound::pop), clock->uptime());
    EXPECT_FALSE(view->clearButton()->isEnabled());
    EXPECT_EQ(text(view->countLabel()), "Accepted total 12345");
}

TEST_F(PlotWidgets, TheLastPopPlotFollowsTheControllersRecentPops) {
    auto* plot = place(LastPopPlot::forController(controller));
    EXPECT_EQ(text(plot->powerLabel()), "Power \u2014");
    EXPECT_EQ(text(plot->matchLabel()), "Match \u2014");
    EXPECT_EQ(plot->canvas()->objectName(), "korvathPopPlot");
    EXPECT_EQ(plot->canvas()->accessibleDescription(), "No Korvath pops yet");
    controller->recentSignals.set({{-20, 7}, {-17.3f, 5.12f}});
    QCoreApplication::processEvents();
    EXPECT_EQ(text(plot->powerLabel()), "Power -17.3 dBFS");
    EXPECT_EQ(text(plot->matchLabel()), "Match 5.12");
    EXPECT_EQ(plot->canvas()->accessibleDescription(), "2 recent pops. Power -17.3 dBFS, Match 5.12");
}

}  // namespace
}  // namespace plot_widgets_tests
}  // namespace burlix
