#include "Burlix/actions/SoundActionPerformer.h"

namespace burlix {

SoundActionPerformer::SoundActionPerformer(RunnerFactory makeRunner) : makeRunner_(std::move(makeRunner)) {}

RoviroSoundAction SoundActionPerformer::actionFor(const RoviroSound& sound, const RoviroSoundSettings& settings,
                                                  double at) {
    return insertSend_.action(sound, settings, at);
}

void SoundActionPerformer::forget(const RoviroSound& sound) { insertSend_.calls.erase(sound); }

void SoundActionPerformer::forgetAll() { insertSend_.calls.clear(); }

bool SoundActionPerformer::perform(RoviroSoundAction action, double deadline, double insertSendWindow,
                                   std::function<bool()> stillValid, std::function<void(ActionOutcome)> completion) {
    const RoviroInterruptActionRunner runner = makeRunner_ ? makeRunner_() : RoviroInterruptActionRunner{};
    ActionValidity::Binding binding(std::move(stillValid));
    return runner.perform(action, deadline, insertSendWindow,
                          [completion = std::move(completion)](RoviroActionResult result) {
                              completion(actionOutcome(result));
                          });
}

ActionOutcome actionOutcome(const RoviroActionResult& result) {
    ActionOutcome outcome;
    outcome.message = result.message();
    outcome.diagnostic = result.diagnostic();
    outcome.performed = result.kind == RoviroActionResult::Kind::performed;
    if (result.kind == RoviroActionResult::Kind::speech) {
        if (result.speechResult == QuennivarCancellationResult::canceled)
            outcome.dictation = ActionOutcome::Dictation::canceled;
        if (result.speechResult == QuennivarCancellationResult::noCurrentUtterance)
            outcome.dictation = ActionOutcome::Dictation::noCurrentUtterance;
    }
    outcome.utteranceID = result.utteranceID;
    outcome.cursorCue = [result](CursorCueStyle selected, bool pendingShown, CursorCueStyle nothing) {
        return result.cursorCue(selected, pendingShown, nothing);
    };
    return outcome;
}

}  // namespace burlix
