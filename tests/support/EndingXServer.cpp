#include "tests/support/EndingXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace burlix::test {

namespace {

// The extensions this server offers, with their major opcodes.
constexpr std::uint8_t xinputOpcode = 131;
constexpr std::uint8_t xtestOpcode = 132;
constexpr std::uint8_t screenSaverOpcode = 133;
constexpr std::uint32_t rootWindow = 0x100;

// Little-endian wire bytes (the client says 'l' in its set-up; every client here is on this machine).
class Wire {
public:
    Wire& card8(std::uint32_t value) {
        bytes_.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    Wire& card16(std::uint32_t value) { return card8(value).card8(value >> 8); }
    Wire& card32(std::uint32_t value) { return card16(value).card16(value >> 16); }
    Wire& text(std::string_view value) {
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return pad();
    }
    Wire& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    Wire& pad() { return zeros((4 - bytes_.size() % 4) % 4); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads `count` bytes; false when the peer closed first or the server is asked to stop.
bool readAll(int connection, std::uint8_t* into, std::size_t count, const std::stop_token& stop) {
    while (count > 0) {
        pollfd readable{connection, POLLIN, 0};
        if (stop.stop_requested()) return false;
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t got = ::read(connection, into, count);
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

void writeAll(int connection, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// The set-up's answer: one screen of one depth (24) with one true-colour visual.
std::vector<std::uint8_t> setupReply() {
    Wire body;
    const std::string_view vendor = "Ending X server";
    body.card32(1).card32(0x00200000).card32(0x001FFFFF).card32(0);  // release, id base and mask, motion buffer
    body.card16(static_cast<std::uint32_t>(vendor.size())).card16(0xFFFF).card8(1).card8(1);  // vendor, request size, screens, formats
    body.card8(0).card8(0).card8(32).card8(32).card8(8).card8(255).zeros(4);  // byte orders, scanline, key codes
    body.text(vendor);
    body.card8(24).card8(32).card8(32).zeros(5);  // the pixmap format
    body.card32(rootWindow).card32(0x20).card32(0xFFFFFF).card32(0).card32(0);  // root, colour map, pixels, masks
    body.card16(640).card16(480).card16(170).card16(127).card16(1).card16(1);  // size, colour maps
    body.card32(0x21).card8(0).card8(0).card8(24).card8(1);  // visual, backing stores, save unders, depth, depths
    body.card8(24).card8(0).card16(1).zeros(4);  // the depth and its one visual
    body.card32(0x21).card8(4).card8(8).card16(256).card32(0xFF0000).card32(0xFF00).card32(0xFF).zeros(4);
    Wire reply;
    reply.card8(1).card8(0).card16(11).card16(0).card16(static_cast<std::uint32_t>(body.bytes().size() / 4));
    reply.bytes().insert(reply.bytes().end(), body.bytes().begin(), body.bytes().end());
    return reply.bytes();
}

// A reply's first 8 bytes and 24 of its own: `fill` writes those 24 (the rest are zeros).
template <typename Fill>
std::vector<std::uint8_t> reply(std::uint16_t sequence, std::uint8_t detail, Fill fill) {
    Wire wire;
    wire.card8(1).card8(detail).card16(sequence).card32(0);
    fill(wire);
    wire.zeros(32 - wire.bytes().size());
    return wire.bytes();
}

std::vector<std::uint8_t> error(std::uint16_t sequence, std::uint8_t major, std::uint8_t minor) {
    Wire wire;
    wire.card8(0).card8(17).card16(sequence).card32(0).card16(minor).card8(major);  // BadImplementation
    wire.zeros(32 - wire.bytes().size());
    return wire.bytes();
}

// What the server answers request `sequence`: nothing for a request without a reply.
std::vector<std::uint8_t> answer(std::uint16_t sequence, std::uint8_t major, std::uint8_t minor,
                                 const std::vector<std::uint8_t>& body) {
    const auto none = [](Wire&) {};
    switch (major) {
        case 98: {  // QueryExtension
            const std::size_t length = body.size() >= 2 ? body[0] | (body[1] << 8) : 0;
            const std::string_view name(reinterpret_cast<const char*>(body.data()) + 4,
                                        std::min(length, body.size() > 4 ? body.size() - 4 : 0));
            const std::uint8_t opcode = name == "XInputExtension" ? xinputOpcode
                                        : name == "XTEST"         ? xtestOpcode
                                        : name == "MIT-SCREEN-SAVER" ? screenSaverOpcode
                                                                    : 0;
            return reply(sequence, 0, [&](Wire& wire) {
                wire.card8(opcode != 0).card8(opcode).card8(opcode == xinputOpcode ? 66 : 0).card8(opcode == xinputOpcode ? 129 : 0);
            });
        }
        case 20: return reply(sequence, 0, none);  // GetProperty: no such property
        case 43: return reply(sequence, 0, [](Wire& wire) { wire.card32(1); });  // GetInputFocus: PointerRoot
        case 38:  // QueryPointer: on the root window, at its corner
            return reply(sequence, 1, [](Wire& wire) { wire.card32(rootWindow).card32(0); });
        case xtestOpcode:
            if (minor == 0) return reply(sequence, 2, [](Wire& wire) { wire.card16(2); });  // GetVersion: 2.2
            if (minor == 2) return {};  // FakeInput
            break;
        case screenSaverOpcode:  // QueryInfo: idle for a second
            if (minor == 1) return reply(sequence, 0, [](Wire& wire) { wire.card32(0).card32(0).card32(1000); });
            break;
        case xinputOpcode:
            switch (minor) {
                case 1: return reply(sequence, 1, [](Wire& wire) { wire.card16(2).card16(3).card8(1); });  // GetExtensionVersion
                case 45: return reply(sequence, 0, none);                                           // XIGetClientPointer: none
                case 46: return {};                                                                  // XISelectEvents
                case 47: return reply(sequence, 0, [](Wire& wire) { wire.card16(2).card16(0); });   // XIQueryVersion
                case 48: return reply(sequence, 0, none);                                            // XIQueryDevice: none
                default: break;
            }
            break;
        default: break;
    }
    return error(sequence, major, minor);
}

}  // namespace

EndingXServer::EndingXServer() {
    // A number no Xvfb of a parallel test takes: its lock file made first, then the socket bound
    // (in the abstract namespace, where xcb looks first).
    for (int number = 600 + ::getpid() % 200; number < 1600 && listener_ < 0; ++number) {
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const int lockFd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (lockFd < 0) continue;
        char pid[16];
        const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        (void)!::write(lockFd, pid, static_cast<std::size_t>(length));
        ::close(lockFd);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 4) == 0) {
            listener_ = listener;
            name_ = ":" + std::to_string(number);
            lockFile_ = lock;
        } else {
            if (listener >= 0) ::close(listener);
            ::unlink(lock.c_str());
        }
    }
    if (listener_ >= 0) server_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

EndingXServer::~EndingXServer() {
    if (server_.joinable()) {
        server_.request_stop();
        server_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    if (!lockFile_.empty()) ::unlink(lockFile_.c_str());
}

std::optional<int> EndingXServer::requestsOfEndedConnection() {
    std::unique_lock guard(mutex_);
    if (!ended_.wait_for(guard, std::chrono::seconds(20), [this] { return !endedRequests_.empty(); })) return std::nullopt;
    const int requests = endedRequests_.front();
    endedRequests_.pop_front();
    return requests;
}

void EndingXServer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const int requests = serveConnection(connection, stop);
        ::close(connection);
        std::lock_guard guard(mutex_);
        endedRequests_.push_back(requests);
        ended_.notify_all();
    }
}

int EndingXServer::serveConnection(int connection, const std::stop_token& stop) {
    std::uint8_t setup[12];
    if (!readAll(connection, setup, sizeof setup, stop)) return 0;
    const auto padded = [](std::size_t length) { return (length + 3) / 4 * 4; };
    std::vector<std::uint8_t> authorization(padded(setup[6] | (setup[7] << 8)) + padded(setup[8] | (setup[9] << 8)));
    if (!readAll(connection, authorization.data(), authorization.size(), stop)) return 0;
    writeAll(connection, setupReply());
    const int endAt = endAt_;
    for (int request = 1;; ++request) {
        std::uint8_t header[4];
        if (!readAll(connection, header, sizeof header, stop)) return request - 1;
        const std::size_t length = static_cast<std::size_t>(header[2] | (header[3] << 8)) * 4;
        std::vector<std::uint8_t> body(length > 4 ? length - 4 : 0);
        if (!readAll(connection, body.data(), body.size(), stop)) return request - 1;
        if (request == endAt) return request;
        const std::vector<std::uint8_t> bytes = answer(static_cast<std::uint16_t>(request), header[0], header[1], body);
        if (!bytes.empty()) writeAll(connection, bytes);
    }
}

}  // namespace burlix::test
