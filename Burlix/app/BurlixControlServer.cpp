#include "Burlix/app/BurlixControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Sockets.h"
#include "Platform/Text.h"

namespace burlix {

// --- completion -----------------------------------------------------------------------------

struct BurlixControlServer::Completion::Guard {
    explicit Guard(Receiver givenReceiver) : receiver(std::move(givenReceiver)) {}
    ~Guard() {
        if (receiver) receiver(std::nullopt);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    std::mutex mutex;
    Receiver receiver;  // guarded by mutex; empty once a reply went out
};

BurlixControlServer::Completion::Completion(Receiver receiver)
    : guard_(std::make_shared<Guard>(std::move(receiver))) {}

void BurlixControlServer::Completion::operator()(json::Value reply) const {
    Receiver receiver;
    {
        std::lock_guard lock(guard_->mutex);
        receiver = std::exchange(guard_->receiver, nullptr);
    }
    if (receiver) receiver(std::move(reply));
}

// --- shared connection state ----------------------------------------------------------------

// One connection being served, as the listener sees it when it looks for a slot.
struct BurlixControlServer::Client {
    std::uint64_t arrival = 0;  // accept order: the earlier of two clients owing a line as long leaves
    double lineDue = 0;         // uptime by which the next complete line is owed
    bool answering = false;     // a line of it is being answered: never displaced meanwhile
    bool displaced = false;     // its slot went to a newer client; it sends `idleError` and ends
};

// What connection threads use, held by shared pointer.
struct BurlixControlServer::Shared {
    Options options;
    mutable std::mutex lock;
    std::size_t activeClients = 0;      // guarded by lock: slots held (displaced clients hold none)
    std::uint64_t arrivals = 0;         // guarded by lock
    std::map<int, Client> connections;  // guarded by lock: descriptors being served
};

// The listening socket and the thread that accepts on it; owned by the listener queue.
struct BurlixControlServer::Listener {
    UniqueFd socket;
    std::optional<sockets::BoundFile> file;  // the socket file the listener made at the path
    UniqueFd stopEvent;
    std::thread thread;
};

namespace {

const std::string& productIdentifier() {
    static const std::string identifier = "Burlix";
    return identifier;
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \r") == std::string_view::npos;
}

bool isQuitRequest(std::string_view line) {
    const auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return false;
    const auto command = parsed->find("cmd");
    return command != parsed->end() && command->is_string() && command->get<std::string>() == "quit";
}

bool prepare(int fd, double timeoutSeconds) {
    const auto peer = sockets::peerCredentials(fd);
    if (!peer || peer->uid != ::getuid()) return false;
    // Every send passes MSG_NOSIGNAL, which is what keeps a closed peer from raising SIGPIPE.
    (void)sockets::setTimeouts(fd, timeoutSeconds, timeoutSeconds);
    return true;
}

}  // namespace

std::string_view BurlixControlServer::leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++characters;
    }
    return text.substr(0, end);
}

// --- lifecycle ------------------------------------------------------------------------------

const std::filesystem::path& BurlixControlServer::socketURL() {
    static const std::filesystem::path path = TestRun::home() / ".local/share/burlix/control.sock";
    return path;
}

BurlixControlServer& BurlixControlServer::shared() {
    static BurlixControlServer* server = new BurlixControlServer(Options{.socketPath = socketURL()});
    return *server;
}

BackgroundThreads& BurlixControlServer::commandThreads() {
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

BurlixControlServer::BurlixControlServer(Options options)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      connections_(std::make_unique<BackgroundThreads>()),
      listenerQueue_(std::make_unique<SerialQueue>(productIdentifier() + ".control-listener")) {
    shared_->options = options_;
}

BurlixControlServer::~BurlixControlServer() {
    listenerQueue_->sync([this] { stopListener(); });
    listenerQueue_.reset();
    endConnections();
}

void BurlixControlServer::endConnections() { connections_->stopAndWait(); }

void BurlixControlServer::start() {
    listenerQueue_->async([this] { startListener(); });
}

void BurlixControlServer::stop() {
    listenerQueue_->async([this] { stopListener(); });
}

void BurlixControlServer::flush() {
    listenerQueue_->sync([] {});
}

bool BurlixControlServer::isListening() const {
    return listenerQueue_->sync([this] { return listener_ != nullptr; });
}

std::size_t BurlixControlServer::activeClients() const {
    std::lock_guard lock(shared_->lock);
    return shared_->activeClients;
}

std::size_t BurlixControlServer::answeringClients() const {
    std::lock_guard lock(shared_->lock);
    return static_cast<std::size_t>(std::ranges::count_if(
        shared_->connections, [](const auto& entry) { return entry.second.answering && !entry.second.displaced; }));
}

void BurlixControlServer::startListener() {
    if (listener_) return;
    const std::filesystem::path& path = options_.socketPath;
    std::error_code folderError;
    std::filesystem::create_directories(path.parent_path(), folderError);
    if (folderError) {
        Log::line("Control socket directory failed: " + folderError.message());
        return;
    }
    auto socket = sockets::bind(sockets::Kind::stream, path, options_.maximumPathBytes, 0600, 8);
    if (!socket) {
        Log::line(fmt::format("Control socket bind/listen failed: {}", socket.error().code));
        return;
    }
    std::optional<sockets::BoundFile> file;
    if (const auto bound = sockets::boundFile(path)) file = *bound;
    UniqueFd stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent) {
        const int error = errno;
        if (file) (void)sockets::removeBoundFile(path, *file);
        Log::line(fmt::format("Control socket() failed: {}", error));
        return;
    }
    auto listener = std::make_unique<Listener>();
    listener->socket = std::move(*socket);
    listener->file = file;
    listener->stopEvent = std::move(stopEvent);
    const int listening = listener->socket.get();
    const int stopping = listener->stopEvent.get();
    // The listener thread ends (stopListener) before the connection threads' owner goes.
    BackgroundThreads* const connections = connections_.get();
    listener->thread = std::thread([state = shared_, connections, listening, stopping] {
        std::array<pollfd, 2> watched{pollfd{listening, POLLIN, 0}, pollfd{stopping, POLLIN, 0}};
        for (;;) {
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            auto connection = sockets::accept(listening);
            if (!connection) continue;
            if (!prepare(connection->get(), state->options.ioTimeoutSeconds)) continue;  // closed here
            if (!admit(*state, connection->get())) {
                // A fresh socket's buffer is empty: the one line never waits.
                (void)sockets::sendAll(connection->get(), encode(failure(busyError)) + "\n");
                continue;  // closed here
            }
            const int fd = connection->release();
            connections->run([state, fd](std::stop_token stop) { serve(state, fd, stop); });
        }
    });
    listener_ = std::move(listener);
    Log::line("Control socket listening: " + path.string());
}

void BurlixControlServer::stopListener() {
    if (!listener_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(listener_->stopEvent.get(), &one, sizeof(one));
    listener_->thread.join();
    // A socket that another instance bound at the path since (ours removed by hand, then a
    // second launch) is that instance's: only our own file goes.
    if (listener_->file) (void)sockets::removeBoundFile(options_.socketPath, *listener_->file);
    listener_.reset();
}

// --- one connection -------------------------------------------------------------------------

bool BurlixControlServer::admit(Shared& state, int fd) {
    const double now = state.options.clock->uptime();
    std::lock_guard lock(state.lock);
    if (state.activeClients >= state.options.maximumClients) {
        // The client whose line has been owed longest, among those not being answered: an idle
        // client within its deadline gives way too, or four silent ones would lock everyone out.
        auto overdue = state.connections.end();
        for (auto entry = state.connections.begin(); entry != state.connections.end(); ++entry) {
            const Client& client = entry->second;
            if (client.displaced || client.answering) continue;
            if (overdue == state.connections.end() ||
                std::pair(client.lineDue, client.arrival) < std::pair(overdue->second.lineDue, overdue->second.arrival)) {
                overdue = entry;
            }
        }
        if (overdue == state.connections.end()) return false;
        overdue->second.displaced = true;
        --state.activeClients;
        // Wakes its thread out of the read; that thread writes `idleError` and closes.
        ::shutdown(overdue->first, SHUT_RD);
    }
    ++state.activeClients;
    state.connections[fd] = Client{.arrival = ++state.arrivals, .lineDue = now + state.options.lineDeadlineSeconds};
    return true;
}

std::optional<json::Value> BurlixControlServer::awaitReply(std::string line, std::stop_token stop) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::optional<std::optional<json::Value>> reply;  // guarded by mutex: set once by the completion
    };
    auto slot = std::make_shared<Slot>();
    Completion done([slot](std::optional<json::Value> reply) {
        std::lock_guard lock(slot->mutex);
        slot->reply = std::move(reply);
        slot->ready.notify_all();
    });
    MainActor::async([line = std::move(line), done = std::move(done)] { handle(line, nullptr, done); });
    std::unique_lock lock(slot->mutex);
    // A quit on the main actor ends the connections and cannot answer meanwhile: it stops the wait.
    if (!slot->ready.wait(lock, stop, [&] { return slot->reply.has_value(); })) return std::nullopt;
    return std::move(*slot->reply);
}

void BurlixControlServer::serve(const std::shared_ptr<Shared>& state, int fd, std::stop_token stop) {
    struct Ending {
        const std::shared_ptr<Shared>& state;
        int fd;
        ~Ending() {
            std::lock_guard lock(state->lock);
            const auto client = state->connections.find(fd);
            if (!client->second.displaced) --state->activeClients;
            state->connections.erase(client);
            ::close(fd);
        }
    } ending{state, fd};
    // Asked to end (the quit, the server's destruction): a read or write under way returns. Gone
    // before `ending` closes the descriptor.
    const std::stop_callback shutDown(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

    // Whether the listener gave this client's slot away; marks the client as being answered
    // when it did not (`answering`), so that it keeps the slot until the reply is written.
    const auto displaced = [&](bool answering) {
        std::lock_guard lock(state->lock);
        Client& client = state->connections.at(fd);
        if (!client.displaced) client.answering = answering;
        return client.displaced;
    };
    const auto leave = [&] { (void)sockets::sendAll(fd, encode(failure(idleError)) + "\n"); };

    const std::size_t limit = state->options.maximumBufferedBytes;
    std::string buffer;
    std::size_t scanned = 0;  // leading bytes of `buffer` known to hold no line feed
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto received = sockets::receive(fd, chunk);
        if (displaced(false)) return leave();
        if (!received || *received == 0) return;
        buffer.append(chunk.data(), *received);
        if (buffer.size() > limit) return;

        std::size_t consumed = 0;
        for (std::size_t lineEnd; (lineEnd = buffer.find('\n', std::max(consumed, scanned))) != std::string::npos;) {
            const std::string line = buffer.substr(consumed, lineEnd - consumed);
            consumed = lineEnd + 1;
            if (isBlank(line)) continue;
            if (displaced(true)) return leave();
            const auto reply = CPULedger::shared().measure(CPULedger::controlServer, [&] { return awaitReply(line, stop); });
            if (!reply) return;
            {
                // The next line is owed from now; set before the reply goes out, so a client that
                // has read its reply is never found overdue for the line it already sent.
                const double now = state->options.clock->uptime();
                std::lock_guard lock(state->lock);
                Client& client = state->connections.at(fd);
                client.answering = false;
                client.lineDue = now + state->options.lineDeadlineSeconds;
            }
            const std::string bytes = encode(*reply) + "\n";
            if (!sockets::sendAll(fd, bytes)) return;
            const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
            if (ok != reply->end() && ok->is_boolean() && ok->get<bool>() && isQuitRequest(line)) {
                scheduleQuit();
                return;  // lines still buffered are dropped
            }
        }
        buffer.erase(0, consumed);
        scanned = buffer.size();
    }
}

// --- encoding -------------------------------------------------------------------------------

json::Value BurlixControlServer::failure(std::string_view message) {
    return json::Value{{"ok", false}, {"error", std::string(message)}};
}

std::string BurlixControlServer::encode(const json::Value& reply) {
    if (reply.is_object()) {
        if (auto text = json::compact(reply)) return std::move(*text);
    }
    const std::string description = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Log::line("Control reply isn't JSON: " + std::string(leadingCharacters(description, 500)));
    return std::string(fallbackReply);
}

// --- quitting -------------------------------------------------------------------------------

void BurlixControlServer::scheduleQuit(std::function<void()> cancelSheets, std::function<void()> finalAction) {
    MainActor::async([cancelSheets = std::move(cancelSheets), finalAction = std::move(finalAction)] {
        if (cancelSheets) {
            cancelSheets();
        } else if (cancelSheetsForQuit) {
            cancelSheetsForQuit();
        }
        if (finalAction) {
            finalAction();
        } else if (requestTermination) {
            requestTermination();
        }
    });
}

}  // namespace burlix
