#pragma once
// RoviroSpeechFeed: publishes the native recogniser's speech gate to other local programs (the
// Quennivar dictation application, chiefly) on a private Unix stream socket,
// home/.local/share/burlix/speech.sock (folder 0700, socket 0600). Each subscriber gets one JSON
// line at once on connecting, one on every transition and one every 0.25 s:
//
//   {"schema_version":1,"producer_id":UUID,"pid":N,"sequence":N,"uptime_seconds":T,
//    "speech":{"available":B[,"active":B,"observed_uptime_seconds":T[,"onset_uptime_seconds":T]
//              [,"model":S]]}}
//
// "available" is true when the model observed audio at most 0.5 s before the packet; only then do
// the other speech keys follow. What subscribers write is read and discarded; a peer of another
// user is disconnected at once; a subscriber that cannot take a whole packet in one send is
// dropped; at most 32 subscribers are kept, so one program cannot use up the descriptors.
//
// Threads: `lock_` guards the gate's state, `sequence_`, `subscribed_`, `history_` and the
// subscriber hook. All socket work runs on the "speech-feed" queue. The hook runs on the main actor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Platform/Files.h"
#include "Platform/Sockets.h"

namespace burlix {

class Executor;
class ReadSource;
class SerialQueue;
class Timer;

class RoviroSpeechFeed final : public NativeRoviroProcessingWorker::SpeechFeed,
                               public std::enable_shared_from_this<RoviroSpeechFeed> {
public:
    struct GateEvent {
        bool opened = false;
        double uptime = 0;
        std::optional<double> onsetUptime;
        bool unavailable = false;
        bool operator==(const GateEvent&) const = default;
    };

    struct Options {
        std::filesystem::path socketPath;   // empty: home/.local/share/burlix/speech.sock
        std::shared_ptr<Executor> target;   // the queue's target; null: a thread of its own
        std::function<double()> clock;      // uptime; null: the system clock
    };

    static constexpr std::size_t maximumSubscribers = 32;
    static constexpr double heartbeatSeconds = 0.25;
    static constexpr double historySeconds = 900;
    static constexpr double freshObservationSeconds = 0.5;

    // The feed of the process.
    static RoviroSpeechFeed& shared();
    static std::shared_ptr<RoviroSpeechFeed> make(Options options = {});
    ~RoviroSpeechFeed() override;
    RoviroSpeechFeed(const RoviroSpeechFeed&) = delete;
    RoviroSpeechFeed& operator=(const RoviroSpeechFeed&) = delete;

    // Binds and listens on the queue; a second start does nothing while listening. A failure
    // leaves the feed without a socket and is reported to `ServiceStarts` as "speech-feed".
    void start();
    // Ends the listener and every subscription and removes the socket file, unless another
    // process's socket has taken its place meanwhile; waits until done. A later `start` binds
    // again. For a clean quit.
    void stop();

    void record(const RoviroSpeechGateTransition& transition, std::optional<double> onsetUptime, double observedAt,
                const std::string& model) override;
    void markObserved(double at, const std::string& model) override;
    void markUnavailable() override;

    // Transitions of the last 900 s with uptime ≥ `since`, oldest first.
    std::vector<GateEvent> events(double since) const;
    bool hasSubscribers() const;
    // Called on the main actor whenever the feed gains its first or loses its last subscriber.
    void setSubscribersChanged(std::function<void(bool)> hook);
    const std::string& producerID() const { return producerID_; }
    // Waits until the queue's work so far has run (tests).
    void flush();

private:
    struct State {
        bool active = false;
        std::optional<double> onset;
        std::optional<double> observed;
        std::optional<std::string> model;
    };
    struct Client {
        UniqueFd fd;
        std::unique_ptr<ReadSource> source;
    };

    explicit RoviroSpeechFeed(Options options);
    double uptime() const;
    State snapshotLocked() const;
    void trimHistoryLocked(double latest);
    void bindAndListen();
    void acceptClients();
    void attach(UniqueFd fd);
    void drain(int fd);
    void broadcast(std::optional<State> snapshot);
    void queueBroadcast(State snapshot);
    void remove(int fd);
    void updateSubscribed();
    std::string packet(std::optional<State> snapshot);

    const Options options_;
    const std::string producerID_;
    std::unique_ptr<SerialQueue> queue_;

    // On the queue only.
    UniqueFd listener_;
    std::filesystem::path boundPath_;
    std::optional<sockets::BoundFile> bound_;  // the socket file the listener made
    std::unique_ptr<ReadSource> acceptSource_;
    std::unique_ptr<Timer> heartbeat_;
    std::map<int, Client> clients_;

    mutable std::mutex lock_;
    std::uint64_t sequence_ = 0;             // guarded by lock_
    State state_;                            // guarded by lock_
    bool subscribed_ = false;                // guarded by lock_
    std::vector<GateEvent> history_;         // guarded by lock_
    std::function<void(bool)> onSubscribersChanged_;  // guarded by lock_
};

}  // namespace burlix
