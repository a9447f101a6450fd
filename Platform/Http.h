#pragma once
// Http: the HTTP client through which the program reaches its outside services (the model
// catalogue and its downloads among them, the trigger-log service). GET and POST over http and
// https, with headers, a body and query items; redirects are followed, but only to http and https
// addresses. Loopback addresses never go through a proxy.
//
// A request waits at most `timeoutSeconds` for the next byte (connecting included): a transfer
// that stalls that long fails with `timedOut`, one that keeps moving may take as long as it
// needs. The body goes to memory or to a new file, never beyond `maximumBodyBytes`: a larger
// declared length is refused before anything is received, and a body that grows past the cap
// while it arrives is cut off there. Every failure is an `Http::Error`; a body file is removed
// when its transfer fails.
//
// `get` blocks the calling thread; `Session` runs transfers on threads of its own and reports
// each result on the executor the caller names. Backed by libcurl.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock.h"

namespace burlix {
class Executor;
}

namespace burlix::Http {

// Why a transfer failed. Kinds follow the URL-loading failures the program's texts name.
struct Error {
    enum class Kind {
        badURL,                    // the address does not parse
        unsupportedURL,            // a scheme other than http or https (a redirect to one too)
        cannotFindHost,            // the host name does not resolve
        cannotConnectToHost,       // refused or unreachable
        timedOut,                  // no byte for timeoutSeconds
        networkConnectionLost,     // the connection ended early (a truncated body included)
        tooManyRedirects,
        secureConnectionFailed,    // TLS could not be set up or verified
        badServerResponse,         // an answer that is not the one asked for (callers decide, e.g. status 500)
        dataLengthExceedsMaximum,  // the body is larger than maximumBodyBytes
        cannotWriteToFile,         // the body file could not be created or written
        fileDoesNotExist,          // the server has no such file (callers decide, e.g. status 404)
        cancelled,
        other,
    };
    Kind kind = Kind::other;
    std::string detail;  // the client library's own words, for logs; may be empty

    // The text shown to the user ("The request timed out."); never carries the detail.
    std::string describe() const;

    friend bool operator==(const Error& left, const Error& right) { return left.kind == right.kind; }
};

inline constexpr std::int64_t defaultMaximumBodyBytes = 4 * 1024 * 1024;

struct Request {
    std::string url;
    // "GET" (the default) or "POST"; any other method is sent as it is, with the body when one is set.
    std::string method = "GET";
    // Each added to the address's query as name=value, both percent-encoded, in this order.
    std::vector<std::pair<std::string, std::string>> queryItems = {};
    // Sent as "Name: value" lines, in this order. A header the library would add by itself is
    // replaced by one of the same name.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The request's body, sent as it is (a POST without a body sends an empty one).
    std::string body = {};
    // Longest wait for the next byte, in seconds of `clock`'s uptime.
    double timeoutSeconds = 60;
    std::int64_t maximumBodyBytes = defaultMaximumBodyBytes;
    // When set, the body is written to this new file (created exclusively, 0644, never through a
    // symbolic link; it must not exist) and not kept in memory. The file holds the body of any
    // status; it is removed when the transfer fails.
    std::optional<std::filesystem::path> bodyFile = {};
    // Measures the timeout; tests pass a FakeClock. Must outlive the transfer.
    const Clock* clock = &Clock::system();
};

struct Response {
    int status = 0;
    std::string body;             // empty when the body went to `bodyFile`
    std::int64_t bodyBytes = 0;   // bytes received, in memory or in the file
    std::string url;              // the address that answered, after redirects
};

using Result = std::expected<Response, Error>;

// Performs `request` (any method) on the calling thread. `cancel`, when given, is polled while the transfer
// waits: setting it ends the transfer with `cancelled`. Any thread; no shared state.
Result get(const Request& request, const std::atomic<bool>* cancel = nullptr);
// The same as `get`: named for requests that are not GETs.
Result send(const Request& request, const std::atomic<bool>* cancel = nullptr);

// Runs transfers at the same time on threads of its own (one each), as many as are started.
// Not copyable. Every member may be called from any thread.
class Session {
public:
    // Readies the client library on the calling thread.
    Session();
    // Cancels the transfers still running and waits for their threads; their completions are
    // then posted with `cancelled` (or their own result, when they had just finished).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The session of the process, made on first use.
    static Session& shared();

    // Starts `request` (any method) and posts `completion` with its result to `target` when it ends.
    void get(Request request, std::shared_ptr<Executor> target, std::move_only_function<void(Result)> completion);
    // The same as `get`: named for requests that are not GETs.
    void send(Request request, std::shared_ptr<Executor> target, std::move_only_function<void(Result)> completion) {
        get(std::move(request), std::move(target), std::move(completion));
    }

private:
    struct Transfer {
        std::atomic<bool> cancel = false;
        std::atomic<bool> finished = false;
        std::thread thread;
    };
    // Joins the threads of finished transfers. Needs mutex_.
    void reapFinished();

    std::mutex mutex_;
    std::list<Transfer> transfers_;  // guarded by mutex_
};

// `text` percent-encoded as one path component: every byte except the unreserved characters
// A–Z, a–z, 0–9, "-", ".", "_" and "~" becomes "%XX" (upper-case hexadecimal), so "/", "?",
// "#", "%", spaces and non-ASCII bytes can never change the address's structure.
std::string percentEncodedPathComponent(std::string_view text);

// `base` with `component` (already encoded) appended as a path component: exactly one "/"
// between them. A query or fragment of `base` is not looked at.
std::string appendingPathComponent(std::string_view base, std::string_view component);

// `url` with `items` appended to its query as name=value pairs (each side percent-encoded as by
// `percentEncodedPathComponent`), after any query it already has. An empty list changes nothing.
std::string appendingQueryItems(std::string_view url, const std::vector<std::pair<std::string, std::string>>& items);

// Whether `text` parses as an absolute URL with a scheme and a host.
bool isValidURL(std::string_view text);

}  // namespace burlix::Http
