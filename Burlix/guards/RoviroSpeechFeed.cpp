#include "Burlix/guards/RoviroSpeechFeed.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "BurlixCore/support/ServiceStarts.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/ReadSource.h"
#include "Platform/Sockets.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

// How the feed is named among the services whose start failed.
constexpr std::string_view serviceName = "speech-feed";
constexpr std::size_t feedSocketPathBytes = 103;
constexpr std::size_t drainBytes = 1024;

const Log& gateLog() {
    static const Log log(std::string(Bundle::identifier), "SpeechGate");
    return log;
}

template <typename Work>
void charged(Work&& work) {
    CPULedger::shared().measure(CPULedger::contextFeeds, std::forward<Work>(work));
}

}  // namespace

RoviroSpeechFeed& RoviroSpeechFeed::shared() {
    static std::shared_ptr<RoviroSpeechFeed>* feed = new std::shared_ptr<RoviroSpeechFeed>(make());
    return **feed;
}

std::shared_ptr<RoviroSpeechFeed> RoviroSpeechFeed::make(Options options) {
    return std::shared_ptr<RoviroSpeechFeed>(new RoviroSpeechFeed(std::move(options)));
}

RoviroSpeechFeed::RoviroSpeechFeed(Options options)
    : options_(std::move(options)), producerID_(Uuid::random().uuidString()) {
    const std::string label = std::string(Bundle::identifier) + ".speech-feed";
    queue_ = options_.target ? std::make_unique<SerialQueue>(label, options_.target) : std::make_unique<SerialQueue>(label);
}

RoviroSpeechFeed::~RoviroSpeechFeed() {
    heartbeat_.reset();
    acceptSource_.reset();
    for (auto& [fd, client] : clients_) client.source.reset();
    clients_.clear();
    queue_.reset();
}

double RoviroSpeechFeed::uptime() const { return options_.clock ? options_.clock() : Clock::system().uptime(); }

void RoviroSpeechFeed::flush() { queue_->sync([] {}); }

// --- the gate's state ---

RoviroSpeechFeed::State RoviroSpeechFeed::snapshotLocked() const { return state_; }

void RoviroSpeechFeed::trimHistoryLocked(double latest) {
    std::erase_if(history_, [latest](const GateEvent& event) { return event.uptime < latest - historySeconds; });
}

void RoviroSpeechFeed::record(const RoviroSpeechGateTransition& transition, std::optional<double> onsetUptime,
                              double observedAt, const std::string& model) {
    State snapshot;
    {
        std::lock_guard guard(lock_);
        state_.active = transition.isOpen;
        state_.onset = transition.isOpen ? onsetUptime : std::nullopt;
        state_.observed = observedAt;
        state_.model = model;
        history_.push_back({state_.active, observedAt, state_.onset, false});
        trimHistoryLocked(observedAt);
        snapshot = snapshotLocked();
    }
    queueBroadcast(snapshot);
    if (snapshot.active) {
        const std::string lead = snapshot.onset ? fmt::format("{:.2f}", observedAt - *snapshot.onset) : "?";
        gateLog().notice(fmt::format("Speech gate opened onsetLead={}s model={}", lead, model));
    } else {
        gateLog().notice(fmt::format("Speech gate closed model={}", model));
    }
}

void RoviroSpeechFeed::markObserved(double at, const std::string& model) {
    std::lock_guard guard(lock_);
    state_.observed = at;
    state_.model = model;
}

void RoviroSpeechFeed::markUnavailable() {
    State snapshot;
    {
        std::lock_guard guard(lock_);
        if (!state_.observed && !state_.active) {
            state_.active = false;
            state_.onset.reset();
            state_.observed.reset();
            return;
        }
        if (state_.active) {
            const double now = uptime();
            history_.push_back({false, now, std::nullopt, true});
            trimHistoryLocked(now);
        }
        state_.active = false;
        state_.onset.reset();
        state_.observed.reset();
        snapshot = snapshotLocked();
    }
    gateLog().notice("Speech gate unavailable (model off, failed or audio gap)");
    queueBroadcast(snapshot);
}

std::vector<RoviroSpeechFeed::GateEvent> RoviroSpeechFeed::events(double since) const {
    std::lock_guard guard(lock_);
    std::vector<GateEvent> found;
    std::copy_if(history_.begin(), history_.end(), std::back_inserter(found),
                 [since](const GateEvent& event) { return event.uptime >= since; });
    return found;
}

bool RoviroSpeechFeed::hasSubscribers() const {
    std::lock_guard guard(lock_);
    return subscribed_;
}

void RoviroSpeechFeed::setSubscribersChanged(std::function<void(bool)> hook) {
    std::lock_guard guard(lock_);
    onSubscribersChanged_ = std::move(hook);
}

// --- the socket ---

void RoviroSpeechFeed::start() {
    std::weak_ptr<RoviroSpeechFeed> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) charged([&] { self->bindAndListen(); });
    });
}

void RoviroSpeechFeed::bindAndListen() {
    if (listener_) return;
    const std::filesystem::path path = options_.socketPath.empty()
                                           ? TestRun::home() / ".local/share/burlix/speech.sock"
                                           : options_.socketPath;
    // The folder alone keeps other users out while the socket is bound; the process-wide
    // file-creation mask is never touched, since other threads create files meanwhile. A stale
    // socket of an earlier run is replaced; anything else at the path is left alone.
    // Subscribers see no socket either way; the status says why there is none.
    if (const auto folder = PopEventSocketServer::makeSocketDirectory(path.parent_path()); !folder) {
        return ServiceStarts::failed(serviceName, "socket folder unusable: " + folder.error().describe());
    }
    auto bound = sockets::bind(sockets::Kind::stream, path, feedSocketPathBytes, 0600, 8);
    if (!bound) return ServiceStarts::failed(serviceName, "socket bind failed: " + bound.error().describe());
    listener_ = std::move(*bound);
    boundPath_ = path;
    if (auto file = sockets::boundFile(path)) bound_ = *file;
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const PosixError error = PosixError::last();
        listener_.reset();
        return ServiceStarts::failed(serviceName, "socket setup failed: " + error.describe());
    }
    ServiceStarts::started(serviceName);
    std::weak_ptr<RoviroSpeechFeed> weak = weak_from_this();
    acceptSource_ = std::make_unique<ReadSource>(listener_.get(), queue_->executor(), [weak] {
        if (auto self = weak.lock()) charged([&] { self->acceptClients(); });
    });
    heartbeat_ = std::make_unique<Timer>(*queue_, heartbeatSeconds, heartbeatSeconds, [weak] {
        if (auto self = weak.lock()) charged([&] { self->broadcast(std::nullopt); });
    });
}

void RoviroSpeechFeed::stop() {
    queue_->sync([this] {
        heartbeat_.reset();
        acceptSource_.reset();
        for (auto& [fd, client] : clients_) client.source.reset();  // before the descriptors close
        clients_.clear();
        listener_.reset();
        // A socket left at the path would only tell subscribers a producer that is gone; one that
        // another process bound there since is its own.
        if (bound_) (void)sockets::removeBoundFile(boundPath_, *bound_);
        bound_.reset();
    });
    // Quitting: nobody is told that the subscribers left.
    std::lock_guard guard(lock_);
    subscribed_ = false;
}

void RoviroSpeechFeed::acceptClients() {
    for (;;) {
        auto accepted = sockets::accept(listener_.get());
        if (!accepted) return;
        const auto peer = sockets::peerCredentials(accepted->get());
        if (!peer || peer->uid != ::geteuid()) continue;  // closed as it goes out of scope
        if (clients_.size() >= maximumSubscribers) continue;
        attach(std::move(*accepted));
    }
}

void RoviroSpeechFeed::attach(UniqueFd fd) {
    const int descriptor = fd.get();
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return;
    std::weak_ptr<RoviroSpeechFeed> weak = weak_from_this();
    Client client;
    client.fd = std::move(fd);
    client.source = std::make_unique<ReadSource>(descriptor, queue_->executor(), [weak, descriptor] {
        if (auto self = weak.lock()) charged([&] { self->drain(descriptor); });
    });
    clients_.emplace(descriptor, std::move(client));
    const std::string line = packet(std::nullopt);
    const auto sent = sockets::send(descriptor, line);
    if (!sent || *sent != line.size()) remove(descriptor);
    updateSubscribed();
}

void RoviroSpeechFeed::drain(int fd) {
    if (!clients_.contains(fd)) return;
    char buffer[drainBytes];
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received > 0 || (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    remove(fd);
    updateSubscribed();
}

void RoviroSpeechFeed::remove(int fd) {
    auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    found->second.source.reset();  // before the descriptor closes
    clients_.erase(found);
}

void RoviroSpeechFeed::queueBroadcast(State snapshot) {
    std::weak_ptr<RoviroSpeechFeed> weak = weak_from_this();
    queue_->async([weak, snapshot] {
        if (auto self = weak.lock()) charged([&] { self->broadcast(snapshot); });
    });
}

void RoviroSpeechFeed::broadcast(std::optional<State> snapshot) {
    if (clients_.empty()) return;
    const std::string line = packet(std::move(snapshot));
    std::vector<int> dropped;
    for (const auto& [fd, client] : clients_) {
        const auto sent = sockets::send(fd, line);
        if (!sent || *sent != line.size()) dropped.push_back(fd);
    }
    if (dropped.empty()) return;
    for (const int fd : dropped) remove(fd);
    updateSubscribed();
}

void RoviroSpeechFeed::updateSubscribed() {
    const bool subscribed = !clients_.empty();
    std::function<void(bool)> hook;
    {
        std::lock_guard guard(lock_);
        if (subscribed_ == subscribed) return;
        subscribed_ = subscribed;
        hook = onSubscribersChanged_;
    }
    if (!hook) return;
    std::weak_ptr<RoviroSpeechFeed> weak = weak_from_this();
    MainActor::async([weak, hook, subscribed] {
        if (weak.lock()) hook(subscribed);
    });
}

std::string RoviroSpeechFeed::packet(std::optional<State> snapshot) {
    const double now = uptime();
    std::uint64_t sequence = 0;
    State state;
    {
        std::lock_guard guard(lock_);
        sequence = ++sequence_;
        state = snapshot ? *snapshot : state_;
    }
    json::Value speech = json::Value::object();
    const bool available = state.observed && now - *state.observed <= freshObservationSeconds;
    speech["available"] = available;
    if (available) {
        speech["active"] = state.active;
        speech["observed_uptime_seconds"] = std::min(*state.observed, now);
        if (state.onset) speech["onset_uptime_seconds"] = std::min(*state.onset, now);
        if (state.model) speech["model"] = *state.model;
    }
    json::Value object = json::Value::object();
    object["schema_version"] = 1;
    object["producer_id"] = producerID_;
    object["pid"] = static_cast<std::int64_t>(::getpid());
    object["sequence"] = sequence;
    object["uptime_seconds"] = now;
    object["speech"] = std::move(speech);
    auto text = json::compact(object);
    return (text ? *text : std::string()) + "\n";
}

}  // namespace burlix
