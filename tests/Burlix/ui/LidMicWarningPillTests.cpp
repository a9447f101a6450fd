// The microphone warning badge, offscreen: its place and size, its colours by level, the click
// that runs the fix, and the growing and shrinking as the pointer comes and goes (the pointer
// and the 0.08 s watch driven by the test).
#include "Burlix/ui/LidMicWarningPill.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace burlix {
namespace lid_mic_warning_pill_tests {
namespace {

using Warning = LidMicWarning::Warning;

class LidMicWarningPillTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
        pill = std::make_unique<LidMicWarningPill>();
        pill->pointer = [this] { return std::optional(pointerAt); };
        pill->setFixAction([this] { ++fixes; });
        visible = QGuiApplication::primaryScreen()->availableGeometry();
    }
    void TearDown() override {
        pill.reset();
        MainActor::install(nullptr);
        application.reset();
    }

    // Counts the pixels of the badge's image that look like `wanted`.
    static int pixelsLike(const QImage& image, bool (*wanted)(const QColor&)) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) count += wanted(image.pixelColor(x, y)) ? 1 : 0;
        }
        return count;
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<LidMicWarningPill> pill;
    QRect visible;
    ScreenPoint pointerAt{2000, 2000};
    int fixes = 0;
};

TEST_F(LidMicWarningPillTest, ABadgeInTheCornerColouredByLevelThatThePointerPassesThrough) {
    const Warning silent{"Lid closed \u00b7 built-in mic muted", Warning::Level::silent, std::nullopt, std::nullopt};
    pill->show(silent);
    QWidget* badge = pill->window();
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->accessibleName(), "Lid closed \u00b7 built-in mic muted");
    EXPECT_TRUE(badge->windowFlags() & Qt::WindowTransparentForInput) << "nothing to click without a suggestion";
    EXPECT_EQ(badge->geometry().left(), visible.left() + 26);
    EXPECT_EQ(visible.y() + visible.height() - (badge->geometry().y() + badge->geometry().height()), 6);
    EXPECT_EQ(badge->geometry().height(), 16);
    EXPECT_EQ(pill->badgeRect().width, badge->geometry().width());
    EXPECT_GT(badge->geometry().width(), 8);
    EXPECT_EQ(main->pendingCount(), 0u) << "the pointer is watched only for a suggestion";

    const auto red = [](const QColor& c) { return c.red() > 200 && c.green() < 110 && c.blue() < 110; };
    const auto yellow = [](const QColor& c) { return c.red() > 200 && c.green() > 170 && c.blue() < 110; };
    const QImage silentImage = badge->grab().toImage();
    EXPECT_GT(pixelsLike(silentImage, red), 0);
    EXPECT_EQ(pixelsLike(silentImage, yellow), 0);

    pill->show(Warning{"On USB Mic", Warning::Level::wrongMic, std::nullopt, std::nullopt});
    const QImage wrongImage = pill->window()->grab().toImage();
    EXPECT_GT(pixelsLike(wrongImage, yellow), 0);
    EXPECT_EQ(pixelsLike(wrongImage, red), 0);

    pill->show(std::nullopt);
    EXPECT_EQ(pill->window(), nullptr);
    EXPECT_EQ(pill->shown(), std::nullopt);
}

TEST_F(LidMicWarningPillTest, ASuggestionGrowsNearThePointerAndAClickRunsTheFix) {
    const Warning warning{"On USB Mic", Warning::Level::wrongMic, "MacBook Microphone", "BuiltInMicrophoneDevice"};
    pill->show(warning);
    QWidget* badge = pill->window();
    ASSERT_NE(badge, nullptr);
    EXPECT_FALSE(badge->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_EQ(badge->accessibleName(), "On USB Mic   Use MacBook Microphone");
    const QRect small = badge->geometry();

    pill->show(warning);
    EXPECT_EQ(pill->window(), badge) << "the same warning leaves the badge alone";

    // Far away: nothing changes. Near (the badge's middle, y flipped): the button.
    main->advance(LidMicWarningPill::proximityInterval);
    EXPECT_FALSE(pill->isGrown());
    pointerAt = ScreenPoint{double(small.center().x()), double(small.center().y())};
    main->advance(LidMicWarningPill::proximityInterval);
    EXPECT_TRUE(pill->isGrown());
    EXPECT_EQ(badge->geometry().height(), 32);
    EXPECT_NEAR(badge->geometry().width(), small.width() * 1.25, 1.0);
    EXPECT_TRUE(badge->geometry().contains(small)) << "the button grows around the badge";

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), badge->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(badge, &press);
    EXPECT_EQ(fixes, 1);
    EXPECT_EQ(pill->window(), badge) << "a click does not hide the badge";

    pointerAt = ScreenPoint{double(small.right() + 200), double(small.center().y())};
    main->advance(LidMicWarningPill::proximityInterval);
    EXPECT_FALSE(pill->isGrown());
    EXPECT_EQ(badge->geometry(), small);

    // A changed suggestion starts again small, with a new badge.
    pointerAt = ScreenPoint{double(small.center().x()), double(small.center().y())};
    main->advance(LidMicWarningPill::proximityInterval);
    pill->show(Warning{"On USB Mic", Warning::Level::wrongMic, "Headset", std::nullopt});
    EXPECT_FALSE(pill->isGrown());
    pill->show(std::nullopt);
    EXPECT_EQ(main->pendingCount(), 0u) << "no badge, no watch";
}

TEST_F(LidMicWarningPillTest, TheMuteBadgePushesItTwentyPointsRight) {
    bool muteShown = false;
    pill->muteBadgeShown = [&] { return muteShown; };
    pill->show(Warning{"On USB Mic", Warning::Level::wrongMic, std::nullopt, std::nullopt});
    EXPECT_EQ(pill->window()->geometry().left(), visible.left() + 26);
    muteShown = true;
    pill->reshow();
    EXPECT_EQ(pill->window()->geometry().left(), visible.left() + 46);
    EXPECT_EQ(pill->shown()->text, "On USB Mic");
}

}  // namespace
}  // namespace lid_mic_warning_pill_tests
}  // namespace burlix
