#pragma once
// ActionPorts: what sounds do to other programs, as the controller asks for it: a sound's action
// and its outcome, and hiss scrolling.
#include <functional>
#include <optional>
#include <string>

#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/audio/HissScrollSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

// The result of one performed action, as the performer reports it.
struct ActionOutcome {
    enum class Dictation { none, canceled, noCurrentUtterance };
    std::string message;     // the status text after " · "
    std::string diagnostic;  // the ticket's action result ("acted", "speech_canceled", …)
    bool performed = false;  // the action did what was asked
    Dictation dictation = Dictation::none;
    std::optional<std::string> utteranceID;
    // The final cue: given the cue selected for the sound, whether a pending cue shows, and the
    // cue for nothing to act on. Empty: the selected cue.
    std::function<CursorCueStyle(CursorCueStyle selected, bool pendingShown, CursorCueStyle nothing)> cursorCue;
};

// Runs a sound's action on other programs.
class ActionPerformer {
public:
    virtual ~ActionPerformer() = default;
    // The action to run for this call (a quick second insert may become insert-or-send).
    virtual RoviroSoundAction actionFor(const RoviroSound& sound, const RoviroSoundSettings& settings, double at) = 0;
    // Forgets the sound's last insert.
    virtual void forget(const RoviroSound& sound) = 0;
    // Forgets every sound's last insert (a performer that keeps none has nothing to forget).
    virtual void forgetAll() {}
    // Starts the action before the uptime `deadline`; `stillValid` re-checks playback before it
    // commits. Returns whether it started; `completion` runs once, on any thread.
    virtual bool perform(RoviroSoundAction action, double deadline, double insertSendWindow,
                         std::function<bool()> stillValid, std::function<void(ActionOutcome)> completion) = 0;
};

// A hiss scroll emitter. Every call runs synchronously on the emitter's own queue.
class HissScrollEmitting {
public:
    virtual ~HissScrollEmitting() = default;
    virtual void reset() = 0;
    // A control update: scrolls at `speedLevel` (0 … 1) while both `isActive` and `isEnabled`
    // hold and the speed is above 0; otherwise stops.
    virtual void handle(bool isActive, float speedLevel, bool isEnabled, const HissScrollSettings& settings) = 0;
    // `handler` runs on the emitter's queue when posting a scroll fails for want of trust.
    virtual void setFailureHandler(std::function<void()> handler) = 0;
};

}  // namespace burlix
