#pragma once
// BurlixControlServer: lets the command-line client drive the running application over a
// private Unix stream socket, ~/.local/share/burlix/control.sock under TestRun's home.
//
// Wire: one JSON object per line in, one compact JSON object with sorted keys per line out. At
// most four connections at a time, each from a process of the same user; each line is answered
// on the main actor by `handle` while the connection's thread waits, strictly in order. A line
// that is empty or holds only spaces and carriage returns gets no reply. A successful "quit" is
// answered, the connection closed and the application's quit scheduled.
//
// Slots: a client owes a complete request line within `lineDeadlineSeconds` of connecting and of
// each reply. A client that is not being answered (it sends nothing, blank lines or part of a
// line, or reads its last reply) keeps its slot only until a new client finds every slot taken:
// then the idle client whose line has been owed longest (its deadline the earliest: one overdue
// before any still within its deadline) is sent `idleError` and closed, and the new one takes its
// slot. So four silent or trickling clients never lock the others out; only when every client is
// being answered is the new client sent `busyError` and closed. A client being answered is never
// displaced.
//
// Threads: `start` and `stop` run their work on the serial listener queue, which alone owns the
// listening socket and the listener thread. The listener thread polls the socket and a stop
// event and accepts; each connection runs on a thread of its own that the server owns: `stop`
// leaves the connections to end by themselves, `endConnections` (the application's quit) and the
// destruction shut their sockets down and wait for their threads. Request handling
// on connection threads and the "status" build on the main actor are charged to the CPU
// ledger's "controlServer" bucket.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {

class BackgroundThreads;
class ControlledController;
class ModelLibrary;
class SerialQueue;

class BurlixControlServer {
public:
    struct Options {
        std::filesystem::path socketPath;
        // A blocked read or write on a connection fails after this long, ending it.
        double ioTimeoutSeconds = 30;
        std::size_t maximumClients = 4;
        // Unconsumed bytes a connection may hold; one more closes it without a reply.
        std::size_t maximumBufferedBytes = 0xFFFFF;
        // The longest socket path, without its NUL.
        std::size_t maximumPathBytes = 103;
        // Seconds a client has for a complete line after connecting and after each reply; the
        // idle client whose deadline comes first is the first to give its slot to a new one.
        double lineDeadlineSeconds = 5;
        // Measures those deadlines (uptime). Must outlive the server and its connections.
        const Clock* clock = &Clock::system();
    };

    // Exactly 49 bytes, sent (with its line feed) when a reply cannot be encoded.
    static constexpr std::string_view fallbackReply = R"({"ok":false,"error":"reply could not be encoded"})";
    // The one reply line of a client refused because every slot is taken by a client being
    // answered.
    static constexpr std::string_view busyError = "too many clients; try again";
    // The one line sent to an idle client that loses its slot to a new client.
    static constexpr std::string_view idleError = "no complete request line yet; slot given to another client";
    static constexpr std::string_view usageText =
        "expected one JSON object per line with \"cmd\" (status, sound, recognizer, model, blockers, speechgate)";

    // home + ".local/share/burlix/control.sock".
    static const std::filesystem::path& socketURL();
    // The application's server on `socketURL()`; created on first use, never destroyed.
    static BurlixControlServer& shared();

    explicit BurlixControlServer(Options options);
    // Stops listening, then ends the connections still served (`endConnections`).
    ~BurlixControlServer();
    BurlixControlServer(const BurlixControlServer&) = delete;
    BurlixControlServer& operator=(const BurlixControlServer&) = delete;

    // Schedules listening on the listener queue and returns at once. Failures are logged
    // ("[Burlix] Control socket directory failed: …", "… socket() failed: …", "… bind/listen
    // failed: …") and leave the server not listening; nothing retries.
    void start();
    // Schedules the stop: the listener ends, the listening socket is closed and its file removed
    // (while it is still the one this server bound: another instance's socket at the path stays).
    // Connections being served are left to end by themselves. Before any successful start it
    // touches nothing.
    void stop();
    // Waits until the work that `start` and `stop` scheduled so far has run.
    void flush();
    // Ends every connection still served, also those of clients that lost their slot: shuts their
    // sockets down, stops a wait for the main actor's reply (the client gets none) and waits for
    // their threads. For the quit, after `stop` and `flush`, so that none comes in afterwards; on
    // the main actor or any thread but a connection's.
    void endConnections();
    bool isListening() const;
    // Connections holding a slot now (a client that lost its slot is no longer counted).
    std::size_t activeClients() const;
    // Of those, the connections whose line is being answered now.
    std::size_t answeringClients() const;

    // --- request dispatch (on the main actor) ---

    // Hands the reply of one line to whoever waits for it: `receiver` gets the first reply given;
    // later calls do nothing. When every copy is dropped uncalled (the main actor went away),
    // `receiver` gets none, so a waiting connection ends instead of hanging. Copies share one
    // state; any thread.
    class Completion {
    public:
        using Receiver = std::function<void(std::optional<json::Value>)>;
        explicit Completion(Receiver receiver);
        void operator()(json::Value reply) const;

    private:
        struct Guard;
        std::shared_ptr<Guard> guard_;
    };

    // Turns one request line into its reply, on the main actor; `done` is called exactly once,
    // at once for the commands here, later for commands that wait. `controller` none: the
    // session's current controller (`currentController`).
    static void handle(std::string_view line, ControlledController* controller, Completion done);
    // `handle` for callers on the main actor that need the reply at once (tests, fuzzing): none
    // when the command did not complete synchronously.
    static std::optional<json::Value> handleNow(std::string_view line, ControlledController* controller);

    // The controller of the session, installed by the session at start-up; none before.
    static inline std::function<ControlledController*()> currentController;
    // The model library the model commands use; the application's shared library when empty.
    static inline std::function<ModelLibrary*()> currentLibrary;
    // Turns following the newest model off when the live model was chosen by hand; run after
    // "use" switches the session's own controller. Nothing while empty.
    static inline std::function<void()> liveModelChosenByHand;

    // {"ok": false, "error": message}
    static json::Value failure(std::string_view message);
    // The first `count` characters (code points) of `text`, never cutting a UTF-8 sequence; all
    // of it when it holds no more.
    static std::string_view leadingCharacters(std::string_view text, std::size_t count);
    // How much of an unknown command's name its error reply repeats, in characters: enough to
    // recognise a typo, never a whole oversized line.
    static constexpr std::size_t unknownCommandEchoCharacters = 64;
    // A request's Boolean argument as the commands read it: JSON true and false, and the numbers
    // 1 and 0; none for anything else (absent, a string, another number).
    static std::optional<bool> boolean(const json::Value& request, std::string_view key);
    // The reply's compact sorted JSON, or `fallbackReply` (logged "[Burlix] Control reply isn't
    // JSON: …" with the first 500 characters of its description) when it is not a JSON object
    // of valid strings and finite numbers. No line feed.
    static std::string encode(const json::Value& reply);
    // The "status" reply for a controller (main actor).
    static json::Value status(const ControlledController& controller);
    // The "trained" object of a trained manifest: none unless the bytes hold a JSON object.
    static std::optional<json::Value> trainedStatus(std::string_view manifestBytes);

    // --- quitting ---

    // Runs `cancelSheets` and then `finalAction` on the main actor (by default the two hooks
    // below).
    static void scheduleQuit(std::function<void()> cancelSheets = {}, std::function<void()> finalAction = {});
    // Installed by the application: end every open sheet, and ask the application to terminate.
    static inline std::function<void()> cancelSheetsForQuit;
    static inline std::function<void()> requestTermination;
    // Installed by the application with a window: "show" brings it to the front (a second launch
    // asks for it). Empty without a display, where "show" answers "No window".
    static inline std::function<void()> bringWindowForward;
    // The threads of the commands whose work runs long off the main actor: the passes over every
    // clip ("comments", "views", "restoretags") and the horse-call listing of "missed-prepare".
    // Never destroyed; the application's quit asks that work to stop and waits for it
    // (ApplicationShell), so none of it runs on into the process's exit.
    static BackgroundThreads& commandThreads();

    // Ends every sheet under `windows` once, nested sheets before their parents, each on the
    // window it is attached to: `sheets(w)` lists a window's sheets, `end(parent, sheet)` ends one.
    template <class Window, class Sheets, class End>
    static void cancelSheetTrees(const std::vector<Window>& windows, Sheets sheets, End end);

private:
    struct Shared;
    struct Listener;
    struct Client;

    void startListener();
    void stopListener();
    // The connection loop on its own thread; closes `fd` and frees its slot when it ends, or once
    // `stop` is requested.
    static void serve(const std::shared_ptr<Shared>& state, int fd, std::stop_token stop);
    // Gives `fd`, a new connection, a slot: a free one, else the slot of the most overdue client,
    // which is told to leave. False when every slot stays taken. Takes the shared lock.
    static bool admit(Shared& state, int fd);
    // Has the main actor answer one line and waits; none when the request was dropped or `stop`
    // was requested first.
    static std::optional<json::Value> awaitReply(std::string line, std::stop_token stop);

    const Options options_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<BackgroundThreads> connections_;  // the connection threads; outlives the listener
    std::unique_ptr<Listener> listener_;  // touched only on listenerQueue_
    std::unique_ptr<SerialQueue> listenerQueue_;
};

template <class Window, class Sheets, class End>
void BurlixControlServer::cancelSheetTrees(const std::vector<Window>& windows, Sheets sheets, End end) {
    std::set<Window> visited;
    std::set<Window> ended;
    std::function<void(const Window&)> visit = [&](const Window& window) {
        if (!visited.insert(window).second) return;
        const std::vector<Window> attached = sheets(window);
        for (auto sheet = attached.rbegin(); sheet != attached.rend(); ++sheet) {
            visit(*sheet);
            if (ended.insert(*sheet).second) end(window, *sheet);
        }
    };
    for (const Window& window : windows) visit(window);
}

}  // namespace burlix
