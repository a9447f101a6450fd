// Cursor cue styles and targets: labels, the offered lists, the stored keys and the defaults of
// each kind of target, and stored choices a target does not offer.
#include "Burlix/controller/CursorCueTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Burlix/actions/CursorCueStyle.h"

namespace burlix {
namespace cursor_cue_target_tests {
namespace {

using Style = CursorCueStyle;
using Action = RoviroSoundAction;

TEST(CursorCueStyle, LabelsAndRawValuesAreExact) {
    EXPECT_EQ(label(Style::speechBlocked), "Blocked by speech");
    EXPECT_EQ(label(Style::dismissX), "Dismiss X");
    EXPECT_EQ(label(Style::originalPop), "Original pop");
    for (Style style : allCases<Style>()) EXPECT_FALSE(label(style).empty()) << rawValue(style);
    for (const char* text : {"Pulse", "", "ripple"}) EXPECT_EQ(fromRawValue<Style>(text), std::nullopt) << text;
    EXPECT_EQ(fromRawValue<Style>("speechBlocked"), Style::speechBlocked);
}

TEST(CursorCueTarget, OffersTwelveStylesUnderItsKey) {
    const CursorCueTarget targets[] = {CursorCueTarget::popClick(), CursorCueTarget::korvathHissScroll(),
                                       CursorCueTarget::roviro(RoviroSound::bell, Action::enter)};
    const char* keys[] = {"pop.click", "korvathHiss.scroll", "roviro.bell.enter"};
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        const auto styles = targets[i].styles();
        EXPECT_EQ(targets[i].key(), keys[i]);
        ASSERT_EQ(styles.size(), 12u) << keys[i];
        for (Style never : {Style::nothingToInsert, Style::pending, Style::speechBlocked}) {
            EXPECT_FALSE(targets[i].offers(never)) << keys[i];
        }
        EXPECT_EQ(styles[i == 0 ? 0 : 5], Style::originalPop) << keys[i];
    }
    const auto popStyles = CursorCueTarget::popClick().styles();
    EXPECT_EQ(popStyles[1], Style::pulse);
    EXPECT_EQ(popStyles.back(), Style::off);
    EXPECT_NE(CursorCueTarget::roviro(RoviroSound::bell, Action::enter), CursorCueTarget::roviro(RoviroSound::bell, Action::none));
}

TEST(CursorCueTarget, DefaultsFollowTheActionThenTheSound) {
    struct Row {
        CursorCueTarget target;
        Style expected;
    };
    const Row rows[] = {
        {CursorCueTarget::popClick(), Style::originalPop},
        {CursorCueTarget::korvathHissScroll(), Style::off},
        {CursorCueTarget::roviro(RoviroSound::bell2, Action::enter), Style::bellRing},
        {CursorCueTarget::roviro(RoviroSound::bell2, Action::none), Style::bellRing},
        {CursorCueTarget::roviro(RoviroSound::bell, Action::interruptCodexSession), Style::stopSign},
        {CursorCueTarget::roviro(RoviroSound::cluck, Action::speechOrCodex), Style::cancelSlash},
        {CursorCueTarget::roviro(RoviroSound::cluck, Action::cancelQuennivarUtterance), Style::cancelSlash},
        {CursorCueTarget::roviro(RoviroSound::cluck, Action::none), Style::pulse},
        {CursorCueTarget::roviro(RoviroSound::hum, Action::none), Style::off},
        {CursorCueTarget::roviro(RoviroSound::hum, Action::enter), Style::pulse},
    };
    for (const Row& row : rows) EXPECT_EQ(row.target.defaultStyle(), row.expected) << row.target.key();

    const CursorCueTarget bell = CursorCueTarget::roviro(RoviroSound::bell, Action::enter);
    EXPECT_EQ(bell.chosen({{"roviro.bell.enter", Style::orbit}}), Style::orbit);
    EXPECT_EQ(bell.chosen({{"roviro.bell.enter", Style::pending}}), Style::bellRing) << "not offered: the default";
    EXPECT_EQ(bell.chosen({{"roviro.bell.none", Style::orbit}}), Style::bellRing) << "another action's choice";
}

TEST(NothingCue, ActionsThatInsertSayNothingToInsertEveryOtherNothingToCancel) {
    const std::set<RoviroSoundAction> inserting{
        RoviroSoundAction::insertQuennivarUtterance, RoviroSoundAction::insertOrSendQuennivar,
        RoviroSoundAction::codexThenInsert, RoviroSoundAction::insertAndSendQuennivar,
        RoviroSoundAction::repeatQuennivarDictation};
    ASSERT_EQ(allCases<RoviroSoundAction>().size(), 16u);
    for (RoviroSoundAction action : allCases<RoviroSoundAction>()) {
        EXPECT_EQ(SoundAction::nothingCue(action), inserting.contains(action) ? CursorCueStyle::nothingToInsert
                                                                              : CursorCueStyle::nothingToCancel)
            << rawValue(action);
    }
}

}  // namespace
}  // namespace cursor_cue_target_tests
}  // namespace burlix
