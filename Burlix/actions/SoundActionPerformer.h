#pragma once
// The running program's action performer: each action runs through a fresh sound action runner
// with its default operations (or those a test's factory makes), with the controller's
// playback re-check bound as the action's validity check, and its outcome handed back in the
// form detection handling reads.
#include <functional>

#include "Burlix/actions/ActionPorts.h"
#include "Burlix/actions/RoviroInterruptActionRunner.h"

namespace burlix {

class SoundActionPerformer final : public ActionPerformer {
public:
    using RunnerFactory = std::function<RoviroInterruptActionRunner()>;

    // `makeRunner` builds the runner of each action; empty: the default operations.
    explicit SoundActionPerformer(RunnerFactory makeRunner = {});

    // Main actor.
    RoviroSoundAction actionFor(const RoviroSound& sound, const RoviroSoundSettings& settings, double at) override;
    void forget(const RoviroSound& sound) override;
    void forgetAll() override;
    // Any thread; `completion` runs on the thread that ends the action.
    bool perform(RoviroSoundAction action, double deadline, double insertSendWindow, std::function<bool()> stillValid,
                 std::function<void(ActionOutcome)> completion) override;

private:
    RunnerFactory makeRunner_;
    QuennivarInsertSendState insertSend_;  // main actor
};

// An outcome as detection handling reads it: its texts, whether Return was pressed instead of an
// insert (`performed`), what the dictation application did, and its cue rule.
ActionOutcome actionOutcome(const RoviroActionResult& result);

}  // namespace burlix
