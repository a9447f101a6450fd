// The not-listening badge, offscreen: one window while muting, in the visible frame's
// bottom-left corner, with the slash drawn over the blue square.
#include "Burlix/ui/PlaybackMuteBadge.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace burlix {
namespace playback_mute_badge_tests {
namespace {

class PlaybackMuteBadgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

    int badgeWindows() const {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "playbackMuteBadge" && widget->isVisible()) ++count;
        }
        return count;
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(PlaybackMuteBadgeTest, ShowingTwiceKeepsOneBadgeInTheBottomLeftCorner) {
    PlaybackMuteBadge badge;
    int reshows = 0;
    badge.reshowLidWarning = [&] { ++reshows; };
    badge.show(false);
    EXPECT_EQ(badge.window(), nullptr) << "hiding without a badge does nothing";
    EXPECT_EQ(reshows, 0);

    badge.show(true);
    QWidget* first = badge.window();
    badge.show(true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(badge.window(), first);
    EXPECT_EQ(badgeWindows(), 1);
    EXPECT_EQ(reshows, 1);

    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect placed = first->geometry();
    EXPECT_EQ(placed.left(), visible.left() + 26);
    EXPECT_EQ(visible.y() + visible.height() - (placed.y() + placed.height()), 6) << "6 points above the bottom edge";
    EXPECT_EQ(placed.size(), QSize(16, 16));
    EXPECT_EQ(first->accessibleName(), "Not listening: a clip is playing");

    badge.show(false);
    EXPECT_EQ(badge.window(), nullptr);
    EXPECT_EQ(badgeWindows(), 0);
    EXPECT_EQ(reshows, 2);
}

TEST_F(PlaybackMuteBadgeTest, TheViewIsABlueSquareCrossedByAWhiteSlash) {
    auto view = PlaybackMuteBadge::makeView(QSize(16, 16));
    const QImage image = view->grab().toImage();
    ASSERT_EQ(image.size(), QSize(16, 16) * int(view->devicePixelRatioF()));
    const QColor edge = image.pixelColor(image.width() / 2, 1);
    const QColor slash = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_GT(edge.blue(), 200);
    EXPECT_LT(edge.red(), 90);
    EXPECT_GT(slash.red(), 200) << "white on the diagonal";
    EXPECT_GT(slash.green(), 200);
}

}  // namespace
}  // namespace playback_mute_badge_tests
}  // namespace burlix
