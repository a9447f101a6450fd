#pragma once
// AppUpdater: the bridge between the application and an update framework. It starts the
// framework's updater once, mirrors its state into published properties that the menus, the
// settings rows and the control command read, and decides when a downloaded update is installed:
// the framework is told the application installs on quit itself, and the bridge then installs
// the ready update once the user has been idle for ten minutes (no input, no speech, no meeting,
// no recording), or at once when asked.
//
// No update framework exists for this program on Linux: the shared bridge runs over a stand-in
// whose start fails, so updates stay off for the run (the log says why) and no update items are
// shown. Tests drive the bridge with a scripted framework.
//
// Threads: the main actor only; the idle timer runs there every 5 s while an update is ready.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Published.h"

namespace burlix {

class PointerActivitySource;
class RecorderActivity;
class RoviroContextGuard;
class UserDefaults;

// The operations and callbacks of an update framework's updater object.
class UpdateFramework {
public:
    struct Update {
        std::string displayVersion;
        std::string buildVersion;
    };
    struct Error {
        std::string domain;
        int code = 0;
        std::string description;  // localized, for people
    };
    // The framework's own domain, and its code for "no update found", which is no error.
    static constexpr const char* errorDomain = "BurlixUpdateErrorDomain";
    static constexpr int noUpdateErrorCode = 1001;

    // The updater's delegate: called on the main actor.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void didFindValidUpdate(const Update& update) = 0;
        virtual void didNotFindUpdate() = 0;
        virtual void didFinishUpdateCycle(const std::optional<Error>& error) = 0;
        // True: the delegate takes over the installation and runs `install` when it chooses.
        virtual bool willInstallUpdateOnQuit(const Update& update, std::function<void()> install) = 0;
    };

    virtual ~UpdateFramework() = default;
    // Starts the updater with `delegate` (which outlives it); an error when it cannot.
    virtual std::expected<void, Error> start(Delegate& delegate) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool checks) = 0;
    virtual std::optional<Clock::Date> lastUpdateCheckDate() const = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // Delivers the current can-check flag at once and every new value after, on the main actor,
    // while the returned subscription is kept.
    virtual std::shared_ptr<void> observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;

    // The program's framework: none exists here, so its start fails.
    static std::unique_ptr<UpdateFramework> unavailable();
};

class AppUpdater final : private UpdateFramework::Delegate {
public:
    // What the idle rule reads of the user's activity; an empty entry counts as "no activity".
    struct Activity {
        std::function<double()> inputIdleSeconds;                   // since the last input event
        std::function<bool(double now)> speechActive;                // speech heard now
        std::function<std::optional<double>()> secondsSinceSpeech;   // as the context guard knows it
        std::function<bool()> inMeeting;
        std::function<bool(double now)> recording;
    };

    static constexpr double idleCheckSeconds = 5.0;
    static constexpr double idleInstallSeconds = 600.0;

    // The user's activity as the program knows it: the seconds since the last input event of any
    // kind on the display (0 without one: never idle), speech now, the seconds since speech and a
    // meeting as `guard` reports them (none: no speech, no meeting), and the recorder's state.
    static Activity programActivity(PointerActivitySource& input,
                                    std::function<std::shared_ptr<RoviroContextGuard>()> guard,
                                    const RecorderActivity& recorder);
    // The context guard of the session's current controller; set by the session's assembly.
    static inline std::function<std::shared_ptr<RoviroContextGuard>()> sessionContextGuard;

    // The application's bridge over `UpdateFramework::unavailable()`, the program's activity
    // (the display, `sessionContextGuard`, the shared recorder service), the standard user
    // defaults and the CPU ledger's counters. Created on first use, on the main actor.
    static AppUpdater& shared();

    AppUpdater(std::unique_ptr<UpdateFramework> framework, Activity activity, UserDefaults& defaults,
               PublicationCounters& counters, const Clock& clock = Clock::system());
    ~AppUpdater() override;
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // Published state; assign only through the bridge (the two preferences through their setters).
    Published<bool> isEnabled;
    Published<bool> canCheck;
    Published<std::optional<std::string>> readyVersion;
    Published<std::optional<Clock::Date>> lastChecked;
    Published<std::optional<std::string>> lastError;
    Published<std::optional<std::string>> checkStatus;
    Published<bool> installsWhenIdle;     // stored under "updatesInstallWhenIdle" after each change
    Published<bool> checksAutomatically;  // handed to the updater after each change

    // The running program's version: "<CFBundleShortVersionString> (<CFBundleVersion>)", "?" for
    // a missing part.
    static std::string currentVersion();

    void start();
    void checkInBackground();
    void restartToUpdate();
    void updateReady(const UpdateFramework::Update& update, std::function<void()> install);
    void installIfIdle();
    void clearReadyUpdate();

    bool hasUpdater() const { return started_; }
    bool hasInstallAction() const { return static_cast<bool>(installNow_); }

private:
    void didFindValidUpdate(const UpdateFramework::Update& update) override;
    void didNotFindUpdate() override;
    void didFinishUpdateCycle(const std::optional<UpdateFramework::Error>& error) override;
    bool willInstallUpdateOnQuit(const UpdateFramework::Update& update, std::function<void()> install) override;

    std::unique_ptr<UpdateFramework> framework_;
    Activity activity_;
    UserDefaults& defaults_;
    const Clock& clock_;
    bool started_ = false;
    std::function<void()> installNow_;
    std::unique_ptr<Timer> idleTimer_;
    double lastSpeech_ = 0;
    std::shared_ptr<void> canCheckObservation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace burlix
