// The Live sounds page offscreen on a headless controller: its redraw clock runs only while the
// page is seen and a frame exists, its lanes carry their names, dots and readouts, every lane
// keeps its least height where the window is short and the lanes scroll in their area, the lanes
// take the height of a tall one up to their limit, a controller that goes away leaves an empty
// page, and a picture of fourteen scripted lanes for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

#include "Burlix/ui/live/RoviroLiveStrip.h"
#include "Burlix/ui/live/RoviroLiveView.h"
#include "Burlix/ui/live/RoviroPowerMeter.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace roviro_live_view_tests {
namespace {

using Outcome = RoviroLiveDetection::Outcome;

class LivePage : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        build();
    }
    void TearDown() override {
        page.reset();
        counting->runUntilIdle();
        application.reset();
        DetectionFixture::TearDown();
    }

    RoviroLiveView& open(std::vector<RoviroSound> sounds) {
        RoviroLiveView::Options options;
        options.now = [this] { return now; };
        options.toggles.defaults = &standard;
        options.toggles.counting = counting;
        page = std::make_unique<RoviroLiveView>(controller, options);
        page->setSounds(std::move(sounds));
        return *page;
    }
    // Lets queued publications reach the page.
    void deliver() { QCoreApplication::sendPostedEvents(); }

    RoviroLiveState& live() { return controller->liveSounds; }
    template <typename Widget = QWidget>
    Widget* named(const QString& objectName) const {
        return page->findChild<Widget*>(objectName);
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> counting = std::make_shared<ManualExecutor>();
    std::unique_ptr<RoviroLiveView> page;
    double now = 100;
};

RoviroLiveFrame frameOf(float power, RoviroSoundMap<float> probabilities, RoviroSoundSet matching = {},
                        std::optional<std::string> winner = std::nullopt) {
    RoviroLiveFrame frame;
    frame.power = power;
    frame.probabilities = std::move(probabilities);
    frame.matching = std::move(matching);
    frame.winner = std::move(winner);
    return frame;
}

TEST_F(LivePage, TheRedrawClockRunsOnlyWhileSeenWithAFrame) {
    RoviroLiveView& view = open({RoviroSound::pop});
    EXPECT_FALSE(view.isTicking());
    view.setShown(true);
    EXPECT_FALSE(view.isTicking()) << "no frame yet: it stands still";
    EXPECT_TRUE(view.quickToggles()->isShown());

    live().update(frameOf(100, {{RoviroSound::pop, 0.9f}}), 99.9);
    deliver();
    EXPECT_TRUE(view.isTicking());
    EXPECT_EQ(view.model().headline, "\u2014") << "loud, but the frame names no winner";

    view.setShown(false);
    EXPECT_FALSE(view.isTicking());
    EXPECT_FALSE(view.quickToggles()->isShown());

    view.setShown(true);
    EXPECT_TRUE(view.isTicking());
    live().clear();
    deliver();
    EXPECT_FALSE(view.isTicking());
}

TEST_F(LivePage, LanesCarryTheirNamesDotsAndReadouts) {
    RoviroLiveView& view = open({RoviroSound::pop, RoviroSound::cluck, RoviroSound::speech, RoviroSound::background});
    view.setShown(true);
    EXPECT_EQ(named<QLabel>("liveModelWinner")->text(), "Waiting for audio\u2026");
    EXPECT_FALSE(view.powerMeter()->isVisibleTo(page.get()));

    live().update(frameOf(500, {{RoviroSound::pop, 0.62f}, {RoviroSound::cluck, 0.02f}}, {RoviroSound::pop}, "pop"),
                  99.95);
    deliver();
    EXPECT_EQ(named<QLabel>("liveModelWinner")->text(), "Pop \u00B7 62%");
    EXPECT_EQ(named<QLabel>("liveSubtitle")->text(), "Hearing");
    EXPECT_TRUE(view.powerMeter()->isVisibleTo(page.get()));
    EXPECT_EQ(view.powerMeter()->property("accessibleValue").toString(), "500");
    EXPECT_EQ(view.powerMeter()->toolTip(), "Input power 500");

    QWidget* pop = named("liveSoundActive_pop");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(pop->accessibleName(), "Pop active");
    EXPECT_EQ(pop->property("accessibleValue").toString(), "true");
    EXPECT_EQ(named("liveSoundActive_cluck")->property("accessibleValue").toString(), "false");
    EXPECT_EQ(named("liveSoundActive_speech_model")->accessibleName(), "Speech \u00B7 model active");
    EXPECT_EQ(named("liveSoundActive_speech")->property("accessibleValue").toString(), "unavailable");
    // Dim, and says why: the detector is Quennivar's, and Quennivar reports nothing here.
    EXPECT_TRUE(named("liveSoundActive_speech")->toolTip().contains("Dim: no report from Quennivar"))
        << named("liveSoundActive_speech")->toolTip().toStdString();
    EXPECT_NE(named("liveSoundActive_background"), nullptr);
    EXPECT_EQ(named<QLabel>("liveSoundReadout_pop")->text(), "62%");
    EXPECT_EQ(named<QLabel>("liveSoundReadout_cluck")->text(), "\u2014");
    EXPECT_EQ(named<QLabel>("liveSoundReadout_cluck")->toolTip(), "No match yet");

    // A shadow row adds its lane at the end; the rows rebuild, the old cells go.
    live().configureShadow({{RoviroSound::hum, RoviroLiveThreshold{0.85f, 120}, true}});
    deliver();
    QWidget* shadow = named("liveSoundActive_shadow:hum");
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->toolTip(), "Shadow \u00B7 85% \u00B7 power > 120");
    EXPECT_EQ(page->findChildren<QWidget*>("liveSoundActive_pop").size(), 1);
}

// Every lane's name reads whole beside its lane at the main window's opening size, the two speech
// lanes' longer names included (shrunk a little where they must be), not only in a tool tip.
TEST_F(LivePage, EveryLaneNameReadsWholeAtTheWindowsOpeningSize) {
    RoviroLiveView& view = open({RoviroSound::pop, RoviroSound::speech, RoviroSound::background});
    view.setShown(true);
    // The page column of a 740-point window beside its sidebar.
    EXPECT_FALSE(test::saveScreenshot(view, QSize(575, 560)).empty());
    const auto labels = page->findChildren<QWidget*>(QRegularExpression("^liveSoundActive_"));
    ASSERT_EQ(labels.size(), 4);  // pop, the model's speech, the voice-activity detector's, background
    for (const QWidget* label : labels) {
        QString name = label->accessibleName();
        name.chop(QString(" active").size());
        SCOPED_TRACE(name.toStdString());
        // A cut name puts the whole one before the lane's help in its tool tip.
        EXPECT_FALSE(label->toolTip().startsWith(name + "\n")) << "the lane shows its name cut";
        if (label->objectName() != "liveSoundActive_speech") {
            EXPECT_EQ(label->toolTip().toStdString(), name.toStdString());
        }
    }
}

// In a short window every lane keeps its least height and the lanes scroll in their area, at
// least 88 points high with five lanes or more. In a tall window the lanes take the height up to
// their limit and the panel ends where they do, the time axis right under them: grown further, the
// panel stood empty under the lanes with the axis floating in its middle.
TEST_F(LivePage, LanesScrollAtTheirLeastHeightInAShortWindowAndThePanelEndsWithThemInATallOne) {
    std::vector<RoviroSound> fourteen;
    for (const RoviroSound& sound : RoviroSound::builtIn()) {
        if (sound != RoviroSound::speech && sound != RoviroSound::background && fourteen.size() < 14) {
            fourteen.push_back(sound);
        }
    }
    const auto axisOf = [](RoviroLiveView& view) {
        for (auto* label : view.findChildren<QLabel*>()) {
            if (label->text() == "now") return label;
        }
        return static_cast<QLabel*>(nullptr);
    };
    struct Case {
        const char* what;
        std::vector<RoviroSound> sounds;
        QSize size;
        int laneHeight;
        bool scrolls;
    };
    const std::vector<Case> cases{
        {"fourteen lanes in a short window", fourteen, {700, 420}, 22, true},
        {"two lanes in a tall window", {RoviroSound::pop, RoviroSound::cluck}, {1590, 900}, 80, false},
        {"no lanes", {}, {700, 600}, 22, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoviroLiveView& view = open(c.sounds);
        view.setShown(true);
        view.resize(c.size);
        view.show();
        QCoreApplication::processEvents();
        QScrollArea* area = view.laneArea();
        const int lanes = int(view.model().rows.size());
        EXPECT_EQ(view.laneHeight(), c.laneHeight);
        EXPECT_GE(area->height(), std::min(lanes, 4) * 22);
        EXPECT_LE(area->height(), std::max(lanes, 1) * 80);
        EXPECT_EQ(area->widget()->height(), lanes * c.laneHeight);
        EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, c.scrolls);
        for (auto* label : view.findChildren<QWidget*>(QRegularExpression("^liveSoundActive_"))) {
            EXPECT_EQ(label->height(), c.laneHeight) << label->objectName().toStdString();
            EXPECT_LE(label->mapTo(area->widget(), QPoint(0, label->height())).y(), area->widget()->height())
                << label->objectName().toStdString() << " reaches past the lanes";
        }
        QLabel* now = axisOf(view);
        ASSERT_NE(now, nullptr);
        const int lanesEnd = area->mapTo(&view, QPoint(0, area->height())).y();
        const int axisTop = now->mapTo(&view, QPoint(0, 0)).y();
        EXPECT_LE(axisTop - lanesEnd, 2) << "the time axis right under the lanes";
        const QWidget* panel = view.findChild<QWidget*>("liveTimeline");
        const int panelEnd = panel->mapTo(&view, QPoint(0, panel->height())).y();
        EXPECT_LE(panelEnd - (axisTop + now->height()), 10) << "the panel ends under its axis";
        test::saveScreenshot(view, view.size(), std::string("_") + std::to_string(lanes) + "_lanes");
    }
}

TEST_F(LivePage, FramesOfNumbersThatAreNotNumbersDrawWithoutConversions) {
    RoviroLiveView& view = open({RoviroSound::pop, RoviroSound::cluck, RoviroSound::speech});
    view.setShown(true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = std::numeric_limits<float>::max();
    RoviroLiveFrame frame = frameOf(nan, {{RoviroSound::pop, nan}, {RoviroSound::cluck, huge}, {RoviroSound::speech, huge}},
                                    {}, "pop");
    frame.thresholds.insert_or_assign(RoviroSound::pop, RoviroLiveThreshold{nan, nan});
    frame.thresholds.insert_or_assign(RoviroSound::cluck, RoviroLiveThreshold{huge, huge});
    frame.lastMatchFrames.insert_or_assign(RoviroSound::cluck, std::numeric_limits<std::int64_t>::min() / 2);
    live().update(frame, 99.9);
    live().recordDetection(RoviroSound::pop, 99.9, Outcome::blocked);
    deliver();
    EXPECT_EQ(named<QLabel>("liveModelWinner")->text(), "Quiet");
    EXPECT_EQ(view.powerMeter()->property("accessibleValue").toString(), "unavailable");
    EXPECT_EQ(view.powerMeter()->toolTip(), "Input power 0 \u00B7 too quiet to classify");
    EXPECT_EQ(named<QLabel>("liveSoundReadout_pop")->text(), "\u2014");
    EXPECT_TRUE(named<QLabel>("liveSoundReadout_cluck")->text().endsWith("%"));
    view.resize(900, 560);
    EXPECT_FALSE(view.grab().isNull());
}

TEST_F(LivePage, AControllerThatWentAwayLeavesAnEmptyPage) {
    RoviroLiveView& view = open({RoviroSound::pop});
    view.setShown(true);
    live().update(frameOf(100, {{RoviroSound::pop, 0.9f}}, {RoviroSound::pop}), 99.9);
    deliver();
    EXPECT_TRUE(view.isTicking());
    controller.reset();
    main->runUntilIdle();
    view.refresh();
    EXPECT_FALSE(view.isTicking());
    view.resize(600, 300);
    EXPECT_FALSE(view.grab().isNull()) << "painting reads no freed state";
}

// Fourteen lanes over six seconds: eleven sounds, the two speech lanes and background, with
// matches, a threshold each, recognised and blocked detections and voice activity.
TEST_F(LivePage, FourteenScriptedLanes) {
    const std::vector<RoviroSound> sounds{RoviroSound::pop,     RoviroSound::cluck,    RoviroSound::hiss,
                                          RoviroSound::hum,     RoviroSound::shush,    RoviroSound::horseCall,
                                          RoviroSound::rollingR, RoviroSound::gulp,    RoviroSound::guttural,
                                          RoviroSound::zzh,     RoviroSound::bell,     RoviroSound::speech,
                                          RoviroSound::background};
    std::int64_t index = 0;
    for (double t = now - 6.5; t <= now - 0.05; t += 0.105, index += 7) {
        RoviroLiveFrame frame;
        frame.frameIndex = index;
        frame.power = 600;
        frame.winner = "cluck";
        for (std::size_t s = 0; s < sounds.size(); ++s) {
            const double phase = t * (0.7 + 0.23 * double(s)) + double(s);
            const float value = float(0.5 + 0.5 * std::sin(phase) * std::sin(phase * 0.37));
            frame.probabilities.insert_or_assign(sounds[s], value);
            frame.thresholds.insert_or_assign(sounds[s], RoviroLiveThreshold{0.55f + 0.03f * float(s % 5), 20});
            if (value >= 0.55f + 0.03f * float(s % 5)) {
                frame.matching.insert(sounds[s]);
                frame.lastMatchFrames.insert_or_assign(sounds[s], index);
            }
        }
        live().update(frame, t);
        if (index % 140 == 0) live().updateSpeech({index % 280 == 0, t});
    }
    live().recordDetection(RoviroSound::pop, now - 4.2, Outcome::recognized);
    live().recordDetection(RoviroSound::cluck, now - 1.1, Outcome::recognized);
    live().recordDetection(RoviroSound::hum, now - 2.6, Outcome::blocked);
    live().recordDetection(RoviroSound::bell, now - 0.4, Outcome::recognized);

    RoviroLiveView& view = open(sounds);
    view.setShown(true);
    counting->runUntilIdle();
    main->runUntilIdle();
    EXPECT_EQ(view.model().rows.size(), 14u);
    EXPECT_FALSE(test::saveScreenshot(view, QSize(900, 560)).empty());
}

}  // namespace
}  // namespace roviro_live_view_tests
}  // namespace burlix
