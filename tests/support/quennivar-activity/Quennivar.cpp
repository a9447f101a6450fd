// A stand-in for the Quennivar dictation application's activity socket, for tests of the
// context monitor. Its executable is named "Quennivar", as the monitor requires of its peer.
//
//     Quennivar SOCKET [--mode OCTAL] [--owner UID]
//
// Binds a Unix stream socket at SOCKET (an old file there is removed), gives it the mode (default
// 0600) and, with --owner, hands it to that user (its group too), listens, and prints "ready PID".
// It serves one subscriber at a time (a new one replaces the old): it prints "subscribed LINE"
// when the subscriber's first line arrives and "closed" when the subscriber goes. Whatever the
// test writes to its standard input is passed on to the subscriber byte for byte; the end of
// standard input ends the program. Nothing here uses the project's code.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

bool sendAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Quennivar SOCKET [--mode OCTAL] [--owner UID]\n");
        return 2;
    }
    const std::string path = argv[1];
    mode_t mode = 0600;
    long owner = -1;
    for (int index = 2; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--mode") == 0) mode = static_cast<mode_t>(std::strtol(argv[index + 1], nullptr, 8));
        if (std::strcmp(argv[index], "--owner") == 0) owner = std::strtol(argv[index + 1], nullptr, 10);
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof address.sun_path) return 3;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
    if (::chmod(path.c_str(), mode) != 0) return 5;
    if (owner >= 0 && ::chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)) != 0) return 6;
    if (::listen(listener, 8) != 0) return 7;
    say("ready " + std::to_string(::getpid()));

    int client = -1;
    bool subscribed = false;
    std::string received;
    char buffer[65536];
    for (;;) {
        pollfd descriptors[3] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(descriptors, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return 8;
        }
        if (descriptors[0].revents & POLLIN) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (client >= 0) ::close(client);
                client = accepted;
                subscribed = false;
                received.clear();
            }
        }
        if (client >= 0 && (descriptors[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) {
                ::close(client);
                client = -1;
                say("closed");
            } else if (!subscribed) {
                received.append(buffer, static_cast<std::size_t>(count));
                if (const auto end = received.find('\n'); end != std::string::npos) {
                    subscribed = true;
                    say("subscribed " + received.substr(0, end));
                }
            }
        }
        if (descriptors[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) return 0;
            if (client >= 0 && !sendAll(client, buffer, static_cast<std::size_t>(count))) {
                ::close(client);
                client = -1;
                say("closed");
            }
        }
    }
}
