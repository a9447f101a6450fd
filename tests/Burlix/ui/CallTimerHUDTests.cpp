// The call-time pill, offscreen: a newer pill replaces the older at once and keeps its full time
// and fade, the pill stands above the pointer or beside the card (none without a card), its
// colours and width follow its texts, and it takes neither focus nor clicks (pictures in the
// screenshot folder).
#include "Burlix/ui/cues/CallTimerHUD.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QImage>

#include "Burlix/app/MissedCall.h"
#include "Burlix/ui/cues/ScreenCues.h"
#include "Platform/Dispatch.h"
#include "support/Screenshot.h"

namespace burlix {
namespace call_timer_hud_tests {
namespace {

// Pixels close to `colour` and nearly opaque in the pill's picture.
int pixelsNear(const QImage& image, const QColor& colour) {
    int near = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 200 && std::abs(pixel.red() - colour.red()) < 30 &&
                std::abs(pixel.green() - colour.green()) < 30 && std::abs(pixel.blue() - colour.blue()) < 30) {
                ++near;
            }
        }
    }
    return near;
}

class CallTimerHUDTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        MainActor::install(main);
        hud = std::make_unique<CallTimerHUD>();
        hud->primaryScreen = [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); };
        hud->pointer = [] { return QPoint(500, 400); };
    }
    void TearDown() override {
        hud.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
        application.reset();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<CallTimerHUD> hud;
};

TEST_F(CallTimerHUDTest, ANewerPillReplacesTheOlderAndKeepsItsFullTimeAndFade) {
    hud->show("420 ms", "of 800 ms", true, hud->anchor(CallTimerHUD::Placement::pointer));
    OverlayPanel* first = hud->panel();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isShown());
    EXPECT_EQ(first->profile(), OverlayPanel::Profile::movingCue);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowDoesNotAcceptFocus);

    main->advance(0.5);
    hud->show("1.25 s", "too slow \u00b7 800 ms", false, hud->anchor(CallTimerHUD::Placement::pointer));
    OverlayPanel* second = hud->panel();
    ASSERT_NE(second, first);
    EXPECT_EQ(hud->generation(), 2);
    EXPECT_TRUE(second->isShown());

    main->advance(1.39);  // the first pill's fade (1.4 s) and hide (1.65 s) come and do nothing
    EXPECT_FALSE(hud->isFading());
    EXPECT_TRUE(second->isShown());
    main->advance(0.02);  // 1.41 s after the second
    EXPECT_TRUE(hud->isFading());
    EXPECT_TRUE(second->isShown());
    main->advance(0.23);
    EXPECT_TRUE(second->isShown()) << "still fading at 1.64 s";
    main->advance(0.02);
    EXPECT_FALSE(second->isShown()) << "gone at 1.65 s";
    EXPECT_EQ(hud->panel(), second) << "kept, hidden, until the next show";
}

TEST_F(CallTimerHUDTest, ThePillStandsAboveThePointerOrBesideTheCard) {
    hud->show("420 ms", "of 800 ms", true, hud->anchor(CallTimerHUD::Placement::pointer));
    const QRect abovePointer = hud->panel()->geometry();
    EXPECT_EQ(abovePointer.y() + abovePointer.height(), 340) << "60 above the pointer";
    EXPECT_LE(std::abs(abovePointer.center().x() - 500), 1);

    // No card known: no anchor, and a show without a point shows nothing.
    EXPECT_EQ(hud->anchor(CallTimerHUD::Placement::card), std::nullopt);
    hud->show("420 ms", "of 800 ms", true);
    EXPECT_EQ(hud->generation(), 1);

    struct Row {
        const char* what;
        CallTimerLayout::CardSpot card;
        int pillBottom;  // Qt's y, down from the screen's top
    };
    const Row rows[] = {
        {"top-right card: 40 below its bottom", {{1134, 750, 300, 144}, true}, 900 - 710},
        {"bottom-right card: 22 above its top", {{1134, 6, 300, 144}, false}, 900 - 172},
    };
    for (const Row& row : rows) {
        hud->cardSpot = [card = row.card] { return std::optional(card); };
        hud->show("420 ms", "of 800 ms", true);
        const QRect pill = hud->panel()->geometry();
        EXPECT_LE(std::abs(pill.center().x() - 1284), 1) << row.what;
        EXPECT_EQ(pill.y() + pill.height(), row.pillBottom) << row.what;
    }
}

TEST_F(CallTimerHUDTest, ColoursAndWidthFollowTheTexts) {
    struct Row {
        const char* name;
        std::string text;
        std::string detail;
        bool success;
        QColor time;
    };
    const Row rows[] = {
        {"success", "420 ms", "of 800 ms", true, QColor::fromRgbF(0.45f, 0.95f, 0.55f)},
        {"failure", "1.25 s", "too slow \u00b7 800 ms", false, QColor::fromRgbF(1.0f, 0.7f, 0.3f)},
        {"missed", "Missed", "", true, QColor::fromRgbF(0.45f, 0.95f, 0.55f)},
        {"not_saved", "Not saved", "no audio", false, QColor::fromRgbF(1.0f, 0.7f, 0.3f)},
    };
    for (const Row& row : rows) {
        hud->show(row.text, row.detail, row.success, CuePoint{700, 300});
        OverlayPanel& pill = *hud->panel();
        EXPECT_EQ(pill.accessibleName().toStdString(), row.text + "  " + row.detail) << "two spaces, even before nothing";
        const QImage image = pill.grab().toImage();
        EXPECT_GT(pixelsNear(image, row.time), 8) << row.name;
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << row.name << ": round ends";
        EXPECT_LE(std::abs(pill.geometry().center().x() - 700), 1) << row.name;
        test::saveScreenshot(pill, pill.size(), std::string("_") + row.name);
    }
    hud->show("420 ms", "", true, CuePoint{700, 300});
    const int narrow = hud->panel()->width();
    hud->show("420 ms", "of 800 ms and a much longer detail", true, CuePoint{700, 300});
    EXPECT_GT(hud->panel()->width(), narrow + 100);
    EXPECT_LE(std::abs(hud->panel()->geometry().center().x() - 700), 1) << "still centred";
}

TEST_F(CallTimerHUDTest, ScreenCuesShowTheCallTimerThroughTheSharedPill) {
    CallTimerHUD& shared = CallTimerHUD::shared();
    shared.primaryScreen = hud->primaryScreen;
    shared.pointer = hud->pointer;
    ScreenCues cues;
    cues.showCallTimer("420 ms", "of 800 ms", true, DetectionCues::TimerPlacement::besideCard);
    EXPECT_EQ(shared.generation(), 0) << "no card to stand beside";
    cues.showCallTimer("420 ms", "of 800 ms", true, DetectionCues::TimerPlacement::abovePointer);
    ASSERT_NE(shared.panel(), nullptr);
    EXPECT_EQ(shared.panel()->geometry().bottom() + 1, 340);
    // A removal due after its display is gone does nothing.
    auto doomed = std::make_unique<CallTimerHUD>();
    doomed->show("1 s", "", true, CuePoint{10, 10});
    doomed.reset();
    main->advance(2);
    EXPECT_FALSE(shared.panel()->isShown());
}

TEST_F(CallTimerHUDTest, AMissedCallNoticeStandsOnItsPointAboveThePointer) {
    CallTimerHUD& shared = CallTimerHUD::shared();
    shared.primaryScreen = hud->primaryScreen;
    ScreenCues cues;
    // The controller anchors it 26 px above the pointer at (500, 400); the pill's bottom stands
    // 34 above its anchor.
    cues.showNotice("Heard", "cluck \u00b7 detected, Routine", true,
                    MissedCall::noticeAnchorOnScreen(ScreenPoint{500, 400}));
    ASSERT_NE(shared.panel(), nullptr);
    const QRect pill = shared.panel()->geometry();
    EXPECT_EQ(pill.bottom() + 1, 400 - 26 - 34);
    EXPECT_LE(std::abs(pill.center().x() - 500), 1);
    EXPECT_EQ(shared.panel()->accessibleName().toStdString(), "Heard  cluck \u00b7 detected, Routine");
    test::saveScreenshot(*shared.panel(), pill.size());
}

}  // namespace
}  // namespace call_timer_hud_tests
}  // namespace burlix
