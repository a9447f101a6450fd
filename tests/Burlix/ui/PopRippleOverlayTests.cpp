// The pop ripple and cursor cues at the pointer, offscreen: a newer cue replaces the one shown
// and an old removal does nothing, `off` leaves a playing ripple alone, the ripple keeps to its
// screen while a cue stays centred, the windows take no clicks, each cursor cue style lasts its
// own time and reads the desktop's motion wish once, and each look paints mid-way (pictures in
// the screenshot folder).
#include "Burlix/ui/cues/PopRippleOverlay.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Burlix/ui/cues/ScreenCues.h"
#include "Burlix/views/CursorCueCatalogue.h"
#include "Burlix/views/PopRippleScene.h"
#include "Platform/Dispatch.h"
#include "support/Screenshot.h"

namespace burlix {
namespace pop_ripple_overlay_tests {
namespace {

class PopRippleOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
        overlay = std::make_unique<PopRippleOverlay>();
        // A laptop screen with a taller one to its right, tops aligned (Qt's y down).
        overlay->screens = [] { return std::vector<QRect>{QRect(0, 0, 1440, 900), QRect(1440, 0, 1920, 1080)}; };
    }
    void TearDown() override {
        overlay.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
        application.reset();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<PopRippleOverlay> overlay;
};

TEST_F(PopRippleOverlayTest, ANewerPopReplacesTheRippleAndOnlyItsRemovalActs) {
    overlay->showRipple(PopEventSource::native, {}, {}, QPoint(400, 300));
    CueCanvas* first = overlay->panel();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isShown());
    EXPECT_EQ(first->geometry(), QRect(348, 248, 104, 104)) << "centred on the pointer";
    EXPECT_TRUE(first->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(first->isAnimating());

    main->advance(0.1);
    overlay->showRipple(PopEventSource::native, {}, {}, QPoint(410, 300));
    CueCanvas* second = overlay->panel();
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->isShown());
    EXPECT_EQ(overlay->generation(), 2);

    main->advance(0.7);  // the first removal (0.75 s) is due: it does nothing
    EXPECT_EQ(overlay->panel(), second);
    EXPECT_TRUE(second->isShown());
    main->advance(0.06);  // 0.75 s after the second
    EXPECT_EQ(overlay->panel(), nullptr);
}

TEST_F(PopRippleOverlayTest, OffLeavesAPlayingRippleAloneAndTheStandardRippleIsGreen) {
    overlay->showRipple(PopEventSource::talon, {}, {}, QPoint(400, 300));
    CueCanvas* ripple = overlay->panel();
    overlay->show(CursorCueStyle::off, QPoint(600, 600));
    EXPECT_EQ(overlay->panel(), ripple);
    EXPECT_EQ(overlay->generation(), 1);

    overlay->show(CursorCueStyle::originalPop, QPoint(600, 600));
    ASSERT_NE(overlay->panel(), ripple);
    EXPECT_EQ(overlay->panel()->scene().layers().at(0).colour, PopRippleScene::roviroGreen);
    main->advance(0.674);
    EXPECT_NE(overlay->panel(), nullptr);
    main->advance(0.002);
    EXPECT_EQ(overlay->panel(), nullptr) << "gone 0.675 s after it appeared";
}

TEST_F(PopRippleOverlayTest, TheRippleKeepsToItsScreenWhileACueStaysCentred) {
    struct Row {
        const char* what;
        QPoint at;
        bool ripple;
        QRect frame;
    };
    const Row rows[] = {
        {"10 points from the right edge", {1430, 450}, true, {1336, 398, 104, 104}},
        {"a cue there", {1430, 450}, false, {1378, 398, 104, 104}},
        {"the bottom of the taller screen", {2000, 1075}, true, {1948, 976, 104, 104}},
        {"the top-left corner", {3, 3}, true, {0, 0, 104, 104}},
    };
    for (const Row& row : rows) {
        if (row.ripple) {
            overlay->showRipple(PopEventSource::roviro, {}, {}, row.at);
        } else {
            overlay->show(CursorCueStyle::originalPop, row.at);
        }
        ASSERT_NE(overlay->panel(), nullptr);
        EXPECT_EQ(overlay->panel()->geometry(), row.frame) << row.what;
    }
    // A loud pop in big settings: 180 × 1.22 points.
    overlay->showRipple(PopEventSource::native, {180, 1, 1}, PopVisualizationDynamics(PopVisualizationSignal{-10, 3}), {700, 400});
    EXPECT_EQ(overlay->panel()->width(), 220);
}

TEST_F(PopRippleOverlayTest, ScreenCuesShowTheRippleAtThePointer) {
    ScreenCues cues;
    cues.pointer = [] { return QPoint(500, 500); };
    cues.rippleOverlay().screens = overlay->screens;
    cues.showPopRipple(PopEventSource::talon, {}, {});
    ASSERT_NE(cues.rippleOverlay().panel(), nullptr);
    EXPECT_EQ(cues.rippleOverlay().panel()->geometry().center(), QPoint(499, 499));
    cues.showCursorVisual(CursorCueStyle::off);
    EXPECT_EQ(cues.rippleOverlay().generation(), 1);
}

TEST_F(PopRippleOverlayTest, EachLookPaintsItsColoursMidway) {
    struct Row {
        const char* name;
        PopEventSource source;
        PopVisualizationDynamics dynamics;
        QColor expected;
    };
    const Row rows[] = {
        {"roviro", PopEventSource::roviro, {}, QColor::fromRgbF(0.19f, 0.82f, 0.35f)},
        {"talon", PopEventSource::talon, {}, QColor::fromRgbF(1.0f, 0.27f, 0.23f)},
        {"native", PopEventSource::native, {}, QColor::fromRgbF(0.27f, 0.86f, 1.0f)},
        {"native_poor_match", PopEventSource::native, PopVisualizationDynamics(PopVisualizationSignal{-12, 8.5}),
         QColor::fromRgbF(0.27f, 0.86f, 1.0f)},
    };
    test::useScreenshotLook();
    for (const Row& row : rows) {
        const double side = PopRippleScene::sideFor({}, row.dynamics);
        CueCanvas canvas(PopRippleScene::build(row.source, side, {}, row.dynamics, false));
        canvas.freezeAt(0.12);
        const QImage image = canvas.grab().toImage();
        int near = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 200 && std::abs(pixel.red() - row.expected.red()) < 40 &&
                    std::abs(pixel.green() - row.expected.green()) < 40 && std::abs(pixel.blue() - row.expected.blue()) < 40) {
                    ++near;
                }
            }
        }
        EXPECT_GT(near, 20) << row.name;
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << row.name << ": clear around the rings";
        test::saveScreenshot(canvas, canvas.size(), std::string("_") + row.name);
    }
}


TEST_F(PopRippleOverlayTest, EveryCursorCueStyleShowsCentredForItsOwnTime) {
    int asked = 0;
    bool reduced = false;
    overlay->reduceMotion = [&] {
        ++asked;
        return reduced;
    };
    for (const CursorCueStyle style : allCases<CursorCueStyle>()) {
        if (style == CursorCueStyle::off || style == CursorCueStyle::originalPop) continue;
        for (const bool reduce : {false, true}) {
            reduced = reduce;
            const int before = asked;
            // 10 points from the right edge: the cue stays centred, cut by the edge.
            overlay->show(style, QPoint(1430, 450));
            EXPECT_EQ(asked, before + 1) << "the wish is read once per cue";
            CueCanvas* cue = overlay->panel();
            ASSERT_NE(cue, nullptr);
            EXPECT_EQ(cue->geometry(), QRect(1374, 394, 112, 112)) << rawValue(style);
            EXPECT_TRUE(cue->windowFlags() & Qt::WindowTransparentForInput);
            const double lifetime = CursorCueCatalogue::build(style, reduce).animationEnd() + 0.25;
            EXPECT_NEAR(lifetime, reduce ? 0.7 : cue->scene().animationEnd() + 0.25, 1e-12);
            main->advance(lifetime - 0.002);
            EXPECT_EQ(overlay->panel(), cue) << rawValue(style);
            main->advance(0.004);
            EXPECT_EQ(overlay->panel(), nullptr) << rawValue(style);
        }
    }
}

TEST_F(PopRippleOverlayTest, EachCursorCueStylePaintsMidway) {
    test::useScreenshotLook();
    // Every drawn style, mid-way and reduced, on one sheet over a mid-grey desktop.
    std::vector<CursorCueStyle> styles;
    for (const CursorCueStyle style : allCases<CursorCueStyle>()) {
        if (style != CursorCueStyle::off && style != CursorCueStyle::originalPop) styles.push_back(style);
    }
    const int cell = 112;
    QImage sheet(cell * int(styles.size()), cell * 3, QImage::Format_ARGB32);
    sheet.fill(QColor(96, 96, 104));
    QPainter painter(&sheet);
    for (std::size_t index = 0; index < styles.size(); ++index) {
        const CursorCueStyle style = styles[index];
        const double moments[] = {0.12, 0.3};
        for (int row = 0; row < 3; ++row) {
            CueCanvas canvas(CursorCueCatalogue::build(style, row == 2));
            canvas.freezeAt(row == 2 ? 0.12 : moments[row]);
            const QImage image = canvas.grab().toImage();
            EXPECT_EQ(image.size(), QSize(cell, cell));
            int painted = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) painted += image.pixelColor(x, y).alpha() > 100 ? 1 : 0;
            }
            EXPECT_GT(painted, 30) << rawValue(style) << " row " << row;
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << rawValue(style) << ": clear in the corner";
            painter.drawImage(int(index) * cell, row * cell, image);
        }
    }
    painter.end();
    const auto path = test::screenshotPath("_sheet");
    if (!path.empty()) sheet.save(QString::fromStdString(path.string()));
}

}  // namespace
}  // namespace pop_ripple_overlay_tests
}  // namespace burlix
