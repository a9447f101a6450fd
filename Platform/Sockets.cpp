#include "Platform/Sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/Random.h"

namespace burlix::sockets {

namespace {

int socketType(Kind kind) { return kind == Kind::stream ? SOCK_STREAM : SOCK_DGRAM; }

std::expected<sockaddr_un, PosixError> address(const std::filesystem::path& path, std::size_t maxPathBytes) {
    const std::string& text = path.native();
    if (text.empty()) return std::unexpected(PosixError{ENOENT});
    if (text.size() > maxPathBytes || text.size() > kernelPathLimit()) {
        return std::unexpected(PosixError{ENAMETOOLONG});
    }
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    std::memcpy(result.sun_path, text.data(), text.size());
    return result;
}

std::expected<UniqueFd, PosixError> makeSocket(Kind kind) {
    UniqueFd fd(::socket(AF_UNIX, socketType(kind) | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(PosixError::last());
    return fd;
}

// A name beside `path` that nothing else uses: ".sock-" and ten random hexadecimal digits, or,
// where the folder leaves too little room under the kernel's limit, "." and as many digits as fit
// (at least four). A path that fits the limit must never fail only because its temporary
// neighbour would not: a short socket name deep in a long folder still binds.
std::expected<std::filesystem::path, PosixError> temporaryNameBeside(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : Random::bytes(5)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    const std::filesystem::path folder = path.parent_path();
    const std::size_t used = folder.native().size() + 1;  // the folder and its separator
    const std::size_t room = kernelPathLimit() > used ? kernelPathLimit() - used : 0;
    std::string name = ".sock-" + hex;
    if (name.size() > room) {
        if (room < 5) return std::unexpected(PosixError{ENAMETOOLONG});
        name = "." + hex.substr(0, std::min(hex.size(), room - 1));
    }
    return folder / name;
}

}  // namespace

std::size_t kernelPathLimit() { return sizeof(sockaddr_un::sun_path) - 1; }

std::expected<UniqueFd, PosixError> bind(Kind kind, const std::filesystem::path& path, std::size_t maxPathBytes,
                                         mode_t mode, int backlog) {
    const auto finalAddress = address(path, maxPathBytes);
    if (!finalAddress) return std::unexpected(finalAddress.error());

    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return std::unexpected(PosixError{EEXIST});
        // Another instance still answering keeps its socket.
        if (isLive(kind, path)) return std::unexpected(PosixError{EADDRINUSE});
    } else if (errno != ENOENT) {
        return std::unexpected(PosixError::last());
    }

    const auto temporaryName = temporaryNameBeside(path);
    if (!temporaryName) return std::unexpected(temporaryName.error());
    const std::filesystem::path& temporary = *temporaryName;
    const auto temporaryAddress = address(temporary, kernelPathLimit());
    if (!temporaryAddress) return std::unexpected(temporaryAddress.error());

    auto fd = makeSocket(kind);
    if (!fd) return std::unexpected(fd.error());
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*temporaryAddress), sizeof(sockaddr_un)) != 0) {
        return std::unexpected(PosixError::last());
    }
    // From here on the temporary file exists and is removed on every failure. Nothing can
    // connect before `listen`, so the moment with the umask's permissions is harmless.
    auto failWith = [&](PosixError error) -> std::expected<UniqueFd, PosixError> {
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (::chmod(temporary.c_str(), mode) != 0) return failWith(PosixError::last());
    if (kind == Kind::stream && ::listen(fd->get(), backlog) != 0) return failWith(PosixError::last());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failWith(PosixError::last());
    return std::move(*fd);
}

std::expected<BoundFile, PosixError> boundFile(const std::filesystem::path& path) {
    struct stat file{};
    if (::lstat(path.c_str(), &file) != 0) return std::unexpected(PosixError::last());
    if (!S_ISSOCK(file.st_mode)) return std::unexpected(PosixError{EEXIST});
    return BoundFile{file.st_dev, file.st_ino};
}

bool removeBoundFile(const std::filesystem::path& path, const BoundFile& bound) {
    const auto now = boundFile(path);
    if (!now || *now != bound) return false;
    return ::unlink(path.c_str()) == 0;
}

std::expected<UniqueFd, PosixError> accept(int listenerFd) {
    for (;;) {
        const int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(PosixError::last());
    }
}

std::expected<UniqueFd, PosixError> connect(const std::filesystem::path& path, std::size_t maxPathBytes) {
    const auto target = address(path, maxPathBytes);
    if (!target) return std::unexpected(target.error());
    auto fd = makeSocket(Kind::stream);
    if (!fd) return std::unexpected(fd.error());
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*target), sizeof(sockaddr_un)) != 0) {
        return std::unexpected(PosixError::last());
    }
    return std::move(*fd);
}

std::expected<UniqueFd, PosixError> datagramSender() { return makeSocket(Kind::datagram); }

bool isLive(Kind kind, const std::filesystem::path& path) {
    const auto target = address(path, kernelPathLimit());
    if (!target) return false;
    auto fd = makeSocket(kind);
    if (!fd) return false;
    return ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*target), sizeof(sockaddr_un)) == 0;
}

std::expected<PeerCredentials, PosixError> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(PosixError::last());
    }
    if (length != sizeof(credentials)) return std::unexpected(PosixError{EINVAL});
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::expected<void, PosixError> setTimeouts(int fd, double receiveSeconds, double sendSeconds) {
    auto timeval_ = [](double seconds) {
        timeval value{};
        if (!(seconds > 0) || !std::isfinite(seconds)) return value;
        value.tv_sec = static_cast<time_t>(seconds);
        value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(value.tv_sec)) * 1e6);
        // A positive time-out below a microsecond must not turn into "no time-out".
        if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
        return value;
    };
    const timeval receive = timeval_(receiveSeconds);
    const timeval send = timeval_(sendSeconds);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive)) != 0) {
        return std::unexpected(PosixError::last());
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send)) != 0) return std::unexpected(PosixError::last());
    return {};
}

std::expected<std::size_t, PosixError> send(int fd, std::string_view bytes) {
    for (;;) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(PosixError::last());
    }
}

std::expected<void, PosixError> sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = send(fd, bytes);
        if (!sent) return std::unexpected(sent.error());
        if (*sent == 0) return std::unexpected(PosixError{EIO});
        bytes.remove_prefix(*sent);
    }
    return {};
}

std::expected<void, PosixError> sendTo(int fd, const std::filesystem::path& path, std::size_t maxPathBytes,
                                       std::string_view bytes) {
    const auto target = address(path, maxPathBytes);
    if (!target) return std::unexpected(target.error());
    for (;;) {
        const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&*target), sizeof(sockaddr_un));
        if (sent >= 0) return {};
        if (errno != EINTR) return std::unexpected(PosixError::last());
    }
}

std::expected<std::size_t, PosixError> receive(int fd, std::span<char> buffer) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) return std::unexpected(PosixError::last());
    return static_cast<std::size_t>(received);
}

// --- Clients of sibling processes of the same user ---

std::expected<UniqueFd, PosixError> connectToSibling(const std::filesystem::path& path, std::size_t maxPathBytes,
                                                     SiblingSocketMode mode) {
    // Everything about the file is judged before a socket exists, so a refused path is never
    // connected to: a symbolic link, a foreign owner or loose permissions could hand the request
    // to another user's process.
    struct stat file{};
    if (::lstat(path.c_str(), &file) != 0) return std::unexpected(PosixError::last());
    if (!S_ISSOCK(file.st_mode)) return std::unexpected(PosixError{ENOTSOCK});
    const uid_t self = ::geteuid();
    if (file.st_uid != self) return std::unexpected(PosixError{EPERM});
    const mode_t bits = file.st_mode & 07777;
    const bool allowed = mode == SiblingSocketMode::privateOnly ? bits == 0600 : (bits & 0022) == 0;
    if (!allowed) return std::unexpected(PosixError{EACCES});
    const auto target = address(path, maxPathBytes);
    if (!target) return std::unexpected(target.error());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(PosixError::last());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*target), sizeof(sockaddr_un)) != 0) {
        return std::unexpected(PosixError::last());
    }
    const auto peer = peerCredentials(fd.get());
    if (!peer) return std::unexpected(peer.error());
    if (peer->uid != self) return std::unexpected(PosixError{EPERM});
    return fd;
}

}  // namespace burlix::sockets
