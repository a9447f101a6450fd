#include "Burlix/popgate/PopEventSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "BurlixCore/support/ServiceStarts.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Sockets.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

// How the socket is named among the services whose start failed; its failures log themselves.
constexpr std::string_view serviceName = "event-socket";

const std::string productIdentifier = "Burlix";

// All binding and unbinding, of every server, runs here. Never destroyed: servers may go away
// during static destruction.
SerialQueue& listenerQueue() {
    static SerialQueue* queue = new SerialQueue(productIdentifier + ".event-listener");
    return *queue;
}

// Socket path → the token of the server that bound it last. Touched only on listenerQueue.
std::map<std::string, Uuid>& socketOwners() {
    static auto* owners = new std::map<std::string, Uuid>();
    return *owners;
}

// --- payload --------------------------------------------------------------------------------

// The code point starting at `text[at]` of valid UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    if (lead < 0xF0) {
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
    }
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F)),
            4};
}

// Unicode's White_Space characters: spaces of every width and every kind of line end.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without the white space at either end.
std::string_view trimmed(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last character that is not white space
    bool seen = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = codePointAt(text, at);
        if (!isWhiteSpace(c)) {
            if (!seen) start = at;
            seen = true;
            end = at + length;
        }
        at += length;
    }
    return seen ? text.substr(start, end - start) : std::string_view();
}

// --- reading --------------------------------------------------------------------------------

// Watches the bound socket on a thread of its own and hands every datagram to `deliver`, in
// arrival order. Cancelling ends the thread and closes the socket.
class ReadSource {
public:
    using Deliver = std::function<void(std::string payload)>;

    static std::unique_ptr<ReadSource> make(UniqueFd socket, Deliver deliver) {
        UniqueFd cancelEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!cancelEvent) return nullptr;
        // Readiness can be spurious; a read must then find nothing rather than wait.
        const int flags = ::fcntl(socket.get(), F_GETFL);
        if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
        return std::unique_ptr<ReadSource>(new ReadSource(std::move(socket), std::move(cancelEvent), std::move(deliver)));
    }

    ~ReadSource() { cancel(); }
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    void cancel() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(cancelEvent_.get(), &one, sizeof(one));
        thread_.join();
        socket_.reset();
    }

private:
    ReadSource(UniqueFd socket, UniqueFd cancelEvent, Deliver deliver)
        : socket_(std::move(socket)), cancelEvent_(std::move(cancelEvent)) {
        thread_ = std::thread([fd = socket_.get(), cancelFd = cancelEvent_.get(), deliver = std::move(deliver)] {
            std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{cancelFd, POLLIN, 0}};
            for (;;) {
                if (::poll(watched.data(), watched.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0) return;
                if (watched[0].revents == 0) continue;
                std::array<char, PopEventSocketServer::maximumPayloadBytes> buffer{};
                const auto received = sockets::receive(fd, buffer);
                // Receive errors are ignored; an empty datagram carries nothing.
                if (!received || *received == 0) continue;
                deliver(std::string(buffer.data(), *received));
            }
        });
    }

    UniqueFd socket_;
    UniqueFd cancelEvent_;
    std::thread thread_;
};

bool isExhaustion(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == EAFNOSUPPORT ||
           code == EPROTONOSUPPORT;
}

}  // namespace

// --- state ----------------------------------------------------------------------------------

struct PopEventSocketServer::State {
    State(std::filesystem::path socketUrl, PrepareDirectory prepare)
        : queue(productIdentifier + ".event-socket"),
          generation(Uuid::random()),
          url(std::move(socketUrl)),
          prepareDirectory(std::move(prepare)) {}

    // Whether the start request `token` is still the one wanted.
    bool isWanted(const Uuid& token) {
        std::lock_guard guard(lock);
        return wanted && generation == token;
    }
    // How every failed binding ends: a later start may try again.
    void gaveUp(const Uuid& token) {
        std::lock_guard guard(lock);
        if (generation == token) wanted = false;
    }

    SerialQueue queue;  // reads datagrams and calls the handler
    std::mutex lock;
    Uuid generation;      // guarded by lock
    bool wanted = false;  // guarded by lock
    // The rest is touched only on listenerQueue.
    int descriptor = -1;
    std::unique_ptr<ReadSource> readSource;
    std::optional<Uuid> socketOwner;
    const std::filesystem::path url;
    const PrepareDirectory prepareDirectory;
};

// --- lifecycle ------------------------------------------------------------------------------

const std::filesystem::path& PopEventSocketServer::socketURL() {
    static const std::filesystem::path path = TestRun::home() / ".local/share/burlix/events.sock";
    return path;
}

std::expected<void, PosixError> PopEventSocketServer::makeSocketDirectory(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(PosixError::fromErrno(error.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(PosixError::last());
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0) return std::unexpected(PosixError::last());
    if (!S_ISDIR(status.st_mode)) return std::unexpected(PosixError{ENOTDIR});
    if (status.st_uid != ::geteuid()) return std::unexpected(PosixError{EPERM});
    // Only this user may reach the socket, whatever mask the folder was made under.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(PosixError::last());
    }
    return {};
}

PopEventSocketServer::PopEventSocketServer() : PopEventSocketServer(socketURL()) {}

PopEventSocketServer::PopEventSocketServer(std::filesystem::path url, PrepareDirectory prepareDirectory)
    : state_(std::make_shared<State>(std::move(url), std::move(prepareDirectory))) {}

PopEventSocketServer::~PopEventSocketServer() {
    {
        std::lock_guard guard(state_->lock);
        state_->wanted = false;
        state_->generation = Uuid::random();
    }
    if (listenerQueue().isCurrent()) {
        unbind(*state_);
    } else {
        listenerQueue().sync([state = state_] { unbind(*state); });
    }
    // The reader is gone; a datagram already handed to the queue sees the new token and ignores
    // itself. Waiting for the queue makes sure no handler call outlives the server.
    if (!state_->queue.isCurrent()) state_->queue.sync([] {});
}

void PopEventSocketServer::start(EventHandler onEvent) {
    Uuid token = Uuid::random();
    {
        std::lock_guard guard(state_->lock);
        if (state_->wanted) return;
        state_->wanted = true;
        state_->generation = token;
    }
    listenerQueue().async([state = state_, token, onEvent = std::move(onEvent)]() mutable {
        bind(state, token, std::move(onEvent));
    });
}

void PopEventSocketServer::stop() {
    {
        std::lock_guard guard(state_->lock);
        state_->wanted = false;
        state_->generation = Uuid::random();
    }
    listenerQueue().async([state = state_] { unbind(*state); });
}

void PopEventSocketServer::flush() {
    listenerQueue().sync([] {});
}

bool PopEventSocketServer::isListening() const {
    return listenerQueue().sync([state = state_] { return state->descriptor >= 0; });
}

// --- binding --------------------------------------------------------------------------------

void PopEventSocketServer::bind(const std::shared_ptr<State>& state, const Uuid& token, EventHandler onEvent) {
    if (!state->isWanted(token)) return state->gaveUp(token);
    if (state->descriptor >= 0) return;  // already listening

    if (!state->prepareDirectory(state->url.parent_path())) {
        Log::line("event-socket-directory-unavailable", {{"count", 1}});
        ServiceStarts::failedQuietly(serviceName, "socket folder unusable");
        return state->gaveUp(token);
    }
    if (!state->isWanted(token)) return state->gaveUp(token);

    // A socket left behind (by an earlier run, or by another server on this path) is replaced;
    // anything else at the path is not ours to delete.
    struct stat existing{};
    if (::lstat(state->url.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            Log::line("Event socket path holds something else; left alone");
            ServiceStarts::failedQuietly(serviceName, "socket path holds something else");
            return state->gaveUp(token);
        }
        ::unlink(state->url.c_str());
    }

    auto bound = sockets::bind(sockets::Kind::datagram, state->url, maximumPathBytes, 0600);
    if (!bound) {
        const int code = bound.error().code;
        if (code == ENAMETOOLONG) {
            Log::line("Event socket path is too long");
        } else if (isExhaustion(code)) {
            Log::line(fmt::format("Event socket() failed: {}", code));
        } else {
            // A failed bind leaves nothing of ours at the path.
            Log::line(fmt::format("Event bind() failed: {}", code));
        }
        ServiceStarts::failedQuietly(serviceName, "socket bind failed: " + bound.error().describe());
        return state->gaveUp(token);
    }
    if (!state->isWanted(token)) {
        bound->reset();
        ::unlink(state->url.c_str());
        return state->gaveUp(token);
    }

    const int descriptor = bound->get();
    SerialQueue* queue = &state->queue;  // outlives the reader: unbinding joins it first
    std::weak_ptr<State> weakState = state;
    auto deliver = [queue, weakState, token, onEvent = std::move(onEvent)](std::string payload) {
        queue->async([weakState, token, onEvent, payload = std::move(payload)] {
            const auto server = weakState.lock();
            if (!server || !server->isWanted(token)) return;
            if (const auto source = decode(payload)) {
                onEvent(*source);
            } else {
                Log::line("event-socket-unknown-event", {{"count", 1}});
            }
        });
    };
    auto readSource = ReadSource::make(std::move(*bound), std::move(deliver));
    if (!readSource) {
        const int code = errno;
        Log::line(fmt::format("Event socket() failed: {}", code));
        ServiceStarts::failedQuietly(serviceName, "socket reader failed: " + PosixError::fromErrno(code).describe());
        ::unlink(state->url.c_str());
        return state->gaveUp(token);
    }
    state->descriptor = descriptor;
    state->readSource = std::move(readSource);
    state->socketOwner = token;
    socketOwners().insert_or_assign(state->url.native(), token);
    ServiceStarts::started(serviceName);
    Log::line("event-socket-listening", {{"count", 1}});
}

void PopEventSocketServer::unbind(State& state) {
    std::unique_ptr<ReadSource> readSource = std::move(state.readSource);
    const std::optional<Uuid> owner = std::exchange(state.socketOwner, std::nullopt);
    state.descriptor = -1;
    if (readSource) readSource->cancel();
    if (!owner) return;
    auto& owners = socketOwners();
    const auto registered = owners.find(state.url.native());
    if (registered == owners.end() || registered->second != *owner) return;
    owners.erase(registered);
    ::unlink(state.url.c_str());
}

// --- payload --------------------------------------------------------------------------------

std::optional<PopEventSource> PopEventSocketServer::decode(std::string_view payload) {
    // Bytes that are not UTF-8 would read as replacement characters, which no word contains.
    if (!text::isValidUTF8(payload)) return std::nullopt;
    const std::string_view word = trimmed(payload);
    if (word.empty()) return std::nullopt;
    return fromRawValue<PopEventSource>(word);
}

}  // namespace burlix
