#pragma once
// A client of the control socket for tests: connects over the real Unix socket, sends raw bytes
// (whole lines, pieces of lines, several lines in one write) and reads reply lines with a time
// limit, so a test that expects no reply or a closed connection never hangs.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Files.h"
#include "Platform/Sockets.h"

namespace burlix::test {

class ControlClient {
public:
    // Connects at once; throws when nothing listens at `path`.
    explicit ControlClient(const std::filesystem::path& path) {
        auto connected = sockets::connect(path, sockets::kernelPathLimit());
        if (!connected) throw std::runtime_error("connect failed: " + connected.error().describe());
        fd_ = std::move(*connected);
    }

    // Sends `bytes` in one write. False when the server already closed the connection.
    bool send(std::string_view bytes) { return sockets::sendAll(fd_.get(), bytes).has_value(); }

    // The next reply line without its line feed; none when the connection closes or nothing
    // complete arrives within `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!waitReadable(deadline)) return std::nullopt;
            char chunk[4096];
            const auto received = sockets::receive(fd_.get(), chunk);
            if (!received || *received == 0) {
                closed_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, *received);
        }
    }

    // Sends one request line and reads its reply, waiting at most `limit` for it.
    std::optional<std::string> request(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!send(std::string(line) + "\n")) return std::nullopt;
        return readLine(limit);
    }

    // Whether the server closes the connection within `limit` (bytes that arrive meanwhile are
    // kept for readLine and make this false only if the connection stays open).
    bool closesWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_) {
            if (!waitReadable(deadline)) return false;
            char chunk[4096];
            const auto received = sockets::receive(fd_.get(), chunk);
            if (!received || *received == 0) {
                closed_ = true;
                break;
            }
            buffer_.append(chunk, *received);
        }
        return true;
    }

    // Whether the server closes its end within `limit`, without reading anything (so replies it
    // could not write stay unread).
    bool hangsUpWithin(std::chrono::milliseconds limit) {
        pollfd watched{fd_.get(), POLLRDHUP, 0};
        return ::poll(&watched, 1, static_cast<int>(limit.count())) > 0 &&
               (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Bytes received and not yet returned as lines.
    const std::string& pending() const { return buffer_; }
    int fd() const { return fd_.get(); }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd_.get(), POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(left.count())) > 0;
    }

    UniqueFd fd_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace burlix::test
