#include "BurlixCore/sound/RoviroSoundAction.h"

#include <array>

namespace burlix {
namespace {

struct ActionEntry {
    RoviroSoundAction action;
    std::string_view rawValue;
    std::string_view title;
    std::optional<std::string_view> help;
    std::string_view waitingMessage;
    std::string_view dispatchFailureMessage;
    bool cueAtDispatch;
    bool cuePendingAtDispatch;
    bool handlesSpeech;
};

// One row per action, in the order of allCases.
constexpr std::array<ActionEntry, 16> kActions{{
    {RoviroSoundAction::none, "none", "Do nothing",
     std::nullopt,
     "no action", "", false, false, false},
    {RoviroSoundAction::toggleRecentWindows, "toggleRecentWindows", "Toggle recent windows",
     "Toggles between the current app’s two most recent windows. Requires Talon.",
     "waiting for Talon", "Talon unavailable or sound expired", false, false, false},
    {RoviroSoundAction::cycleAppWindows, "cycleAppWindows", "Cycle app windows",
     "Cycles through the current app’s windows in the window manager’s order. Requires Talon.",
     "waiting for Talon", "Talon unavailable or sound expired", false, false, false},
    {RoviroSoundAction::cancelQuennivarUtterance, "cancelQuennivarUtterance", "Cancel current Quennivar utterance",
     "Works while you’re speaking. Discards the current utterance and leaves Quennivar listening.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, true},
    {RoviroSoundAction::interruptCodexSession, "interruptCodexSession", "Interrupt current Codex session",
     "Stops the running turn in the focused Codex terminal. An idle session stays idle.",
     "waiting for Codex", "Codex interrupt unavailable or sound expired", false, true, true},
    {RoviroSoundAction::speechOrCodex, "speechOrCodex", "Cancel speech, otherwise interrupt Codex",
     "Cancels Quennivar’s current utterance first. If Quennivar confirms there’s nothing to cancel, stops the focused Codex turn.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired; Codex was not interrupted", false, true, true},
    {RoviroSoundAction::speechOrInputOrCodex, "speechOrInputOrCodex", "Cancel speech, clear input, then interrupt Codex",
     "Cancels speech and removes its visible words from the editor. Otherwise clears a nonempty Codex input box. Only an empty input allows interrupting Codex.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired; Codex was not interrupted", false, true, true},
    {RoviroSoundAction::sendCodexMessage, "sendCodexMessage", "Send Codex message",
     "Submits the focused Codex composer through Dovrantis.",
     "waiting for confirmation", "Codex send expired or Dovrantis unavailable", true, false, false},
    {RoviroSoundAction::enter, "enter", "Enter",
     "Presses Return through XTest; needs an X display.",
     "sent", "Enter needs an X display with XTest", true, false, false},
    {RoviroSoundAction::previousWindow, "previousWindow", "Previous window (Razer tap)",
     "Switches to the previous window through Selvrake.",
     "sent", "Selvrake unavailable", true, false, false},
    {RoviroSoundAction::recentApplications, "recentApplications", "Recent applications (Razer hold)",
     "Opens Selvrake’s recent-applications menu.",
     "sent", "Selvrake unavailable", true, false, false},
    {RoviroSoundAction::insertQuennivarUtterance, "insertQuennivarUtterance", "Insert Quennivar's current text now",
     "Inserts the text Quennivar's subtitle shows right away, without waiting for it to finalize.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
    {RoviroSoundAction::insertOrSendQuennivar, "insertOrSendQuennivar", "Insert Quennivar's text now, or send",
     "Inserts Quennivar's text now. With nothing to insert, presses Return if Quennivar inserted a phrase within the send window.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
    {RoviroSoundAction::codexThenInsert, "codexThenInsert", "Interrupt Codex, then insert Quennivar's text now",
     "Stops the running turn in the focused Codex terminal, then inserts the text Quennivar's subtitle shows right away. With Codex idle, just inserts.",
     "waiting for Codex, then Quennivar", "Codex and Quennivar unavailable or sound expired", false, true, false},
    {RoviroSoundAction::insertAndSendQuennivar, "insertAndSendQuennivar", "Insert Quennivar's text now and send",
     "Inserts the text Quennivar's subtitle shows right away, then presses Return after it. With nothing in flight, just presses Return.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
    {RoviroSoundAction::repeatQuennivarDictation, "repeatQuennivarDictation", "Repeat last Quennivar dictation",
     "Inserts Quennivar’s last dictation again into the focused field, if it was spoken in the last five minutes.",
     "waiting for Quennivar", "Quennivar unavailable or sound expired", false, true, false},
}};
static_assert([] {
    for (std::size_t i = 0; i < kActions.size(); ++i) {
        if (static_cast<std::size_t>(kActions[i].action) != i) return false;
    }
    return true;
}(), "the action table lists the cases in declaration order");

constexpr std::array<RoviroSoundAction, 16> kAllActions = [] {
    std::array<RoviroSoundAction, 16> all{};
    for (std::size_t i = 0; i < kActions.size(); ++i) all[i] = kActions[i].action;
    return all;
}();

const ActionEntry& entry(RoviroSoundAction action) {
    return kActions[static_cast<std::size_t>(action)];
}

}  // namespace

std::string_view rawValue(RoviroSoundAction action) { return entry(action).rawValue; }

template <>
std::span<const RoviroSoundAction> allCases<RoviroSoundAction>() {
    return kAllActions;
}

template <>
std::optional<RoviroSoundAction> fromRawValue<RoviroSoundAction>(std::string_view text) {
    return findRawValue<RoviroSoundAction>(text);
}

namespace SoundAction {

std::string_view title(RoviroSoundAction action) { return entry(action).title; }
std::optional<std::string_view> help(RoviroSoundAction action) { return entry(action).help; }
std::string_view waitingMessage(RoviroSoundAction action) { return entry(action).waitingMessage; }
std::string_view dispatchFailureMessage(RoviroSoundAction action) { return entry(action).dispatchFailureMessage; }
bool cueAtDispatch(RoviroSoundAction action) { return entry(action).cueAtDispatch; }
bool cuePendingAtDispatch(RoviroSoundAction action) { return entry(action).cuePendingAtDispatch; }
bool handlesSpeech(RoviroSoundAction action) { return entry(action).handlesSpeech; }

}  // namespace SoundAction
}  // namespace burlix
