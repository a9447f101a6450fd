#pragma once
// RoviroSoundAction: the closed list of things a recognised sound can make the system do, with
// the texts shown for each and the flags that tell the controller how to cue and gate a sound
// that carries it. Carrying the actions out belongs to the controller. Stored settings hold the
// raw values (the case names).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class RoviroSoundAction {
    none,
    toggleRecentWindows,
    cycleAppWindows,
    cancelQuennivarUtterance,
    interruptCodexSession,
    speechOrCodex,
    speechOrInputOrCodex,
    sendCodexMessage,
    enter,
    previousWindow,
    recentApplications,
    insertQuennivarUtterance,
    insertOrSendQuennivar,
    codexThenInsert,
    insertAndSendQuennivar,
    repeatQuennivarDictation,
};

std::string_view rawValue(RoviroSoundAction action);
template <>
std::span<const RoviroSoundAction> allCases<RoviroSoundAction>();
template <>
std::optional<RoviroSoundAction> fromRawValue<RoviroSoundAction>(std::string_view text);

namespace SoundAction {

// The name shown in action pickers.
std::string_view title(RoviroSoundAction action);
// The explanation shown under the picker; none for `none`.
std::optional<std::string_view> help(RoviroSoundAction action);
// The status text of a dispatched action: what it waits for.
std::string_view waitingMessage(RoviroSoundAction action);
// The text shown when dispatching fails; empty for `none`.
std::string_view dispatchFailureMessage(RoviroSoundAction action);
// The controller shows the sound's cue when it dispatches these actions.
bool cueAtDispatch(RoviroSoundAction action);
// These actions wait for the dictation application or Codex: the controller shows a pending cue.
bool cuePendingAtDispatch(RoviroSoundAction action);
// Actions meant for use while the user speaks: with a speech gate on, speech does not block them.
bool handlesSpeech(RoviroSoundAction action);

}  // namespace SoundAction
}  // namespace burlix
