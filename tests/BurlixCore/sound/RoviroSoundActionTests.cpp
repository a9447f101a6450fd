#include "BurlixCore/sound/RoviroSoundAction.h"

#include <gtest/gtest.h>

#include <string>

namespace burlix {
namespace roviro_sound_action_tests {
namespace {

TEST(RoviroSoundAction, CasesTextsAndFlags) {
    using A = RoviroSoundAction;
    struct Row {
        A action;
        std::string rawValue, title, waiting, failure;
        bool cue, pending, speech;
    };
    const Row rows[] = {
        {A::none, "none", "Do nothing", "no action", "", false, false, false},
        {A::toggleRecentWindows, "toggleRecentWindows", "Toggle recent windows", "waiting for Talon",
         "Talon unavailable or sound expired", false, false, false},
        {A::cycleAppWindows, "cycleAppWindows", "Cycle app windows", "waiting for Talon",
         "Talon unavailable or sound expired", false, false, false},
        {A::cancelQuennivarUtterance, "cancelQuennivarUtterance", "Cancel current Quennivar utterance",
         "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, true},
        {A::interruptCodexSession, "interruptCodexSession", "Interrupt current Codex session", "waiting for Codex",
         "Codex interrupt unavailable or sound expired", false, true, true},
        {A::speechOrCodex, "speechOrCodex", "Cancel speech, otherwise interrupt Codex", "waiting for Quennivar",
         "Quennivar unavailable or sound expired; Codex was not interrupted", false, true, true},
        {A::speechOrInputOrCodex, "speechOrInputOrCodex", "Cancel speech, clear input, then interrupt Codex",
         "waiting for Quennivar", "Quennivar unavailable or sound expired; Codex was not interrupted", false, true,
         true},
        {A::sendCodexMessage, "sendCodexMessage", "Send Codex message", "waiting for confirmation",
         "Codex send expired or Dovrantis unavailable", true, false, false},
        {A::enter, "enter", "Enter", "sent", "Enter needs an X display with XTest", true, false, false},
        {A::previousWindow, "previousWindow", "Previous window (Razer tap)", "sent", "Selvrake unavailable", true,
         false, false},
        {A::recentApplications, "recentApplications", "Recent applications (Razer hold)", "sent",
         "Selvrake unavailable", true, false, false},
        {A::insertQuennivarUtterance, "insertQuennivarUtterance", "Insert Quennivar's current text now",
         "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
        {A::insertOrSendQuennivar, "insertOrSendQuennivar", "Insert Quennivar's text now, or send",
         "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
        {A::codexThenInsert, "codexThenInsert", "Interrupt Codex, then insert Quennivar's text now",
         "waiting for Codex, then Quennivar", "Codex and Quennivar unavailable or sound expired", false, true, false},
        {A::insertAndSendQuennivar, "insertAndSendQuennivar", "Insert Quennivar's text now and send",
         "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
        {A::repeatQuennivarDictation, "repeatQuennivarDictation", "Repeat last Quennivar dictation",
         "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
    };
    const auto all = allCases<RoviroSoundAction>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(all[i], row.action);
        EXPECT_EQ(rawValue(row.action), row.rawValue);
        EXPECT_EQ(fromRawValue<RoviroSoundAction>(row.rawValue), row.action);
        EXPECT_EQ(SoundAction::title(row.action), row.title);
        EXPECT_EQ(SoundAction::waitingMessage(row.action), row.waiting);
        EXPECT_EQ(SoundAction::dispatchFailureMessage(row.action), row.failure);
        EXPECT_EQ(SoundAction::cueAtDispatch(row.action), row.cue);
        EXPECT_EQ(SoundAction::cuePendingAtDispatch(row.action), row.pending);
        EXPECT_EQ(SoundAction::handlesSpeech(row.action), row.speech);
        // Every action but `none` explains itself; no action has both cues.
        EXPECT_EQ(SoundAction::help(row.action).has_value(), row.action != A::none);
        EXPECT_FALSE(row.cue && row.pending);
    }
    EXPECT_EQ(SoundAction::help(A::enter), "Presses Return through XTest; needs an X display.");
    EXPECT_EQ(SoundAction::help(A::recentApplications), "Opens Selvrake\u2019s recent-applications menu.");
    for (const std::string text : {"Enter", "", "None", "enter "}) {
        EXPECT_EQ(fromRawValue<RoviroSoundAction>(text), std::nullopt) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace roviro_sound_action_tests
}  // namespace burlix
