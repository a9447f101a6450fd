#pragma once
// Unix-domain sockets: stream listeners and clients, datagram receivers and senders, peer
// credentials and time-outs. Every descriptor made here is close-on-exec, and every send passes
// MSG_NOSIGNAL, so a peer that went away yields EPIPE instead of killing the process.
//
// Paths are checked against a limit the caller gives (`maxPathBytes`, the bytes of the path
// without its terminating NUL); the kernel's own limit, sizeof(sun_path) - 1, always applies too.
// A path over either limit fails with ENAMETOOLONG before any socket is made.
//
// Functions are stateless and may be called from any thread.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "Platform/Files.h"

namespace burlix::sockets {

enum class Kind { stream, datagram };

// The longest path the kernel accepts in a Unix socket address, without the NUL.
std::size_t kernelPathLimit();

// Makes a socket of `kind` bound at `path` with permission bits `mode`, listening (stream, with
// `backlog`) or ready to receive (datagram). The socket is bound under a temporary name in the
// same folder, given `mode`, then renamed into place, so it never exists at `path` with wider
// permissions and no process-wide umask is touched. A socket file already at `path` is replaced
// only when nothing answers on it (a stale socket of an earlier run); a live one fails with
// EADDRINUSE and is left alone. Anything at `path` that is not a socket fails with EEXIST and is
// left alone. The folder must exist.
std::expected<UniqueFd, PosixError> bind(Kind kind, const std::filesystem::path& path, std::size_t maxPathBytes,
                                         mode_t mode = 0600, int backlog = 8);

// The socket file a listener was bound to, as the file system knows it (device and inode), so that
// the one who bound it can tell it from a socket another process bound at the same path since.
struct BoundFile {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const BoundFile&, const BoundFile&) = default;
};
// The socket file now at `path` (not following a link); EEXIST when something else is there.
std::expected<BoundFile, PosixError> boundFile(const std::filesystem::path& path);
// Removes the socket file at `path` only while it is still `bound`; whether it removed it. Another
// process's socket at the path (bound there after ours went stale) is left alone.
bool removeBoundFile(const std::filesystem::path& path, const BoundFile& bound);

// Takes one pending connection of a stream listener (close-on-exec). EAGAIN when none is
// pending on a non-blocking listener; EINTR is retried.
std::expected<UniqueFd, PosixError> accept(int listenerFd);

// Connects a new stream socket to `path`.
std::expected<UniqueFd, PosixError> connect(const std::filesystem::path& path, std::size_t maxPathBytes);

// A datagram socket bound to no path, for `sendTo`.
std::expected<UniqueFd, PosixError> datagramSender();

// Whether a socket at `path` accepts a connection (stream) or a datagram association now.
bool isLive(Kind kind, const std::filesystem::path& path);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The credentials of the process at the other end of a connected stream socket (SO_PEERCRED).
std::expected<PeerCredentials, PosixError> peerCredentials(int fd);

// Sets SO_RCVTIMEO and SO_SNDTIMEO; a blocked read or write then fails with EAGAIN after that
// many seconds. 0 means no time-out.
std::expected<void, PosixError> setTimeouts(int fd, double receiveSeconds, double sendSeconds);

// One send (MSG_NOSIGNAL); EINTR is retried. Returns the bytes the kernel took.
std::expected<std::size_t, PosixError> send(int fd, std::string_view bytes);
// Sends every byte (MSG_NOSIGNAL), retrying after EINTR and short counts; an empty buffer
// succeeds at once. A send that takes nothing fails with EIO.
std::expected<void, PosixError> sendAll(int fd, std::string_view bytes);

// One datagram to the socket bound at `path` (MSG_NOSIGNAL).
std::expected<void, PosixError> sendTo(int fd, const std::filesystem::path& path, std::size_t maxPathBytes,
                                       std::string_view bytes);

// One read of up to `buffer.size()` bytes (a datagram, or what a stream holds). 0 means the
// stream's peer closed. EINTR is returned, not retried, so a caller can notice a stop.
std::expected<std::size_t, PosixError> receive(int fd, std::span<char> buffer);

// --- Clients of sibling processes of the same user ---
// How the permission bits of a sibling's socket file are judged.
enum class SiblingSocketMode {
    privateOnly,         // exactly 0600
    noForeignWriters,    // neither group nor others may write (mode & 022 == 0)
};

// Connects to the stream socket of a sibling process of the same user, refusing before any
// connection is attempted unless lstat (links are not followed) shows a socket file owned by the
// effective user id whose permission bits pass `mode`, and the path is at most `maxPathBytes`
// bytes. The socket is non-blocking and close-on-exec from the start; a connection that does not
// succeed at once fails (a pending one is not waited for); the peer's credentials (SO_PEERCRED)
// must show the effective user id. Errors: ENOENT (missing), ENAMETOOLONG (over-long path),
// ENOTSOCK (not a socket, a symbolic link included), EPERM (foreign owner or peer), EACCES (mode),
// or the failing call's own.
std::expected<UniqueFd, PosixError> connectToSibling(const std::filesystem::path& path, std::size_t maxPathBytes,
                                                     SiblingSocketMode mode);

}  // namespace burlix::sockets
