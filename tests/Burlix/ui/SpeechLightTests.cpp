// The speech light, offscreen: its corner and window kind, one window however often it is
// shown, the states painted as frames come and time passes on the main actor's clock, frames
// ignored while hidden, a repaint from the kept times when shown again, and no light without a
// screen (a picture of every state in the screenshot folder).
#include "Burlix/ui/cues/SpeechLight.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "Burlix/ui/cues/ScreenCues.h"
#include "Platform/Dispatch.h"
#include "support/Screenshot.h"

namespace burlix {
namespace speech_light_tests {
namespace {

using State = SpeechLight::State;

RoviroLiveFrame blockingFrame() {
    RoviroLiveFrame frame;
    frame.matchedSincePrevious.insert(RoviroSound::speech);
    frame.peakProbabilities.insert_or_assign(RoviroSound::speech, 0.9f);
    return frame;
}

RoviroLiveFrame heardFrame() {
    RoviroLiveFrame frame;
    frame.probabilities.insert_or_assign(RoviroSound::speech, 0.7f);
    return frame;
}

class SpeechLightTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
        light = std::make_unique<SpeechLight>();
        // A screen with a 70-point dock along its bottom.
        light->visibleFrame = [] { return std::optional<QRect>(QRect(0, 25, 1440, 805)); };
        light->uptime = [this] { return now(); };
    }
    void TearDown() override {
        light.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
        application.reset();
    }

    double now() const { return main->fakeClock().uptime(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<SpeechLight> light;
};

TEST_F(SpeechLightTest, ItSitsInTheCornerAsOneClickThroughIndicator) {
    light->update(blockingFrame(), now(), 0);
    EXPECT_EQ(light->state().lastFrameAt(), -std::numeric_limits<double>::infinity()) << "ignored while hidden";

    light->show();
    OverlayPanel* window = light->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isShown());
    EXPECT_EQ(window->geometry(), QRect(6, 808, 16, 16)) << "6 points in from the visible area's bottom-left";
    EXPECT_EQ(window->objectName(), "speechLight");
    EXPECT_EQ(window->profile(), OverlayPanel::Profile::fixedIndicator);
    EXPECT_TRUE(window->isClickThrough());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(light->shownState(), State::noAudio) << "before any frame";
    light->show();
    EXPECT_EQ(light->window(), window) << "shown twice, one window";

    light->hide();
    light->hide();
    EXPECT_EQ(light->window(), nullptr);

    SpeechLight headless;
    headless.visibleFrame = [] { return std::optional<QRect>(); };
    headless.show();
    EXPECT_EQ(headless.window(), nullptr) << "no screen, no light";
    headless.update(blockingFrame(), now(), 1);
    EXPECT_EQ(headless.state().lastFrameAt(), -std::numeric_limits<double>::infinity());
}

TEST_F(SpeechLightTest, StatesFollowFramesAndTimeOnTheRedrawTimer) {
    light->show();
    struct Step {
        const char* what;
        double wait;
        std::optional<RoviroLiveFrame> frame;
        double hold;
        State state;
    };
    const Step steps[] = {
        {"speech matches: red at once", 0, blockingFrame(), 1.0, State::blocking},
        {"0.2 s later, still within the hold", 0.2, std::nullopt, 0, State::holding},
        {"heard during the hold", 0.1, heardFrame(), 1.0, State::holding},
        {"the hold over, heard recently", 0.75, heardFrame(), 1.0, State::tooQuiet},
        {"quiet frames", 0.2, RoviroLiveFrame{}, 0, State::quiet},
        {"frames stop: no audio within 0.5 s", 0.5, std::nullopt, 0, State::noAudio},
    };
    for (const Step& step : steps) {
        main->advance(step.wait);
        if (step.frame) light->update(*step.frame, now(), step.hold);
        EXPECT_EQ(light->shownState(), step.state) << step.what;
    }
    // Shown again, it paints at once from the kept times.
    light->update(blockingFrame(), now(), 0);
    light->hide();
    light->show();
    EXPECT_EQ(light->shownState(), State::blocking);
}

TEST_F(SpeechLightTest, ScreenCuesShowTheLightAndPassItsFrames) {
    ScreenCues cues;
    cues.speechLight().visibleFrame = light->visibleFrame;
    cues.speechLight().uptime = light->uptime;
    cues.updateSpeechLight(blockingFrame(), now(), 0);
    cues.showSpeechLight(true);
    ASSERT_NE(cues.speechLight().window(), nullptr);
    EXPECT_EQ(cues.speechLight().shownState(), State::noAudio) << "the frame before the show was ignored";
    cues.updateSpeechLight(blockingFrame(), now(), 0);
    EXPECT_EQ(cues.speechLight().shownState(), State::blocking);
    cues.showSpeechLight(false);
    EXPECT_EQ(cues.speechLight().window(), nullptr);
}

TEST_F(SpeechLightTest, EveryStatePaintsItsLook) {
    test::useScreenshotLook();
    light->show();
    struct Row {
        State state;
        std::optional<RoviroLiveFrame> frame;
        double hold;
        double wait;
        QColor centre;  // the square's middle
    };
    const Row rows[] = {
        {State::noAudio, std::nullopt, 0, 0, QColor(0, 0, 0, 0)},
        {State::blocking, blockingFrame(), 1, 0, QColor::fromRgbF(1.0f, 0.25f, 0.2f)},
        {State::holding, std::nullopt, 1, 0.3, QColor::fromRgbF(0.15f, 0.15f, 0.15f, 0.75f)},
        {State::tooQuiet, heardFrame(), 0, 1.0, QColor::fromRgbF(1.0f, 0.7f, 0.15f)},
        {State::quiet, RoviroLiveFrame{}, 0, 0.2, QColor::fromRgbF(0.15f, 0.15f, 0.15f, 0.75f)},
    };
    // Each state's square four times its size, side by side on a mid-grey desktop.
    QPixmap strip(5 * 80, 80);
    strip.fill(QColor(128, 128, 128));
    QPainter painter(&strip);
    int index = 0;
    for (const Row& row : rows) {
        main->advance(row.wait);
        if (row.frame) light->update(*row.frame, now(), row.hold);
        ASSERT_EQ(light->shownState(), row.state) << int(row.state);
        const QImage square = light->window()->grab().toImage();
        const QColor middle = square.pixelColor(8, 8);
        EXPECT_NEAR(middle.alpha(), row.centre.alpha(), 3) << int(row.state);
        if (row.centre.alpha() > 0) {
            EXPECT_NEAR(middle.red(), row.centre.red(), 3) << int(row.state);
            EXPECT_NEAR(middle.green(), row.centre.green(), 3) << int(row.state);
        }
        painter.drawImage(QRect(index * 80 + 8, 8, 64, 64), square);
        ++index;
    }
    painter.end();
    QLabel picture;
    picture.setPixmap(strip);
    test::saveScreenshot(picture, strip.size());
}

}  // namespace
}  // namespace speech_light_tests
}  // namespace burlix
