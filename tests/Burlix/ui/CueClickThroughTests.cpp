// Under a private Xvfb: a click on the call-time pill, the speech light or a pop ripple reaches
// the window beneath, the focus stays where it was, and the cues that move with the pointer
// bypass the window manager while the light does not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>

#include "Burlix/ui/cues/CallTimerHUD.h"
#include "Burlix/ui/cues/PopRippleOverlay.h"
#include "Burlix/ui/cues/SpeechLight.h"
#include "Platform/Dispatch.h"
#include "Platform/Process.h"
#include "support/Screenshot.h"
#include "support/XvfbDisplay.h"
#include "support/XvfbTools.h"

namespace burlix {
namespace cue_click_through_tests {
namespace {

TEST(CuesOnX, ClicksPassThroughThePillTheLightAndARippleAndTheFocusStays) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/xwininfo", X_OK) != 0) {
        GTEST_SKIP() << "xdotool and xwininfo are needed (scripts/deps installs them)";
    }
    test::XTestWindow beneath(display.name());
    ASSERT_TRUE(beneath.opened());
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    // Removals and redraws wait on a main actor that never runs: each cue stays as shown.
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);

    CallTimerHUD pill;
    pill.primaryScreen = [] { return std::optional<QRect>(QRect(0, 0, 640, 480)); };
    SpeechLight light;
    light.visibleFrame = [] { return std::optional<QRect>(QRect(46, 0, 400, 74)); };  // the square at (52, 52)
    PopRippleOverlay ripples;
    ripples.screens = [] { return std::vector<QRect>{QRect(0, 0, 640, 480)}; };

    struct Row {
        const char* what;
        std::function<QWidget*()> show;
        QPoint inside;
        bool overrideRedirect;
    };
    const Row rows[] = {
        {"call-time pill",
         [&pill] {
             pill.show("420 ms", "of 800 ms", true, CuePoint{120, 480 - 120 - 34 - 14});
             return static_cast<QWidget*>(pill.panel());
         },
         {120, 120}, true},
        {"speech light",
         [&light] {
             light.show();
             return static_cast<QWidget*>(light.window());
         },
         {60, 60}, false},
        {"pop ripple",
         [&ripples] {
             ripples.showRipple(PopEventSource::roviro, {}, {}, QPoint(100, 100));
             // Mid-ripple, with the green dot drawn at the pointer.
             ripples.panel()->freezeAt(0.12);
             ripples.panel()->repaint();
             ripples.panel()->reshape();
             return static_cast<QWidget*>(ripples.panel());
         },
         {100, 100}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        beneath.focus();
        QWidget* cue = row.show();
        ASSERT_NE(cue, nullptr);
        const test::XId window = cue->winId();
        ASSERT_TRUE(test::waitUntilViewable(display, window));
        ASSERT_TRUE(cue->geometry().contains(row.inside)) << "the click lands on the cue";
        std::string picture = std::string("_") + row.what;
        std::replace(picture.begin(), picture.end(), ' ', '_');
        test::saveRootScreenshot(display.name(), picture);

        const std::string x = std::to_string(row.inside.x());
        const std::string y = std::to_string(row.inside.y());
        ASSERT_TRUE(test::runTool(display, "xdotool", {"mousemove", x, y, "click", "1"}));
        std::optional<test::XTestWindow::ButtonEvent> pressed;
        do {
            pressed = beneath.nextButtonEvent();
        } while (pressed && !pressed->pressed);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(QPoint(pressed->x, pressed->y), row.inside) << "the window beneath got the click";
        for (auto next = beneath.nextButtonEvent(1); next && next->pressed;) next = beneath.nextButtonEvent(1);
        QCoreApplication::processEvents();
        EXPECT_EQ(beneath.focused(), beneath.window()) << "the focus stayed where it was";
        EXPECT_FALSE(cue->isActiveWindow());

        const auto info = test::runTool(display, "xwininfo", {"-id", std::to_string(window)});
        ASSERT_TRUE(info);
        EXPECT_NE(info->find(row.overrideRedirect ? "Override Redirect State: yes" : "Override Redirect State: no"),
                  std::string::npos)
            << *info;
        cue->hide();
    }
    light.hide();
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace cue_click_through_tests
}  // namespace burlix
