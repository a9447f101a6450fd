// The stack's panel on a ManualExecutor and a FakeClock: presenting at the stored place, dragging
// and settling, the idle collapse and what keeps it away, the pill's expand, screen changes, the
// corner picker and the context menu as data.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace catch_up_stack_panel_tests {
namespace {

using CatchUpStackItem::Item;
using CatchUpPlacement::Rect;
using VerdictCardFace::StackDrag;
using CatchUpStackMenu::Entry;

class CatchUpStackPanelTest : public test::ReviewStackTest {
protected:
    Item offer(double offset) { return item("cluck", at("2026-03-01T11:59:00Z", offset)); }
    std::shared_ptr<CatchUpStack> stackWith(std::size_t cards) {
        auto stack = makeStack(&panel);
        for (std::size_t index = 0; index < cards; ++index) stack->acceptAdmittedOffer(offer(double(index)), true);
        return stack;
    }
    // Moves the fake clock in 1-second steps, running what falls due.
    void wait(double seconds) {
        for (int step = 0; step < int(seconds); ++step) {
            clock->advance(1);
            executor->runUntilIdle();
        }
    }
    void dragBy(CatchUpStack& stack, double dx, double dy) {
        panel.pointerAt = ScreenPoint{700, 400};
        stack.drag(StackDrag::began);
        panel.pointerAt = ScreenPoint{700 + dx / 2, 400 + dy / 2};
        stack.drag(StackDrag::moved);
        panel.pointerAt = ScreenPoint{700 + dx, 400 + dy};
        stack.drag(StackDrag::moved);
        stack.drag(StackDrag::ended);
    }

    test::RecordingPanel panel;
};

TEST_F(CatchUpStackPanelTest, ThePanelAndThePillStandAtTheStoredPlace) {
    (void)defaults.set("catchUpCorner", "topLeft");
    auto stack = stackWith(1);
    EXPECT_EQ(panel.frame, (Rect{6 - 70, 750, 370, 198}));
    stack->setCollapsed(true, false);
    EXPECT_EQ(panel.frame, (Rect{6, 864, 118, 30}));
    panel.screen.reset();  // no screen: the 1440 × 900 stand-in
    stack->expand();
    EXPECT_FALSE(stack->collapsed());
    EXPECT_EQ(defaults.boolean("catchUpCollapsed"), false);
    EXPECT_EQ(defaults.boolean("catchUpAutoCollapsed"), false);
    EXPECT_EQ(panel.calls.back(), "present card cluck 1");
}

TEST_F(CatchUpStackPanelTest, ADragMovesThePanelAndTheDropSnapsOrStaysWhereItFell) {
    auto stack = stackWith(1);
    const Rect home = *panel.frame;
    Log::Capture capture;
    dragBy(*stack, -100, 0);
    // 100 pt from bottom right with the default 160: snapped back home.
    EXPECT_EQ(panel.frame, home);
    EXPECT_EQ(panel.calls.back(), "move animated");
    EXPECT_EQ(defaults.number("catchUpNudgeX"), 0);
    dragBy(*stack, -170, 58);
    EXPECT_EQ(CatchUpStack::corner(defaults), CatchUpCorner::bottomRight);
    EXPECT_EQ(defaults.number("catchUpNudgeX"), -170);
    EXPECT_EQ(defaults.number("catchUpNudgeY"), 58);
    EXPECT_EQ(panel.frame, (Rect{1064 - 170, 6 + 58, 370, 198}));
    std::vector<std::string> lines = capture.systemMessages();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("Stack dropped"); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Stack dropped 100 pt from bottomRight (was bottomRight)");
    EXPECT_EQ(lines[1], "Stack dropped 179 pt from bottomRight (was bottomRight)");
}

TEST_F(CatchUpStackPanelTest, TheCollapsedPillIsDroppedAgainstThePillPlaces) {
    auto stack = stackWith(2);
    stack->setCollapsed(true, false);
    dragBy(*stack, -1300, 0);  // 10 pt from the bottom left pill place
    EXPECT_EQ(CatchUpStack::corner(defaults), CatchUpCorner::bottomLeft);
    EXPECT_EQ(panel.frame, (Rect{6, 6, 118, 30}));
}

TEST_F(CatchUpStackPanelTest, AScreenChangeMovesThePanelHomeButNotWhileDragged) {
    auto stack = stackWith(1);
    panel.screen = Rect{0, 0, 1300, 800};
    panel.pointerAt = ScreenPoint{10, 10};
    stack->drag(StackDrag::began);
    panel.calls.clear();
    stack->screenChanged();
    EXPECT_TRUE(panel.calls.empty());
    stack->drag(StackDrag::ended);  // 140 pt from the new home: snapped
    panel.calls.clear();
    stack->screenChanged();
    EXPECT_EQ(panel.calls, (std::vector<std::string>{"move"}));
    EXPECT_EQ(panel.frame, (Rect{1300 - 306 - 70, 6, 370, 198}));
}

TEST_F(CatchUpStackPanelTest, AnIdleStackCollapsesAfterItsTimeButNotWhilePlayingOrPointedAt) {
    struct Case {
        const char* name;
        std::optional<double> seconds;  // stored "catchUpAutoCollapseSeconds"
        bool pointerOver, playing;
        double after;
        bool collapsed;
    };
    const Case cases[] = {
        {"not yet at 58 s", std::nullopt, false, false, 58, false},
        {"by 62 s", std::nullopt, false, false, 62, true},
        {"never", 0.0, false, false, 300, false},
        {"a 30 s choice", 30.0, false, false, 32, true},
        {"the pointer on the card", std::nullopt, true, false, 120, false},
        {"a clip playing", std::nullopt, false, true, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel = test::RecordingPanel();
        (void)defaults.remove("catchUpAutoCollapseSeconds");
        if (c.seconds) (void)defaults.set("catchUpAutoCollapseSeconds", *c.seconds);
        (void)defaults.set("catchUpCollapsed", false);
        (void)defaults.set("catchUpAutoCollapsed", false);
        playback.seconds = 1000;
        auto stack = stackWith(1);
        panel.pointerOver = c.pointerOver;
        if (c.playing) stack->play("/clips/a.flac");
        wait(c.after);
        EXPECT_EQ(stack->collapsed(), c.collapsed);
        EXPECT_EQ(stack->autoCollapsed(), c.collapsed);
        stack->stopPlaying();
    }
}

TEST_F(CatchUpStackPanelTest, AnAutomaticCollapseOverAManualOneKeepsItManual) {
    auto stack = stackWith(1);
    stack->setCollapsed(true, false);
    stack->setCollapsed(true, true);
    EXPECT_FALSE(stack->autoCollapsed());
    wait(70);  // the pill has no idle timer
    EXPECT_TRUE(stack->collapsed());
}

TEST_F(CatchUpStackPanelTest, PickingACornerClearsTheNudgeAndPresentsThere) {
    (void)defaults.set("catchUpNudgeX", -300.0);
    auto stack = stackWith(1);
    stack->pickCorner(CatchUpCorner::topRight);
    EXPECT_EQ(defaults.string("catchUpCorner"), "topRight");
    EXPECT_EQ(defaults.number("catchUpNudgeX"), 0);
    EXPECT_EQ(panel.frame, (Rect{1134 - 70, 750, 370, 198}));
    EXPECT_EQ(panel.calls.back(), "present card cluck 1");
}

TEST_F(CatchUpStackPanelTest, TheMenuFollowsTheStackAsItStands) {
    struct Case {
        const char* name;
        std::size_t cards;
        bool collapsed;
        std::optional<std::string> storedText;
        std::optional<double> storedSeconds;
        bool skip, bulk;
        const char* collapseTitle;
        std::optional<std::string> tickedSeconds;
    };
    const Case cases[] = {
        {"empty", 0, false, std::nullopt, std::nullopt, false, false, "Collapse", "After 1 min"},
        {"collapsed", 2, true, "soon", std::nullopt, false, true, "Expand", "After 1 min"},
        {"expanded", 2, false, std::nullopt, 45.0, true, true, "Collapse", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel = test::RecordingPanel();
        (void)defaults.set("catchUpCollapsed", c.collapsed);
        (void)defaults.remove("catchUpAutoCollapseSeconds");
        if (c.storedText) (void)defaults.set("catchUpAutoCollapseSeconds", *c.storedText);
        if (c.storedSeconds) (void)defaults.set("catchUpAutoCollapseSeconds", *c.storedSeconds);
        auto stack = stackWith(c.cards);
        const CatchUpStackMenu::Menu menu = stack->contextMenu();
        const std::string count = std::to_string(c.cards);
        ASSERT_TRUE(CatchUpStackMenu::find(menu, "Skip"));
        EXPECT_EQ(CatchUpStackMenu::find(menu, "Skip")->enabled, c.skip);
        EXPECT_EQ(CatchUpStackMenu::find(menu, "Skip all (" + count + ")")->enabled, c.bulk);
        EXPECT_EQ(CatchUpStackMenu::find(menu, "Reject all (" + count + ")")->enabled, c.bulk);
        EXPECT_TRUE(CatchUpStackMenu::find(menu, c.collapseTitle));
        EXPECT_TRUE(CatchUpStackMenu::find(menu, "Newest on top")->checked);
        std::optional<std::string> ticked;
        for (const Entry& row : CatchUpStackMenu::find(menu, "Auto-collapse")->children) {
            if (row.checked) ticked = row.title;
        }
        EXPECT_EQ(ticked, c.tickedSeconds);
        EXPECT_EQ(menu.entries.back().kind, Entry::Kind::cornerPicker);
    }
}

TEST_F(CatchUpStackPanelTest, MenuItemsRunThroughTheirTagsAndCardSwitchesJoinTheMenu) {
    auto stack = stackWith(2);
    std::vector<std::string> turnedOff;
    stack->setCardSwitches([&turnedOff](const std::string& sound) {
        return std::vector<CardSwitch>{{"Turn off " + sound + " cards", [&turnedOff, sound] { turnedOff.push_back(sound); }},
                                       {"Turn off all cards", [&turnedOff] { turnedOff.push_back("all"); }}};
    });
    const CatchUpStackMenu::Menu menu = stack->contextMenu();
    const Entry* mine = CatchUpStackMenu::find(menu, "Turn off cluck cards");
    ASSERT_TRUE(mine);
    stack->runMenuItem(mine->tag);
    EXPECT_EQ(turnedOff, (std::vector<std::string>{"cluck"}));
    stack->runMenuItem(CatchUpStackMenu::find(menu, "After 5 min")->tag);
    EXPECT_EQ(defaults.number("catchUpAutoCollapseSeconds"), 300);
    stack->runMenuItem(CatchUpStackMenu::find(menu, "Collapse")->tag);
    EXPECT_TRUE(stack->collapsed());
    // A later menu hands out new tags; an unknown tag does nothing.
    const CatchUpStackMenu::Menu later = stack->contextMenu();
    EXPECT_GT(CatchUpStackMenu::find(later, "Skip")->tag, CatchUpStackMenu::find(menu, "Snap distance")->children.back().tag);
    stack->runMenuItem(100000);
}

}  // namespace
}  // namespace catch_up_stack_panel_tests
}  // namespace burlix
