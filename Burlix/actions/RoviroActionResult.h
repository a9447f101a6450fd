#pragma once
// The one outcome of a sound action that was dispatched, with the text shown in the sound's
// status line, the snake_case diagnostic written to logs and the detection's action result, and
// the cursor cue shown after it.
#include <optional>
#include <string>

#include "Burlix/actions/ContextCommand.h"
#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/actions/QuennivarCancellationClient.h"
#include "Burlix/actions/TalonWindowAction.h"

namespace burlix {

struct RoviroActionResult {
    enum class Kind {
        speech,                           // the dictation application answered: `speechResult`, `utteranceID`
        codexUnavailable,                 // the Codex command failed: `text` says why
        window,                           // a Talon window action ended: `windowResult`
        speechUnavailableCodexUntouched,  // the dictation application did not confirm; Codex left alone
        codexInterrupted,
        codexIdle,
        expired,    // too late, or withdrawn
        performed,  // a fire-and-forget command was issued (Return, Selvrake)
        codexSent,
    };

    Kind kind = Kind::expired;
    QuennivarCancellationResult speechResult = QuennivarCancellationResult::unavailable;
    std::optional<std::string> utteranceID;
    std::string text;
    TalonWindowActionResult windowResult = TalonWindowActionResult::unavailable;

    static RoviroActionResult speech(QuennivarCancellationResult result, std::optional<std::string> utteranceID);
    static RoviroActionResult codexUnavailable(std::string why);
    static RoviroActionResult window(TalonWindowActionResult result);
    static RoviroActionResult of(Kind kind);  // a case without payload

    // The status text ("Quennivar utterance canceled", "sound expired", the Codex text, …).
    std::string message() const;
    // "speech_" + the result's raw value, "window_" + the result's raw value, or the case's code.
    std::string diagnostic() const;
    // The cue after the outcome: `off` whenever `selected` is `off`; else the outcome's own rule,
    // where a dismissal shows `dismissX` only when a pending cue was shown, and `nothing` is the
    // cue for an action that found nothing to act on.
    CursorCueStyle cursorCue(CursorCueStyle selected, bool pendingShown, CursorCueStyle nothing) const;

    bool operator==(const RoviroActionResult&) const = default;
};

// The Codex reply of an interrupt as an outcome: confirmed is `codexInterrupted`, idle is
// `codexIdle`, failed is `codexUnavailable` with its text.
RoviroActionResult interruptOutcome(const CodexCommandResult& result);

}  // namespace burlix
