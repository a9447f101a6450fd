#pragma once
// PopGatePorts: the pop road as the controller drives it: the switches that let each source's pops
// act, the event bridge's controls, and where a runaway stop is shown.
#include <functional>
#include <string>

#include "Burlix/popgate/PopRunawaySettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

// Lock-guarded switches read by the worker threads: template (Korvath) pops may act, Roviro
// pops may act, and the runaway emergency stop. Any thread.
class PopSourceSwitches {
public:
    virtual ~PopSourceSwitches() = default;
    virtual void setNativeEnabled(bool enabled) = 0;
    virtual void setRoviroEnabled(bool enabled) = 0;
    virtual void setEmergencyStopped(bool stopped) = 0;
};

// The event bridge as the controller drives it.
class PopBridgeControls {
public:
    // Runs on the thread that trips the bridge, with the pop's source and its detection time.
    using RunawayHandler = std::function<void(PopEventSource source, double detectedAt)>;

    virtual ~PopBridgeControls() = default;
    virtual void resetRunawayProtection() = 0;
    virtual void resetSequence() = 0;
    virtual void updateSequenceSettings(const RoviroSoundSettings& popSettings, double cooldownSeconds) = 0;
    // A bridge that keeps no runaway protection of its own may ignore this.
    virtual void updateRunawaySettings(const PopRunawaySettings&) {}
    // Replaces any earlier handler (the newest controller's handler is the one that runs).
    virtual void setRunawayHandler(RunawayHandler handler) = 0;
};

// Tells the user that the runaway stop latched. Any thread; returns at once.
class RunawayAlertDisplay {
public:
    virtual ~RunawayAlertDisplay() = default;
    virtual void show(const std::string& message) = 0;
};

// The desktop's own ways of telling the user that the runaway stop latched, for when the alert
// tool cannot: tried in this order until one shows the message. Each runs on the alert's queue,
// does its work on whatever thread it needs, and answers whether it showed the message; an empty
// one is passed over. The window's ways come from the screen, the notification from the session.
struct RunawayDesktopNotice {
    // What the tray offers now: whether its icon is visible, and whether the tray can show
    // messages at all (a visible icon on a tray without messages shows the user nothing).
    struct Tray {
        bool iconVisible = false;
        bool showsMessages = false;
    };
    // The tray as it is now; an empty answer where there is none.
    std::function<Tray()> tray;
    // The tray icon's message, asked for only where `tray` found the icon visible and messages
    // shown; false where it could not be handed over after all.
    std::function<bool(const std::string& title, const std::string& message)> trayMessage;
    // A notification of the desktop's notification service; false where none answers.
    std::function<bool(const std::string& title, const std::string& message)> notification;
    // The main window brought forward, headed by its runaway banner; false where there is none.
    std::function<bool()> raiseWindow;
};

}  // namespace burlix
