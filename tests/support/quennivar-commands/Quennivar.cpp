// A stand-in for the Quennivar dictation application's command socket, scripted per test case.
//
//     Quennivar SOCKET [--mode=600] [--drop-to=UID] [--record=FILE] STEP...
//
// It binds SOCKET with the permission bits of --mode, optionally gives up root for UID before it
// listens (so the socket file stays root's while the peer is another user), prints "ready" and a
// line feed on standard output, then runs the steps in order and exits:
//   accept       takes the next connection
//   read         reads one request line (appended to the --record file with its line feed)
//   send=TEXT    writes TEXT in one write; "\n" and "\r" in TEXT stand for LF and CR
//   pause=MS     waits MS milliseconds (so that two sends arrive as two reads)
//   junk=N       writes N bytes of "x" and no line feed
//   hold         keeps the connection open, reading and dropping, until the client closes it
//   close        closes the connection
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "Quennivar: %s: %s\n", what, std::strerror(errno));
    return 2;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string unescaped(std::string_view text) {
    std::string result;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\\' && index + 1 < text.size() && (text[index + 1] == 'n' || text[index + 1] == 'r')) {
            result += text[index + 1] == 'n' ? '\n' : '\r';
            ++index;
        } else {
            result += text[index];
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string path = argv[1];
    mode_t mode = 0600;
    long dropTo = -1;
    std::string record;
    int first = 2;
    for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
        const std::string_view option = argv[first];
        if (option.starts_with("--mode=")) mode = static_cast<mode_t>(std::strtol(argv[first] + 7, nullptr, 8));
        if (option.starts_with("--drop-to=")) dropTo = std::strtol(argv[first] + 10, nullptr, 10);
        if (option.starts_with("--record=")) record = std::string(option.substr(9));
    }

    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return 65;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return fail("bind");
    if (::chmod(path.c_str(), mode) != 0) return fail("chmod");
    if (dropTo >= 0) {
        const auto id = static_cast<uid_t>(dropTo);
        if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return fail("dropping root");
    }
    if (::listen(listener, 8) != 0) return fail("listen");
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    int connection = -1;
    std::string pending;  // bytes read past the last request line
    for (int index = first; index < argc; ++index) {
        const std::string_view step = argv[index];
        if (step == "accept") {
            connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return fail("accept");
        } else if (step == "read") {
            while (pending.find('\n') == std::string::npos) {
                char buffer[4096];
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            const auto end = pending.find('\n');
            const std::string line = end == std::string::npos ? pending : pending.substr(0, end + 1);
            pending.erase(0, line.size());
            if (!record.empty()) {
                const int file = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (file >= 0) {
                    (void)!::write(file, line.data(), line.size());
                    ::close(file);
                }
            }
        } else if (step.starts_with("send=")) {
            if (!writeAll(connection, unescaped(step.substr(5)))) return fail("send");
        } else if (step.starts_with("pause=")) {
            const long milliseconds = std::strtol(argv[index] + 6, nullptr, 10);
            timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000};
            while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
            }
        } else if (step.starts_with("junk=")) {
            if (!writeAll(connection, std::string(std::strtoul(argv[index] + 5, nullptr, 10), 'x'))) return fail("junk");
        } else if (step == "hold") {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
            }
        } else if (step == "close") {
            ::close(connection);
            connection = -1;
        } else {
            std::fprintf(stderr, "Quennivar: unknown step %s\n", argv[index]);
            return 64;
        }
    }
    return 0;
}
