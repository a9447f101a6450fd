#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of the HTTP client and of
// the services behind it. Each connection carries one request and is closed after the answer.
// The test decides every answer through a handler, and can make one that stalls (until the
// server is released or stops), arrives in small pieces, or is cut short of its declared length.
//
// The accept loop and every connection run on threads of the server's own; all of them have
// ended when the destructor returns. Members may be called from any thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace burlix::test {

class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body = {};
        std::vector<std::pair<std::string, std::string>> headers = {};
        // Content-Length to announce instead of the body's size (more than the body: a truncated
        // answer). Without it, the body's size.
        std::optional<std::size_t> declaredLength = {};
        // Send nothing until `release()` or the server stops, then close without answering.
        bool stall = false;
        // Write the body in pieces of this many bytes, each its own send (0: all at once).
        std::size_t pieceBytes = 0;
        // Announce no length and end the body by closing the connection.
        bool noLength = false;
    };
    // Called with the request's path as sent (still percent-encoded), on a connection thread.
    using Handler = std::function<Reply(const std::string& path)>;

    // A whole request as it arrived: method, target (path and query, still percent-encoded),
    // header lines in order (names as sent) and the body (as long as its Content-Length says).
    struct Received {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name, compared without regard to case; absent when none.
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [key, value] : headers) {
                if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
            }
            return std::nullopt;
        }
    };
    // Called with the whole request, on a connection thread.
    using RequestHandler = std::function<Reply(const Received& request)>;

    explicit LoopbackHttpServer(Handler handler)
        : LoopbackHttpServer(RequestHandler([handler = std::move(handler)](const Received& request) {
              return handler(request.target);
          })) {}

    explicit LoopbackHttpServer(RequestHandler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0) {
            throw std::runtime_error("LoopbackHttpServer: cannot listen on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("LoopbackHttpServer: pipe");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        (void)!::write(wake_[1], "x", 1);
        acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections) connection.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>/" followed by `path` (no leading "/").
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

    // Paths of the requests received so far, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The requests received so far, whole, in arrival order.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Blocks until at least `count` requests have arrived.
    void waitForRequests(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return requests_.size() >= count; });
    }

    // Lets every stalled answer end (its connection is closed without an answer).
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    static void sendAll(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t step = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (step <= 0) return;
            sent += static_cast<std::size_t>(step);
        }
    }

    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 304: return "Not Modified";
            case 404: return "Not Found";
            case 500: return "Internal Server Error";
            default: return "Status";
        }
    }

    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const auto headEnd = head.find("\r\n\r\n");
        Received request;
        request.body = head.substr(headEnd + 4);
        head.erase(headEnd);
        const auto firstSpace = head.find(' ');
        const auto secondSpace = head.find(' ', firstSpace + 1);
        request.method = head.substr(0, firstSpace);
        request.target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        for (auto lineStart = head.find("\r\n"); lineStart != std::string::npos;) {
            lineStart += 2;
            const auto lineEnd = head.find("\r\n", lineStart);
            const std::string line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                const auto valueStart = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(line.substr(0, colon),
                                             valueStart == std::string::npos ? std::string() : line.substr(valueStart));
            }
            lineStart = lineEnd;
        }
        const std::size_t declared = std::stoul(request.header("Content-Length").value_or("0"));
        while (request.body.size() < declared) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(got));
        }
        Reply reply = handler_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.target);
            received_.push_back(std::move(request));
        }
        changed_.notify_all();

        if (reply.stall) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return released_ || stopping_; });
            lock.unlock();
            ::close(fd);
            return;
        }
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        if (!reply.noLength) {
            answer += "Content-Length: " + std::to_string(reply.declaredLength.value_or(reply.body.size())) + "\r\n";
        }
        for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
        answer += "Connection: close\r\n\r\n";
        sendAll(fd, answer);
        if (reply.pieceBytes == 0) {
            sendAll(fd, reply.body);
        } else {
            for (std::size_t offset = 0; offset < reply.body.size(); offset += reply.pieceBytes) {
                sendAll(fd, reply.body.substr(offset, reply.pieceBytes));
            }
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }

    RequestHandler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> connections_;  // guarded by mutex_
    std::vector<std::string> requests_;     // guarded by mutex_
    std::vector<Received> received_;        // guarded by mutex_
    bool released_ = false;                 // guarded by mutex_
    bool stopping_ = false;                 // guarded by mutex_
};

}  // namespace burlix::test
