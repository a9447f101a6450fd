// The held-sound cue near the pointer, offscreen: refreshes keep one window on the pointer, it
// goes a lifetime after the last one, a sound's end hides only that sound's cue, a new style
// builds a new view (asking the desktop's motion wish anew), and every style draws something of
// its colours with the title under it (a picture of them all in the screenshot folder).
#include "Burlix/ui/HeldSoundOverlay.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include "support/Screenshot.h"

namespace burlix {
namespace held_sound_overlay_tests {
namespace {

class HeldSoundOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
        overlay = std::make_unique<HeldSoundOverlay>();
        overlay->pointer = [this] { return pointerAt; };
    }
    void TearDown() override {
        overlay.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
        application.reset();
    }

    QPoint centre() const { return overlay->window()->geometry().center() + QPoint(1, 1); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<HeldSoundOverlay> overlay;
    QPoint pointerAt{400, 300};
};

TEST_F(HeldSoundOverlayTest, RefreshesKeepOneCueOnThePointerUntilTheyStop) {
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2);
    QWidget* cue = overlay->window();
    ASSERT_NE(cue, nullptr);
    EXPECT_TRUE(overlay->isShown());
    EXPECT_EQ(cue->size(), QSize(88, 88));
    EXPECT_EQ(centre(), QPoint(400, 300)) << "centred on the pointer";
    EXPECT_TRUE(cue->windowFlags() & Qt::WindowTransparentForInput);

    for (int refresh = 0; refresh < 10; ++refresh) {
        pointerAt += QPoint(5, 3);
        main->advance(0.1);
        overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2);
        EXPECT_EQ(overlay->window(), cue) << "never rebuilt";
        EXPECT_TRUE(overlay->isShown());
    }
    pointerAt = QPoint(600, 500);
    main->advance(HeldSoundOverlay::followInterval * 1.5);
    EXPECT_EQ(centre(), QPoint(600, 500)) << "follows the pointer between refreshes";
    main->advance(0.1);
    EXPECT_TRUE(overlay->isShown());
    main->advance(0.06);
    EXPECT_FALSE(overlay->isShown()) << "0.2 s after the last refresh";
    EXPECT_EQ(overlay->window(), cue) << "kept for the next time";

    overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2, QPoint(100, 120));
    EXPECT_EQ(overlay->window(), cue);
    EXPECT_EQ(centre(), QPoint(100, 120));
    pointerAt = QPoint(700, 700);
    main->advance(0.1);
    EXPECT_EQ(centre(), QPoint(100, 120)) << "a given point is not followed";
}

TEST_F(HeldSoundOverlayTest, EndsAndStylesHideOrReplaceOnlyWhatTheyConcern) {
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2);
    QWidget* hum = overlay->window();
    const std::int64_t generation = overlay->generation();

    overlay->update(RoviroSound::hiss, HeldSoundCueStyle::off, 0.2);
    EXPECT_TRUE(overlay->isShown()) << "another sound's end leaves the cue alone";
    EXPECT_EQ(overlay->generation(), generation);
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::off, 0.2);
    EXPECT_FALSE(overlay->isShown()) << "the sound's end hides its cue at once";

    overlay->update(RoviroSound::hum, HeldSoundCueStyle::orbit, 0.2);
    EXPECT_NE(overlay->window(), hum) << "a new style builds a new view";
    EXPECT_TRUE(overlay->isShown());
    overlay->update(std::nullopt, HeldSoundCueStyle::orbit, 0.2);
    EXPECT_FALSE(overlay->isShown()) << "no sound hides any cue";
    main->advance(1.0);
    EXPECT_FALSE(overlay->isShown());
    EXPECT_EQ(main->pendingCount(), 0u) << "hidden: the pointer is no longer watched";
}

TEST_F(HeldSoundOverlayTest, EveryStyleDrawsInItsColoursWithTheTitle) {
    const auto countLike = [](const QImage& image, auto wanted) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) count += wanted(image.pixelColor(x, y)) ? 1 : 0;
        }
        return count;
    };
    const auto tealish = [](const QColor& c) { return c.alpha() > 200 && c.green() > 180 && c.blue() > 150 && c.red() < 140; };
    const auto violetish = [](const QColor& c) { return c.alpha() > 200 && c.blue() > 200 && c.red() > 130 && c.green() < 190; };
    struct Case {
        HeldSoundCueStyle style;
        bool teal;
        bool violet;
    };
    const Case cases[] = {{HeldSoundCueStyle::halo, true, false},
                          {HeldSoundCueStyle::waves, true, false},
                          {HeldSoundCueStyle::orbit, true, false},
                          {HeldSoundCueStyle::risingZs, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.style)));
        auto view = HeldSoundOverlay::makeView(RoviroSound::hum, c.style, true);
        EXPECT_EQ(view->size(), QSize(88, 88));
        EXPECT_EQ(view->accessibleName(), "Hum");
        const QImage image = view->grab().toImage();
        // The shapes lie above the 14-point title strip.
        const QImage shapes = image.copy(0, 0, image.width(), int(74 * view->devicePixelRatioF()));
        EXPECT_EQ(countLike(shapes, tealish) > 0, c.teal);
        EXPECT_EQ(countLike(shapes, violetish) > 0, c.violet);
    }
}


TEST_F(HeldSoundOverlayTest, TheDesktopsMotionWishIsAskedForEachNewCue) {
    int asked = 0;
    overlay->reduceMotion = [&] {
        ++asked;
        return true;
    };
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2);
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::halo, 0.2);
    EXPECT_EQ(asked, 1) << "a refresh keeps its view";
    overlay->update(RoviroSound::hum, HeldSoundCueStyle::waves, 0.2);
    EXPECT_EQ(asked, 2) << "a new style builds a new view";
}

TEST_F(HeldSoundOverlayTest, Pictures) {
    test::useScreenshotLook();
    const HeldSoundCueStyle styles[] = {HeldSoundCueStyle::halo, HeldSoundCueStyle::waves, HeldSoundCueStyle::orbit,
                                        HeldSoundCueStyle::risingZs};
    const RoviroSound sounds[] = {RoviroSound::hum, RoviroSound::hiss, RoviroSound::rollingR, RoviroSound::zzh};
    QImage sheet(HeldSoundOverlay::side * 4, HeldSoundOverlay::side, QImage::Format_ARGB32);
    sheet.fill(QColor(96, 96, 104));
    QPainter painter(&sheet);
    for (int index = 0; index < 4; ++index) {
        auto view = HeldSoundOverlay::makeView(sounds[index], styles[index], true);
        painter.drawImage(index * HeldSoundOverlay::side, 0, view->grab().toImage());
    }
    painter.end();
    const auto path = test::screenshotPath();
    if (!path.empty()) sheet.save(QString::fromStdString(path.string()));
}

}  // namespace
}  // namespace held_sound_overlay_tests
}  // namespace burlix
