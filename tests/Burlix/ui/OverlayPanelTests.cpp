// The overlay window class: what each profile asks of the window system, the recorded showing,
// and, under a private Xvfb, that click-through panels let a click reach the window beneath
// without taking the focus.
#include "Burlix/ui/OverlayPanel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <QApplication>
#include <QPainter>

#include "Platform/Process.h"
#include "support/XvfbDisplay.h"
#include "support/XvfbTools.h"

namespace burlix {
namespace overlay_panel_tests {
namespace {

using Profile = OverlayPanel::Profile;

// A panel that paints an opaque square, so that its shape covers all of it.
class Square final : public OverlayPanel {
public:
    using OverlayPanel::OverlayPanel;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::darkCyan); }
};

class OverlayPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(OverlayPanelTest, EachProfileAsksForItsOwnWindowBehaviour) {
    struct Row {
        const char* what;
        Profile profile;
        bool clickThrough;
        bool expectClickThrough, bypassesManager;
    };
    const Row rows[] = {
        {"moving cue", Profile::movingCue, true, true, true},
        {"moving cue asked to take clicks", Profile::movingCue, false, true, true},
        {"fixed indicator", Profile::fixedIndicator, true, true, false},
        {"fixed indicator offering a switch", Profile::fixedIndicator, false, false, false},
        {"review stack", Profile::reviewStack, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Square panel(row.profile, row.clickThrough);
        const Qt::WindowFlags flags = panel.windowFlags();
        EXPECT_EQ(panel.isClickThrough(), row.expectClickThrough);
        EXPECT_EQ(flags.testFlag(Qt::X11BypassWindowManagerHint), row.bypassesManager);
        EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus)) << "never focused";
        EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(panel.isWindow());
    }
}

TEST_F(OverlayPanelTest, SimulatedShowingIsRecordedAndNeverReachesTheScreen) {
    Square panel(Profile::fixedIndicator);
    EXPECT_FALSE(panel.simulatesShowing()) << "off when made";
    EXPECT_FALSE(panel.isShown());
    panel.setSimulatesShowing(true);
    panel.show();
    EXPECT_TRUE(panel.isShown());
    EXPECT_FALSE(panel.isVisible()) << "no window appeared";
    panel.hide();
    EXPECT_FALSE(panel.isShown());
    panel.show();
    panel.close();
    EXPECT_FALSE(panel.isShown()) << "closing counts as hiding";

    // With the switch off again the window's own state answers, whatever was recorded.
    panel.show();
    panel.setSimulatesShowing(false);
    EXPECT_FALSE(panel.isShown());
    panel.setSimulatesShowing(true);
    EXPECT_FALSE(panel.isShown()) << "a show recorded before the switch went off is not revived";
    panel.setSimulatesShowing(false);
    panel.show();
    EXPECT_TRUE(panel.isShown());
    EXPECT_TRUE(panel.isVisible());

    // Turned on over a shown window it starts from that window, and hiding is still performed.
    panel.setSimulatesShowing(true);
    EXPECT_TRUE(panel.isShown());
    panel.hide();
    EXPECT_FALSE(panel.isShown());
    EXPECT_FALSE(panel.isVisible());
}

// --- under a private X display ---

TEST(OverlayPanelOnX, ClickThroughPanelsPassClicksToTheWindowBeneathAndTakeNoFocus) {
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

    struct Row {
        const char* what;
        Profile profile;
        bool clickThrough;
        bool passes;
        bool overrideRedirect;
    };
    // The stack takes clicks but not the focus: only its card asks for the focus, on the user's
    // click into it for its keys.
    const Row rows[] = {
        {"moving cue", Profile::movingCue, true, true, true},
        {"fixed indicator", Profile::fixedIndicator, true, true, false},
        {"review stack", Profile::reviewStack, true, false, false},  // shows that the click met the panel
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        beneath.focus();
        Square panel(row.profile, row.clickThrough);
        panel.setGeometry(40, 40, 60, 60);
        panel.show();
        const test::XId window = panel.winId();
        ASSERT_TRUE(test::waitUntilViewable(display, window));

        // A click inside the panel, then one beside it that always reaches the window beneath.
        ASSERT_TRUE(test::runTool(display, "xdotool", {"mousemove", "60", "60", "click", "1"}));
        ASSERT_TRUE(test::runTool(display, "xdotool", {"mousemove", "200", "200", "click", "1"}));
        std::optional<test::XTestWindow::ButtonEvent> first;
        do {
            first = beneath.nextButtonEvent();
        } while (first && !first->pressed);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->x == 60 && first->y == 60, row.passes) << "first press at " << first->x << "," << first->y;
        // The rest of this row's clicks, up to the press beside the panel.
        for (auto next = first; next && !(next->pressed && next->x == 200);) next = beneath.nextButtonEvent();
        QCoreApplication::processEvents();
        EXPECT_EQ(beneath.focused(), beneath.window()) << "the focus stayed where it was";
        EXPECT_FALSE(panel.isActiveWindow());

        const auto info = test::runTool(display, "xwininfo", {"-id", std::to_string(window)});
        ASSERT_TRUE(info);
        EXPECT_NE(info->find(row.overrideRedirect ? "Override Redirect State: yes" : "Override Redirect State: no"),
                  std::string::npos)
            << *info;
        panel.hide();
    }
}

}  // namespace
}  // namespace overlay_panel_tests
}  // namespace burlix
