#include "Platform/Sockets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace sockets_tests {
namespace {

constexpr std::size_t limit = 103;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

mode_t permissions(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string receiveText(int fd) {
    char buffer[256];
    const auto received = sockets::receive(fd, buffer);
    EXPECT_TRUE(received) << received.error().describe();
    return received ? std::string(buffer, *received) : std::string();
}

TEST(Sockets, StreamListenerTalksToAClientAndKnowsItsPeer) {
    test::TempDir dir("sockets");
    const auto path = dir / "s.sock";
    const mode_t umaskBefore = ::umask(022);
    ::umask(umaskBefore);

    auto listener = sockets::bind(sockets::Kind::stream, path, limit);
    ASSERT_TRUE(listener) << listener.error().describe();
    EXPECT_EQ(permissions(path), 0600u);
    // The permissions came from chmod on a private name, not from the process-wide mask.
    EXPECT_EQ(::umask(umaskBefore), umaskBefore);
    // Nothing but the socket is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto client = sockets::connect(path, limit);
    ASSERT_TRUE(client) << client.error().describe();
    auto served = sockets::accept(listener->get());
    ASSERT_TRUE(served) << served.error().describe();
    for (int fd : {listener->get(), client->get(), served->get()}) EXPECT_TRUE(closeOnExec(fd));

    const auto peer = sockets::peerCredentials(served->get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());

    ASSERT_TRUE(sockets::sendAll(client->get(), "ping\n"));
    EXPECT_EQ(receiveText(served->get()), "ping\n");
    ASSERT_TRUE(sockets::sendAll(served->get(), ""));  // nothing to send succeeds at once
}

TEST(Sockets, PathsOverTheCallersLimitAreRefusedBeforeAnythingIsMade) {
    test::TempDir dir("sockets");
    const std::string base = (dir.path() / "").string();
    ASSERT_LT(base.size(), 90u);
    const auto fits = std::filesystem::path(base + std::string(limit - base.size(), 'a'));
    const auto tooLong = std::filesystem::path(base + std::string(limit + 1 - base.size(), 'b'));

    const auto refused = sockets::bind(sockets::Kind::stream, tooLong, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENAMETOOLONG);
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    EXPECT_EQ(sockets::connect(tooLong, limit).error().code, ENAMETOOLONG);

    EXPECT_TRUE(sockets::bind(sockets::Kind::stream, fits, limit));
    // The kernel's own limit applies whatever the caller allows.
    const auto beyondKernel = std::filesystem::path(base + std::string(200, 'c'));
    EXPECT_EQ(sockets::bind(sockets::Kind::stream, beyondKernel, 1000).error().code, ENAMETOOLONG);
}

TEST(Sockets, AShortNameInALongFolderBindsUpToTheLimit) {
    // The socket is made under a temporary name beside it; that name must fit where the path does.
    test::TempDir dir("sockets");
    const std::string base = (dir.path() / "").string();
    for (const std::string name : {"events.sock", "s.sock", "a1b2c"}) {
        for (const std::size_t length : {limit, sockets::kernelPathLimit()}) {
            SCOPED_TRACE(name + " at " + std::to_string(length));
            ASSERT_LT(base.size() + name.size() + 1, length);
            const std::string padding(length - base.size() - name.size() - 1, 'd');
            const std::filesystem::path folder = base + padding;
            std::filesystem::create_directories(folder);
            const auto path = folder / name;
            ASSERT_EQ(path.native().size(), length);
            auto bound = sockets::bind(sockets::Kind::datagram, path, length);
            ASSERT_TRUE(bound) << bound.error().describe();
            EXPECT_EQ(permissions(path), 0600u);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
            std::filesystem::remove_all(folder);
        }
    }
}

TEST(Sockets, AStaleSocketIsReplacedALiveOneAndOtherFilesAreLeftAlone) {
    test::TempDir dir("sockets");
    for (const auto kind : {sockets::Kind::stream, sockets::Kind::datagram}) {
        SCOPED_TRACE(kind == sockets::Kind::stream ? "stream" : "datagram");
        const auto path = dir / (kind == sockets::Kind::stream ? "stream.sock" : "datagram.sock");
        {
            // An earlier run that ended without removing its socket.
            auto earlier = sockets::bind(kind, path, limit);
            ASSERT_TRUE(earlier);
        }
        ASSERT_TRUE(std::filesystem::is_socket(path));
        auto live = sockets::bind(kind, path, limit);
        ASSERT_TRUE(live) << live.error().describe();

        const auto second = sockets::bind(kind, path, limit);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EADDRINUSE);
        EXPECT_TRUE(sockets::isLive(kind, path));
    }

    const auto file = dir / "plain";
    test::writeFile(file, "keep me");
    EXPECT_EQ(sockets::bind(sockets::Kind::stream, file, limit).error().code, EEXIST);
    EXPECT_EQ(test::readFile(file), "keep me");
}

TEST(Sockets, DatagramsReachTheBoundReceiver) {
    test::TempDir dir("sockets");
    const auto path = dir / "events.sock";
    auto receiver = sockets::bind(sockets::Kind::datagram, path, limit, 0620);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(permissions(path), 0620u);
    auto sender = sockets::datagramSender();
    ASSERT_TRUE(sender);
    EXPECT_TRUE(closeOnExec(sender->get()));

    const std::string first = "pop korvath";
    const std::string second = "pop talon";
    ASSERT_TRUE(sockets::sendTo(sender->get(), path, limit, first));
    ASSERT_TRUE(sockets::sendTo(sender->get(), path, limit, second));
    // Datagrams keep their boundaries.
    EXPECT_EQ(receiveText(receiver->get()), first);
    EXPECT_EQ(receiveText(receiver->get()), second);

    const auto nobody = sockets::sendTo(sender->get(), dir / "missing.sock", limit, first);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().code, ENOENT);
}

TEST(Sockets, SendingToAClosedPeerFailsWithoutASignal) {
    test::TempDir dir("sockets");
    const auto path = dir / "s.sock";
    auto listener = sockets::bind(sockets::Kind::stream, path, limit);
    ASSERT_TRUE(listener);
    auto client = sockets::connect(path, limit);
    ASSERT_TRUE(client);
    {
        auto served = sockets::accept(listener->get());
        ASSERT_TRUE(served);
    }
    // SIGPIPE keeps its default action (ending the process) during this test.
    struct sigaction previous{};
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaultAction, &previous);
    const std::string bytes(4096, 'x');
    std::expected<void, PosixError> sent;
    for (int attempt = 0; attempt < 4 && sent; ++attempt) sent = sockets::sendAll(client->get(), bytes);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().code == EPIPE || sent.error().code == ECONNRESET) << sent.error().describe();
}

TEST(Sockets, AReceiveTimeOutEndsABlockedRead) {
    test::TempDir dir("sockets");
    const auto path = dir / "s.sock";
    auto listener = sockets::bind(sockets::Kind::stream, path, limit);
    ASSERT_TRUE(listener);
    auto client = sockets::connect(path, limit);
    ASSERT_TRUE(client);
    auto served = sockets::accept(listener->get());
    ASSERT_TRUE(served);
    ASSERT_TRUE(sockets::setTimeouts(served->get(), 0.05, 0.05));
    char buffer[16];
    const auto received = sockets::receive(served->get(), buffer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().code, EAGAIN);
}

}  // namespace
}  // namespace sockets_tests
}  // namespace burlix
