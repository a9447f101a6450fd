#pragma once
// ControlledController: what the control dispatch reads from the application's controller. The
// controller implements it; the dispatch sees nothing else of it, so that the commands can be
// built and tested before (and apart from) the controller itself.
//
// Every member is called on the main actor, where the controller lives.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/controller/BlockerSpanLog.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

class ControlledController {
public:
    virtual ~ControlledController() = default;

    // The live model choice.
    virtual RoviroModelChoice roviroModel() const = 0;
    // The per-sound settings stored for the current model; sounds without an entry use their
    // defaults.
    virtual RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings() const = 0;
    // The native recogniser's pop and cluck settings.
    virtual RoviroRecognizerSettings nativeRoviroSettings() const = 0;
    // The newest records of applied model settings, oldest first.
    virtual std::vector<std::string> modelSettingsLog() const = 0;
    // The settings that are in force for `sound` (stored, else its defaults, with the speech gate
    // and calibrated cutoff applied).
    virtual RoviroSoundSettings settings(const RoviroSound& sound) const = 0;
    // The blocker spans kept, oldest first.
    virtual std::vector<BlockerSpanLog::Entry> blockerSpans() const = 0;
    // Whether the partner-lookback rule acts, and its settings.
    virtual bool partnerLookbackLive() const = 0;
    virtual PartnerLookbackSettings partnerLookbackSettings() const = 0;
    // The "prefs" command on the controller behind this view: applies the request's changes and
    // lists every preference row. None when no controller stands behind it (a stand-in): the
    // command is then refused as during recovery.
    virtual std::optional<json::Value> preferences(const json::Value& request) = 0;
    // The value preference row `key` shows; null when no controller stands behind this view.
    virtual json::Value preferenceValue(const std::string& key) const = 0;

    // Changes the control commands make.
    // Makes `choice` the live model; `reload` loads it anew even when it is already live.
    virtual void setRoviroModel(RoviroModelChoice choice, bool reload) = 0;
    // Stores a sound's new settings. A change that a compound would not admit is dropped
    // silently: nothing is stored and nothing is said.
    virtual void setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound) = 0;
    // Replaces the recogniser settings (their effects apply them).
    virtual void setNativeRoviroSettings(const RoviroRecognizerSettings& settings) = 0;
    // Sets (or clears, with none) a sound's catch rate and takes the calibrated cutoff.
    virtual void setCatchRate(std::optional<float> recall, const RoviroSound& sound) = 0;
    // The shadow models. Setting a key runs the controller's own handling (normalising,
    // persisting, reconfiguring the comparison), as any other change of it does.
    virtual std::optional<std::string> shadowModelKey() const = 0;
    virtual void setShadowModelKey(std::optional<std::string> key) = 0;
    virtual std::vector<std::string> silentShadowKeys() const = 0;
    virtual void setSilentShadowKeys(std::vector<std::string> keys) = 0;
    // The scoreboard of the current live/shadow pair.
    virtual ShadowScoreboard shadowScoreboard() const = 0;
    // The sounds only the shadow knows, and the components of its compounds; empty without one.
    virtual std::set<std::string> shadowOnlySounds() const = 0;
    virtual std::set<std::string> shadowComponentSounds() const = 0;
    // The live model's display name.
    virtual std::string liveModelName() const = 0;
    // Output keys of the silent shadows whose workers run now, in the set's order.
    virtual std::vector<std::string> runningSilentShadows() const = 0;
    // Applies the active trained model's recommended settings (`force`: whoever owns them);
    // true when they are in force afterwards.
    virtual bool applyActiveModelSettings(bool force) = 0;

    // Missed calls. Every `done` runs once, on the main actor, possibly seconds later.
    struct PreparedMissedCall {
        Uuid token;
        double seconds = 0;                   // the audio kept before the press
        std::vector<std::string> horseCalls;  // the horse-call clips already saved in its window
    };
    // Cuts the last seconds of audio under a new token; none when no audio could be cut.
    virtual void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) = 0;
    // Whether a prepared capture was removed.
    virtual void discardMissedCall(const Uuid& token, std::function<void(bool)> done) = 0;
    // A save's reply (all but "ok": the folder, the candidates and the hot key's state), or none
    // when nothing was saved; for a save held for a passing cause, the held reply at once
    // (`MissedCallCommands::heldReply`), and nothing more when the save ends.
    using MissedCallSaved = std::function<void(std::optional<json::Value> reply)>;
    // The hot key's one-step capture, press notice included.
    virtual void recordMissedCall(MissedCallSaved done) = 0;
    // Saves a prepared capture; the save is shown on screen, the press never was.
    virtual void commitMissedCall(const Uuid& token, MissedCallSaved done) = 0;
};

}  // namespace burlix
