#pragma once
// RoviroContextMonitor: feeds the context guard. On one serial queue ("context-feeds") it keeps a
// subscription to the Quennivar dictation application's activity socket
// (home/.local/share/quennivar/activity/events.sock), reads the meeting-state file
// (home/.local/state/quarnel.json) every 0.5 s, and owns the keyboard monitor while the typing
// switch is on. Everything it learns goes into the guard's state through `update`, and a 250 ms
// tick publishes the guard's status.
//
// Threads: the public operations queue their work and return at once; every field below is
// touched only on the queue. The guard's state only ever under the guard's lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Burlix/guards/RoviroGuardSettings.h"
#include "Burlix/guards/RoviroActivityLines.h"
#include "Platform/Files.h"

namespace burlix {

class Executor;
class ReadSource;
class RoviroContextGuard;
class RoviroKeyboardMonitor;
struct RoviroContextState;
class SerialQueue;
class Timer;

class RoviroContextMonitor final : public std::enable_shared_from_this<RoviroContextMonitor> {
public:
    struct Options {
        std::filesystem::path home;
        std::shared_ptr<Executor> target;     // null: the queue's own thread
        std::string displayName;              // the keyboard's display; empty: $DISPLAY
        std::function<double()> wallNow;      // seconds since 1970; null: the system clock
    };

    static std::shared_ptr<RoviroContextMonitor> make(std::weak_ptr<RoviroContextGuard> guard,
                                                      std::function<double()> clock, Options options,
                                                      RoviroGuardSettings settings, bool speechConsumerEnabled);
    ~RoviroContextMonitor();
    RoviroContextMonitor(const RoviroContextMonitor&) = delete;
    RoviroContextMonitor& operator=(const RoviroContextMonitor&) = delete;

    void start();
    void setSettings(const RoviroGuardSettings& settings);
    void setSpeechConsumerEnabled(bool enabled);
    void stop();

    // The socket's path under `home`.
    static std::filesystem::path socketPath(const std::filesystem::path& home);
    // The meeting-state file's path under `home`.
    static std::filesystem::path meetingPath(const std::filesystem::path& home);
    // The file at `path` when it is this user's private regular file (no link followed, mode
    // & 077 clear) of 1 to `limit` bytes; otherwise none.
    static std::optional<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t limit);
    // The executable of process `pid` (/proc/PID/exe); none when it cannot be read.
    static std::optional<std::string> executablePath(std::int32_t pid);

private:
    RoviroContextMonitor(std::weak_ptr<RoviroContextGuard> guard, std::function<double()> clock, Options options,
                         RoviroGuardSettings settings, bool speechConsumerEnabled);

    bool speechWanted() const { return settings_.speech || speechConsumerEnabled_; }
    void configure();
    void tick();
    void connectSpeech(double now);
    void disconnectSpeech(const std::string& reason);
    void closeLink();
    void readSpeech(std::uint64_t connection, std::int32_t pid);
    void readMeeting(double now);
    // Applies `change` through the guard (when this monitor is still its monitor) and publishes.
    void change(const std::function<void(RoviroContextState&)>& change);
    void publish();
    void setSpeechIssue(const std::string& issue);

    const std::weak_ptr<RoviroContextGuard> contextGuard_;
    const std::function<double()> clock_;
    const Options options_;
    std::unique_ptr<SerialQueue> queue_;
    RoviroGuardSettings settings_;
    bool speechConsumerEnabled_ = false;
    bool running_ = false;
    bool stopped_ = false;
    std::unique_ptr<Timer> timer_;
    std::shared_ptr<RoviroKeyboardMonitor> keys_;
    std::unique_ptr<ReadSource> speechSource_;
    UniqueFd descriptor_;
    std::uint64_t connection_ = 0;  // numbers each connection, so a late read of an older one is ignored
    std::optional<std::int32_t> speechPID_;
    std::optional<std::string> speechExecutable_;
    RoviroActivityLines lines_;
    std::optional<double> lastSpeechReceipt_;
    double reconnectAt_ = 0;
    double meetingReadAt_;
};

}  // namespace burlix
