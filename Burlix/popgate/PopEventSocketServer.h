#pragma once
// PopEventSocketServer: Talon, and Roviro running inside Talon, announce the pops they heard with
// one short datagram each to a Unix datagram socket this program owns,
// ~/.local/share/burlix/events.sock under TestRun's home (mode 0600, in a folder of mode 0700).
//
// Wire: one datagram, no reply. The payload is one word, "roviro", "talon" or "native" (the raw
// values of `PopEventSource`), exact and case-sensitive; white space and line ends around it are
// ignored. Only the first 32 bytes of a datagram are read, the rest is lost. Bytes that are not
// UTF-8 match no word. An empty datagram is ignored; any other unknown payload is logged
// ("[Burlix] event-socket-unknown-event count=1") and dropped. Nothing goes back to the sender.
//
// Threads: `start` and `stop` may be called from any thread and return at once. Binding and
// unbinding run on one process-wide serial listener queue, which alone touches the socket, its
// reader and the registry of which server owns which path. Datagrams are read by the socket's
// reader and handed, in arrival order, to the server's own serial queue, which calls `onEvent`.
// Every start and stop takes a fresh request token, so a binding or a datagram of an older start
// ignores itself. A server that binds a path another server holds takes it over; the older one
// then never removes the newer one's socket file when it stops or goes away.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "BurlixCore/recognizer/PopEventSource.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix {

class PopEventSocketServer {
public:
    using EventHandler = std::function<void(PopEventSource source)>;
    // Makes the socket's folder (given as its argument) ready, or says why it could not.
    using PrepareDirectory = std::function<std::expected<void, PosixError>(const std::filesystem::path& folder)>;

    // The longest socket path, in bytes without its terminating NUL.
    static constexpr std::size_t maximumPathBytes = 103;
    // The bytes of a datagram that are read; the rest of a longer one is lost.
    static constexpr std::size_t maximumPayloadBytes = 32;

    // home + ".local/share/burlix/events.sock".
    static const std::filesystem::path& socketURL();
    // The default folder preparation: makes the intermediate folders with default permissions and
    // the folder itself with mode 0700; an existing folder of this user is narrowed to 0700.
    // Anything there that is not a folder of this user fails.
    static std::expected<void, PosixError> makeSocketDirectory(const std::filesystem::path& folder);

    PopEventSocketServer();
    explicit PopEventSocketServer(std::filesystem::path url, PrepareDirectory prepareDirectory = makeSocketDirectory);
    // Stops listening and removes the socket file when this server still owns the path. Returns
    // once no `onEvent` call of this server is running or will start (called from `onEvent`
    // itself, only that call may still finish).
    ~PopEventSocketServer();
    PopEventSocketServer(const PopEventSocketServer&) = delete;
    PopEventSocketServer& operator=(const PopEventSocketServer&) = delete;

    // Starts listening with `onEvent`, unless a start is already wanted (then nothing happens).
    // Failures are logged and leave the server stopped and startable again:
    // "[Burlix] event-socket-directory-unavailable count=1", "[Burlix] Event socket() failed: N",
    // "[Burlix] Event socket path is too long", "[Burlix] Event bind() failed: N" and
    // "[Burlix] Event socket path holds something else; left alone". The failure is also listed
    // among the services that did not start (`ServiceStarts`, "event-socket") until a start works.
    void start(EventHandler onEvent);
    // Stops listening: the socket is closed and its file removed if this server still owns it.
    void stop();

    // Waits until the binding and unbinding scheduled so far, by every server, has run. Not from
    // the listener queue.
    static void flush();
    // Whether the socket is bound and read now (after the work scheduled so far has run).
    bool isListening() const;

    // The source a payload names, or none (see the wire format above).
    static std::optional<PopEventSource> decode(std::string_view payload);

private:
    struct State;
    static void bind(const std::shared_ptr<State>& state, const Uuid& token, EventHandler onEvent);
    static void unbind(State& state);

    std::shared_ptr<State> state_;
};

}  // namespace burlix
