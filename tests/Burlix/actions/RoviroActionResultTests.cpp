// Every outcome of a sound action: its status text, its diagnostic and the cue shown after it.
#include <gtest/gtest.h>

#include "Burlix/actions/RoviroActionResult.h"

namespace burlix {
namespace roviro_action_result_tests {
namespace {

using Kind = RoviroActionResult::Kind;
using Speech = QuennivarCancellationResult;
using Cue = CursorCueStyle;

// The cue rule's last column: `selected`, the nothing cue, a fixed style, a dismissal, or
// `performed`'s own.
enum class CueRule { selected, nothing, dismiss, nothingToCancel, off, selectedWhenPending };

TEST(RoviroActionResult, EachOutcomeHasItsTextDiagnosticAndCue) {
    struct Case {
        RoviroActionResult outcome;
        std::string message;
        std::string diagnostic;
        CueRule cue;
    };
    const auto speech = [](Speech result) { return RoviroActionResult::speech(result, std::nullopt); };
    const auto window = RoviroActionResult::window;
    const auto of = RoviroActionResult::of;
    const std::vector<Case> cases{
        {speech(Speech::canceled), "Quennivar utterance canceled", "speech_canceled", CueRule::selected},
        {speech(Speech::inserted), "Quennivar text inserted", "speech_inserted", CueRule::selected},
        {speech(Speech::repeated), "last dictation repeated", "speech_repeated", CueRule::selected},
        {speech(Speech::extended), "Quennivar utterance extended", "speech_extended", CueRule::selected},
        {speech(Speech::inputCleared), "Input cleared", "speech_input_cleared", CueRule::selected},
        {speech(Speech::noCurrentUtterance), "no current Quennivar utterance", "speech_no_current_utterance",
         CueRule::nothing},
        {speech(Speech::expired), "sound expired", "speech_expired", CueRule::dismiss},
        {speech(Speech::unavailable), "Quennivar did not confirm cancellation", "speech_unavailable", CueRule::dismiss},
        {RoviroActionResult::codexUnavailable("Codex did not confirm the send."), "Codex did not confirm the send.",
         "codex_unavailable", CueRule::dismiss},
        {window(TalonWindowActionResult::completed), "Talon window action completed", "window_completed",
         CueRule::selected},
        {window(TalonWindowActionResult::expired), "sound expired", "window_expired", CueRule::dismiss},
        {window(TalonWindowActionResult::unavailable), "Talon window action unconfirmed", "window_unavailable",
         CueRule::dismiss},
        {of(Kind::speechUnavailableCodexUntouched), "Quennivar did not confirm; Codex was not interrupted",
         "speech_unavailable_codex_untouched", CueRule::dismiss},
        {of(Kind::codexInterrupted), "Codex turn interrupted", "codex_interrupted", CueRule::selected},
        {of(Kind::codexIdle), "no running Codex turn", "codex_idle", CueRule::nothingToCancel},
        {of(Kind::expired), "sound expired", "expired", CueRule::dismiss},
        {of(Kind::performed), "sent", "performed", CueRule::selectedWhenPending},
        {of(Kind::codexSent), "Codex message sent", "codex_sent", CueRule::off},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.outcome.message(), c.message) << c.diagnostic;
        EXPECT_EQ(c.outcome.diagnostic(), c.diagnostic);
        for (bool pending : {false, true}) {
            const Cue expected = [&] {
                switch (c.cue) {
                    case CueRule::selected: return Cue::spark;
                    case CueRule::nothing: return Cue::nothingToInsert;
                    case CueRule::dismiss: return pending ? Cue::dismissX : Cue::off;
                    case CueRule::nothingToCancel: return Cue::nothingToCancel;
                    case CueRule::off: return Cue::off;
                    case CueRule::selectedWhenPending: return pending ? Cue::spark : Cue::off;
                }
                return Cue::off;
            }();
            EXPECT_EQ(c.outcome.cursorCue(Cue::spark, pending, Cue::nothingToInsert), expected)
                << c.diagnostic << " pending " << pending;
            EXPECT_EQ(c.outcome.cursorCue(Cue::off, pending, Cue::nothingToInsert), Cue::off)
                << c.diagnostic << ": a sound without a cue never shows one";
        }
    }
}

TEST(RoviroActionResult, OutcomesDifferByTheirPayload) {
    EXPECT_NE(RoviroActionResult::speech(Speech::canceled, "A"), RoviroActionResult::speech(Speech::canceled, "B"));
    EXPECT_NE(RoviroActionResult::codexUnavailable("a"), RoviroActionResult::codexUnavailable("b"));
    EXPECT_EQ(interruptOutcome(CodexCommandResult::failed("x")), RoviroActionResult::codexUnavailable("x"));
    EXPECT_EQ(interruptOutcome(CodexCommandResult::idle()), RoviroActionResult::of(Kind::codexIdle));
    EXPECT_EQ(interruptOutcome(CodexCommandResult::confirmed()), RoviroActionResult::of(Kind::codexInterrupted));
}

}  // namespace
}  // namespace roviro_action_result_tests
}  // namespace burlix
