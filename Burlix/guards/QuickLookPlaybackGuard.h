#pragma once
// QuickLookPlaybackGuard: keeps the program from hearing the computer's own playback as mouth
// noises. While a watched player (the desktop's file previewer by default) plays to a guarded
// output and the output echo guard cannot compare the microphone with what is played, and while
// another component holds a mute lease, it keeps an external playback interval open in
// `PlaybackGuard`; the recognition paths that consult that record ignore what is heard meanwhile.
// It also owns the output tap that feeds the echo guard, tells the echo guard on every refresh
// whether guarded output plays and how late it reaches the listener, keeps a `Status` for the
// control socket, and reports the start and end of muting to `onMutingChanged` (the not-listening
// badge).
//
// Threads: all work runs on one serial queue, driven by the sound server's change subscription,
// a 1 s safety poll (only while enabled or leases exist), lease requests and settings changes.
// `hold` and `refreshedStatus` wait for the queue and must not be called from it (they abort
// with a message instead of hanging). `status` may be read from any thread; the state lock is
// held only while copying or writing it. `onMutingChanged` is called on the main actor.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Audio.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

class SystemOutputEcho;
class SystemOutputTap;
class UserDefaults;

class QuickLookPlaybackGuard {
public:
    struct Status {
        bool muting = false;
        std::vector<std::int32_t> playingPIDs;  // watched players running output, in the server's order
        std::optional<std::string> output;      // display name of the output in question
        bool outputChosen = false;              // that output is guarded
        std::optional<std::string> clip;        // anonymous name of the file playing when muting began
        std::int64_t mutedCount = 0;
        std::optional<std::string> lastStartedISO;
        std::map<std::string, std::int64_t> leases;  // unexpired leases per source
        std::vector<std::string> mutedFor;            // "quicklook" first, then lease sources ascending

        bool operator==(const Status&) const = default;
    };

    struct LeaseKey {
        std::string source;
        std::optional<std::string> lease;  // 16 lowercase hexadecimal digits when present
        auto operator<=>(const LeaseKey&) const = default;
    };
    struct Lease {
        double expires = 0;      // uptime seconds
        bool anyOutput = false;  // applies whatever the output and whether or not the guard is enabled
    };

    static constexpr std::size_t maximumLeases = 64;
    static constexpr double maximumLeaseSeconds = 30;
    static constexpr double safetyPollSeconds = 1;

    // What the guard is built on; the system's own where a field is empty.
    struct Environment {
        audio::OutputHardware* outputs = nullptr;
        audio::AudioHardware* listeners = nullptr;  // for the change subscription
        std::shared_ptr<audio::OutputTapHardware> tapHardware;
        UserDefaults* defaults = nullptr;
        SystemOutputEcho* echo = nullptr;
        const Clock* clock = nullptr;
        pid_t ownPID = 0;  // this process when 0
    };

    // The one guard of the program, created on first use with the system's environment.
    static QuickLookPlaybackGuard& shared();

    QuickLookPlaybackGuard();
    explicit QuickLookPlaybackGuard(Environment environment);
    // Stops the poll and the tap and removes the subscription; queued work is dropped.
    ~QuickLookPlaybackGuard();
    QuickLookPlaybackGuard(const QuickLookPlaybackGuard&) = delete;
    QuickLookPlaybackGuard& operator=(const QuickLookPlaybackGuard&) = delete;

    // Subscribes to the sound server's changes (once) and refreshes; returns at once.
    void start();
    // Refreshes with reason "settings" on the queue; returns at once.
    void settingsChanged();
    // Takes, renews (seconds > 0, at most 30) or releases (0) a mute lease, refreshes and returns
    // the status. An unknown source or malformed lease identifier returns the current status
    // without touching the queue.
    Status hold(const std::string& source, const std::optional<std::string>& lease, double seconds, bool anyOutput);
    // Refreshes with reason "requested" and returns the status.
    Status refreshedStatus();
    // A copy of the status, without refreshing.
    Status status() const;
    // The "ignoreQuickLookPlayback" setting: true unless stored as the Boolean false.
    static bool isEnabled(const UserDefaults& defaults);
    bool isEnabled() const;

    static const std::set<std::string, std::less<>>& leaseSources();
    // Exactly 16 characters, each 0-9 or a-f.
    static bool isLeaseID(std::string_view text);

    // Told on the main actor when muting starts (true) or ends (false). Set it on the main actor.
    void setOnMutingChanged(std::function<void(bool muting)> callback);

    // The watched players: "quickLookGuardProcesses" when it holds an array of strings, else the
    // desktop's file previewer.
    static std::set<std::string, std::less<>> watchedPlayers(const UserDefaults& defaults);
    // "clip-" and the first 6 bytes of the SHA-256 of the path's UTF-8 bytes in lowercase hex,
    // then "." and the path's extension (case unchanged) when it has one.
    static std::string displayName(const std::filesystem::path& path);
    // (descriptor, path) of every file the process has open; empty when they cannot be read.
    static std::vector<std::pair<int, std::string>> openPaths(pid_t pid);
    // The audio file with the highest descriptor among `openPaths`; none when there is none.
    static std::optional<std::string> openAudioFile(pid_t pid);

    // Whether the safety poll runs (waits for the queue; not from it).
    bool isPolling();

private:
    void refresh(const std::string& reason);
    void handleTapFailure(audio::OSStatus status);
    void startSafetyPoll();
    void stopSafetyPoll();
    void abortIfOnQueue(const char* operation) const;

    audio::OutputHardware& outputs_;
    audio::AudioHardware& listeners_;
    std::shared_ptr<audio::OutputTapHardware> tapHardware_;
    UserDefaults& defaults_;
    SystemOutputEcho& echo_;
    const Clock& clock_;
    const pid_t ownPID_;
    Log log_;

    mutable std::mutex stateMutex_;
    Status state_;  // guarded by stateMutex_
    std::function<void(bool)> onMutingChanged_;  // guarded by stateMutex_

    // Queue only:
    bool started_ = false;
    std::set<std::int32_t> watched_;
    std::optional<audio::ListenerID> subscription_;
    std::unique_ptr<Timer> safetyTimer_;
    std::unique_ptr<SystemOutputTap> tap_;
    bool fallbackLogged_ = false;
    std::map<LeaseKey, Lease> leases_;

    // Shared with the tap's failure callback, which acts only while the guard exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: destroyed first, so that no queued work outlives the fields it uses.
    SerialQueue queue_;
};

}  // namespace burlix
