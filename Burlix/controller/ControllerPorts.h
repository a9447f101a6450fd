#pragma once
// The narrow faces of the objects the controller is handed and calls: the native processing
// worker, the hiss light, the catch-up stack and the system's permissions here; the pop source
// policy, event bridge and runaway alert (PopGatePorts.h), the context guard
// (RoviroGuardSettings.h), the template processing worker (TemplateProcessing.h) and the hiss
// scroll emitters (ActionPorts.h) beside the objects that implement them. The real objects
// implement them; tests hand in fakes. Each call's thread and lock are those of the real object:
// the controller calls them all on the main actor.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/actions/ActionPorts.h"
#include "Burlix/clips/TemplateProcessing.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/guards/RoviroGuardSettings.h"
#include "Burlix/popgate/PopGatePorts.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/review/CardSwitch.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Uuid.h"

namespace burlix {

struct QuennivarSpeechObservation;

struct SavedPop;

// A native (model) processing worker; every call hands work to its queue and returns.
class NativeProcessing {
public:
    virtual ~NativeProcessing() = default;
    virtual void update(const RoviroRecognizerSettings& settings) = 0;
    // No value: no speech-frames power threshold.
    virtual void setSpeechFramesPower(std::optional<float> threshold) = 0;
    virtual void setPartnerLookback(const PartnerLookbackSettings& settings) = 0;
    // The factor every frame power is multiplied by (the input's gate offset), and whether a
    // call's dip is measured against the room's level; both reach the worker on its own queue.
    virtual void setPowerScale(float scale) = 0;
    virtual void setRoomRelativeDip(bool roomRelative) = 0;
    // Whether the recogniser judges every window, not only those that may hold a sound (the
    // live monitor shows every window's scores); reaches the worker on its own queue.
    virtual void setJudgesEveryWindow(bool judges) = 0;
};

// The one hiss light shown while hissing extends an utterance.
class HissLightSwitch {
public:
    virtual ~HissLightSwitch() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual void hide() = 0;
    // Shows the light filled to `level` (0 leaves it unfilled) and schedules its hiding.
    virtual void update(float level) = 0;
};

// The catch-up stack of verdict cards, as far as the badge time switches it and the controller
// supplies its menu's card switches.
class CatchUpStackSwitch {
public:
    virtual ~CatchUpStackSwitch() = default;
    virtual bool isShown() const = 0;
    virtual void setShown(bool shown) = 0;
    virtual void presentIfNeeded() = 0;
    virtual void hidePanel() = 0;
    // The switches the stack's menu offers for the front card's sound. Stacks that show no menu
    // have nothing to offer them in.
    virtual void setCardSwitches(CardSwitchProvider provider) { (void)provider; }
};

// What the system allows: the microphone, and posting clicks and scrolls. On Linux the
// microphone is authorised when the sound server answers, and trust means a display is open
// with the XTest extension; waiting and refusal come only from test doubles.
class ControllerPermissions {
public:
    enum class Microphone { authorized, denied, restricted, notDetermined, unavailable };

    virtual ~ControllerPermissions() = default;
    virtual Microphone microphone() = 0;
    // Asks the user; `answer` may run on any thread.
    virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
    // Whether clicks and scrolls may be posted; with `prompt` the system asks the user (here:
    // logs what is missing).
    virtual bool isTrusted(bool prompt) = 0;

    // What the status line says while `isTrusted` is false: clicks and scrolls are posted through
    // XTest on the X display, so without one nothing can be clicked, and nothing the user grants
    // changes that; starting Burlix in an X11 session does.
    static constexpr std::string_view cannotClick = "Can't click: no X display with XTest — start Burlix in an X11 session";
    static constexpr std::string_view cannotScroll =
        "Can't scroll: no X display with XTest — start Burlix in an X11 session";
    static constexpr std::string_view cannotRoviroClick =
        "Roviro clicks need an X display with XTest — start Burlix in an X11 session";
};

// Keeps an observer registered while it lives; dropping it removes the observer. Move-only.
class ControllerSubscription {
public:
    ControllerSubscription() = default;
    explicit ControllerSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ControllerSubscription(ControllerSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    ControllerSubscription& operator=(ControllerSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    ControllerSubscription(const ControllerSubscription&) = delete;
    ControllerSubscription& operator=(const ControllerSubscription&) = delete;
    ~ControllerSubscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }

private:
    std::function<void()> cancel_;
};

// The shared objects whose news the controller follows: the model catalogue, the trained-model
// slot's recovery, the scoreboards' loading and the speech feed's subscribers. Every observer
// is called on the main actor; registration and the hook run on the main actor too.
class ControllerEvents {
public:
    virtual ~ControllerEvents() = default;
    // Each later change of the model catalogue (the value held at subscription does not count).
    virtual ControllerSubscription observeCatalog(std::function<void()> changed) = 0;
    // Each recovery of a model slot, with the location it was posted for (none: no location).
    virtual ControllerSubscription observeSlotRecovery(
        std::function<void(const std::optional<std::filesystem::path>& location)> recovered) = 0;
    // The trained-model folder of the model library.
    virtual std::filesystem::path trainedDirectory() const = 0;
    // The library model the installed trained model came from, and a model's card (installed,
    // catalogue or trained) by name; none where no library is told.
    virtual std::optional<std::string> activeModelName() const { return std::nullopt; }
    virtual std::optional<ModelCard> modelCard(std::string_view name) const {
        (void)name;
        return std::nullopt;
    }
    // Each (re)load of the scoreboards.
    virtual ControllerSubscription observeScoreboardsDidLoad(std::function<void()> loaded) = 0;
    // The speech feed's single subscriber-change hook: replaces any earlier one.
    virtual void setSpeechFeedSubscribersChanged(std::function<void(bool subscribed)> hook) = 0;
    // Whether a client subscribes to the speech feed now (read under the feed's lock).
    virtual bool speechFeedHasSubscribers() const = 0;
};

}  // namespace burlix
