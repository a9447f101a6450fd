#include "Burlix/actions/RoviroActionResult.h"

namespace burlix {

using Kind = RoviroActionResult::Kind;
using Speech = QuennivarCancellationResult;

RoviroActionResult RoviroActionResult::speech(QuennivarCancellationResult result, std::optional<std::string> utteranceID) {
    RoviroActionResult outcome;
    outcome.kind = Kind::speech;
    outcome.speechResult = result;
    outcome.utteranceID = std::move(utteranceID);
    return outcome;
}

RoviroActionResult RoviroActionResult::codexUnavailable(std::string why) {
    RoviroActionResult outcome;
    outcome.kind = Kind::codexUnavailable;
    outcome.text = std::move(why);
    return outcome;
}

RoviroActionResult RoviroActionResult::window(TalonWindowActionResult result) {
    RoviroActionResult outcome;
    outcome.kind = Kind::window;
    outcome.windowResult = result;
    return outcome;
}

RoviroActionResult RoviroActionResult::of(Kind kind) {
    RoviroActionResult outcome;
    outcome.kind = kind;
    return outcome;
}

std::string RoviroActionResult::message() const {
    switch (kind) {
        case Kind::speech:
            switch (speechResult) {
                case Speech::canceled: return "Quennivar utterance canceled";
                case Speech::inserted: return "Quennivar text inserted";
                case Speech::repeated: return "last dictation repeated";
                case Speech::extended: return "Quennivar utterance extended";
                case Speech::inputCleared: return "Input cleared";
                case Speech::noCurrentUtterance: return "no current Quennivar utterance";
                case Speech::expired: return "sound expired";
                case Speech::unavailable: return "Quennivar did not confirm cancellation";
            }
            return {};
        case Kind::codexUnavailable: return text;
        case Kind::window:
            switch (windowResult) {
                case TalonWindowActionResult::completed: return "Talon window action completed";
                case TalonWindowActionResult::expired: return "sound expired";
                case TalonWindowActionResult::unavailable: return "Talon window action unconfirmed";
            }
            return {};
        case Kind::speechUnavailableCodexUntouched: return "Quennivar did not confirm; Codex was not interrupted";
        case Kind::codexInterrupted: return "Codex turn interrupted";
        case Kind::codexIdle: return "no running Codex turn";
        case Kind::expired: return "sound expired";
        case Kind::performed: return "sent";
        case Kind::codexSent: return "Codex message sent";
    }
    return {};
}

std::string RoviroActionResult::diagnostic() const {
    switch (kind) {
        case Kind::speech: return "speech_" + std::string(rawValue(speechResult));
        case Kind::codexUnavailable: return "codex_unavailable";
        case Kind::window: return "window_" + std::string(rawValue(windowResult));
        case Kind::speechUnavailableCodexUntouched: return "speech_unavailable_codex_untouched";
        case Kind::codexInterrupted: return "codex_interrupted";
        case Kind::codexIdle: return "codex_idle";
        case Kind::expired: return "expired";
        case Kind::performed: return "performed";
        case Kind::codexSent: return "codex_sent";
    }
    return {};
}

CursorCueStyle RoviroActionResult::cursorCue(CursorCueStyle selected, bool pendingShown, CursorCueStyle nothing) const {
    if (selected == CursorCueStyle::off) return CursorCueStyle::off;
    const CursorCueStyle dismiss = pendingShown ? CursorCueStyle::dismissX : CursorCueStyle::off;
    switch (kind) {
        case Kind::speech:
            switch (speechResult) {
                case Speech::noCurrentUtterance: return nothing;
                case Speech::expired:
                case Speech::unavailable: return dismiss;
                default: return selected;
            }
        case Kind::window: return windowResult == TalonWindowActionResult::completed ? selected : dismiss;
        case Kind::codexInterrupted: return selected;
        case Kind::codexIdle: return CursorCueStyle::nothingToCancel;
        case Kind::performed: return pendingShown ? selected : CursorCueStyle::off;
        case Kind::codexSent: return CursorCueStyle::off;
        case Kind::codexUnavailable:
        case Kind::speechUnavailableCodexUntouched:
        case Kind::expired: return dismiss;
    }
    return dismiss;
}

RoviroActionResult interruptOutcome(const CodexCommandResult& result) {
    switch (result.kind) {
        case CodexCommandResult::Kind::confirmed: return RoviroActionResult::of(Kind::codexInterrupted);
        case CodexCommandResult::Kind::idle: return RoviroActionResult::of(Kind::codexIdle);
        case CodexCommandResult::Kind::failed: return RoviroActionResult::codexUnavailable(result.text);
    }
    return RoviroActionResult::codexUnavailable(result.text);
}

}  // namespace burlix
