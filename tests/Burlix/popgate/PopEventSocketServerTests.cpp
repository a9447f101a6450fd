#include "Burlix/popgate/PopEventSocketServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Log.h"
#include "Platform/Sockets.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pop_event_socket_server_tests {
namespace {

using namespace std::string_literals;

constexpr std::size_t pathLimit = PopEventSocketServer::maximumPathBytes;

// The sources a server handed over, in order. Waiting is bounded: a datagram that never arrives
// fails the test instead of hanging it.
class Received {
public:
    PopEventSocketServer::EventHandler handler() {
        return [this](PopEventSource source) {
            std::lock_guard lock(mutex_);
            sources_.push_back(source);
            changed_.notify_all();
        };
    }
    std::vector<PopEventSource> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sources_.size() >= count; });
        return sources_;
    }
    std::vector<PopEventSource> take(std::size_t count) {
        auto result = waitFor(count);
        std::lock_guard lock(mutex_);
        sources_.clear();
        return result;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return sources_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PopEventSource> sources_;
};

// One datagram, as the voice-control program's own tools send it.
void sendWithSocat(const std::filesystem::path& socket, const std::string& payload, const test::TempDir& scratch) {
    const auto file = scratch / "payload";
    test::writeFile(file, payload);
    const std::string command = "socat -u - UNIX-SENDTO:" + socket.string() + " < " + file.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool sendDirectly(const std::filesystem::path& socket, std::string_view payload) {
    auto sender = sockets::datagramSender();
    return sender && sockets::sendTo(sender->get(), socket, 1000, payload).has_value();
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

ino_t inode(const std::filesystem::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::size_t occurrences(const Log::Capture& capture, const std::string& line) {
    const auto lines = capture.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

const std::string listeningLine = "[Burlix] event-socket-listening count=1";
const std::string unknownLine = "[Burlix] event-socket-unknown-event count=1";

struct PopEventSocketServerTest : ::testing::Test {
    test::TempDir dir{"event-socket"};
    std::filesystem::path path = dir / "burlix/events.sock";
    Log::Capture capture;
    Received received;
};

TEST(PopEventSocketServerPaths, TheSocketLivesInTheHomeDataFolder) {
    EXPECT_EQ(PopEventSocketServer::socketURL().filename(), "events.sock");
    EXPECT_EQ(PopEventSocketServer::socketURL().parent_path().parent_path().filename(), "share");
}

TEST_F(PopEventSocketServerTest, EachDatagramNamesOneSourceOrIsDropped) {
    PopEventSocketServer server(path);
    server.start(received.handler());
    PopEventSocketServer::flush();
    ASSERT_TRUE(server.isListening());

    struct Case {
        std::string name;
        std::string payload;
        std::vector<PopEventSource> sources;
        std::size_t unknownLines;
    };
    using enum PopEventSource;
    const std::vector<Case> cases = {
        {"exact word", "native", {native}, 0},
        {"spaces and a line end around it", "  roviro\n", {roviro}, 0},
        {"tab and carriage return", "\ttalon\r\n", {talon}, 0},
        {"Unicode spaces around it", "\u00A0native\u2003\u2028", {native}, 0},
        {"capital letter", "Talon", {}, 1},
        {"only spaces", "     ", {}, 1},
        {"two words", "roviro talon", {}, 1},
        {"a NUL after the word", "native\0"s, {}, 1},
        {"40 bytes: the word and spaces", "talon" + std::string(35, ' '), {talon}, 0},
        {"a second word beyond 32 bytes is lost", "talon" + std::string(27, ' ') + "native", {talon}, 0},
        {"invalid UTF-8 after the word", "roviro\xFF", {}, 1},
        {"a character cut at byte 32", "talon" + std::string(26, ' ') + "\u00E9", {}, 1},
        {"a word too long for the buffer", std::string(40, 'n'), {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        sendWithSocat(path, c.payload, dir);
        // Datagrams are handled in arrival order: once this marker is in, the case is done.
        ASSERT_TRUE(sendDirectly(path, "native"));
        auto expected = c.sources;
        expected.push_back(native);
        EXPECT_EQ(received.take(expected.size()), expected);
        EXPECT_EQ(occurrences(capture, unknownLine), c.unknownLines);
    }

    // An empty datagram (which socat never sends) is ignored without a line.
    capture.clear();
    ASSERT_TRUE(sendDirectly(path, ""));
    ASSERT_TRUE(sendDirectly(path, "roviro"));
    EXPECT_EQ(received.take(1), std::vector<PopEventSource>{roviro});
    EXPECT_TRUE(capture.lines().empty());
}

TEST(PopEventSocketServerDecode, WordsAreExactAfterTrimming) {
    const std::vector<std::pair<std::string, std::optional<PopEventSource>>> cases = {
        {"roviro", PopEventSource::roviro},
        {"\n\n talon \t", PopEventSource::talon},
        {"\u3000native\u0085", PopEventSource::native},
        {"", std::nullopt},
        {"\u200B", std::nullopt},  // a zero-width space is not white space
        {"nat ive", std::nullopt},
        {"NATIVE", std::nullopt},
        {"roviro\xC0\x80", std::nullopt},
        {"\xEF\xBF\xBDtalon", std::nullopt},  // a replacement character stays part of the word
    };
    for (const auto& [payload, source] : cases) {
        EXPECT_EQ(PopEventSocketServer::decode(payload), source) << payload;
    }
}

TEST_F(PopEventSocketServerTest, TheSocketIsPrivateToTheUser) {
    std::filesystem::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);  // made earlier under a loose mask
    PopEventSocketServer server(path);
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(permissions(path.parent_path()), 0700u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{listeningLine});

    // A fresh folder is made private too.
    const auto nested = dir / "a/b/events.sock";
    PopEventSocketServer other(nested);
    other.start([](PopEventSource) {});
    PopEventSocketServer::flush();
    EXPECT_TRUE(other.isListening());
    EXPECT_EQ(permissions(nested.parent_path()), 0700u);
}

TEST_F(PopEventSocketServerTest, StartTwiceBindsOnceAndStopRemovesTheSocket) {
    PopEventSocketServer server(path);
    server.start(received.handler());
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_EQ(occurrences(capture, listeningLine), 1u);
    ASSERT_TRUE(sendDirectly(path, "talon"));
    EXPECT_EQ(received.take(1), std::vector<PopEventSource>{PopEventSource::talon});

    server.stop();
    PopEventSocketServer::flush();
    EXPECT_FALSE(server.isListening());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(sendDirectly(path, "talon"));
    server.stop();  // stopping a stopped server does nothing
    PopEventSocketServer::flush();
    EXPECT_FALSE(server.isListening());
}

TEST_F(PopEventSocketServerTest, StopThenStartAtOnceListensOnAFreshSocket) {
    PopEventSocketServer server(path);
    Received first;
    server.start(first.handler());
    PopEventSocketServer::flush();
    ASSERT_TRUE(server.isListening());

    server.stop();
    server.start(received.handler());
    PopEventSocketServer::flush();
    ASSERT_TRUE(server.isListening());
    // Bound a second time (the file system may hand the new socket the old one's inode).
    EXPECT_EQ(occurrences(capture, listeningLine), 2u);
    ASSERT_TRUE(sendDirectly(path, "roviro"));
    EXPECT_EQ(received.take(1), std::vector<PopEventSource>{PopEventSource::roviro});
    EXPECT_EQ(first.count(), 0u);  // the stopped start's handler hears nothing more
}

TEST_F(PopEventSocketServerTest, ANewerServerOnThePathKeepsItsSocketWhenTheOlderEnds) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "older released" : "older stopped");
        auto older = std::make_unique<PopEventSocketServer>(path);
        Received olderReceived;
        older->start(olderReceived.handler());
        PopEventSocketServer::flush();
        const ino_t olderSocket = inode(path);

        PopEventSocketServer newer(path);
        newer.start(received.handler());
        PopEventSocketServer::flush();
        ASSERT_TRUE(newer.isListening());
        EXPECT_NE(inode(path), olderSocket);

        if (release) {
            older.reset();
        } else {
            older->stop();
            PopEventSocketServer::flush();
        }
        EXPECT_TRUE(std::filesystem::is_socket(path));
        ASSERT_TRUE(sendDirectly(path, "native"));
        EXPECT_EQ(received.take(1), std::vector<PopEventSource>{PopEventSource::native});
        EXPECT_EQ(olderReceived.count(), 0u);
        older.reset();
    }
}

TEST_F(PopEventSocketServerTest, PathsOf104BytesAreRefused) {
    const std::string base = (dir.path() / "").string();
    for (const std::size_t length : {pathLimit, pathLimit + 1}) {
        SCOPED_TRACE(length);
        capture.clear();
        // The usual name in a folder long enough to make the path `length` bytes.
        const std::filesystem::path socket = base + std::string(length - base.size() - 12, 'f') + "/events.sock";
        ASSERT_EQ(socket.native().size(), length);
        PopEventSocketServer server(socket);
        server.start(received.handler());
        PopEventSocketServer::flush();
        if (length <= pathLimit) {
            EXPECT_TRUE(server.isListening());
            EXPECT_EQ(capture.lines(), std::vector<std::string>{listeningLine});
            ASSERT_TRUE(sendDirectly(socket, "talon"));
            EXPECT_EQ(received.take(1), std::vector<PopEventSource>{PopEventSource::talon});
        } else {
            EXPECT_FALSE(server.isListening());
            EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Event socket path is too long"});
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
            // The refusal left the server startable: a second start tries (and fails) again.
            server.start(received.handler());
            PopEventSocketServer::flush();
            EXPECT_EQ(occurrences(capture, "[Burlix] Event socket path is too long"), 2u);
        }
    }
}

TEST_F(PopEventSocketServerTest, AFailedBindLeavesNothingAndALaterStartTriesAgain) {
    // The folder step claims success without making the folder, so bind() finds no folder.
    bool makeFolder = false;
    PopEventSocketServer server(path, [&](const std::filesystem::path& folder) -> std::expected<void, PosixError> {
        if (makeFolder) return PopEventSocketServer::makeSocketDirectory(folder);
        return {};
    });
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Event bind() failed: " + std::to_string(ENOENT)});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

    makeFolder = true;
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_TRUE(server.isListening());
    ASSERT_TRUE(sendDirectly(path, "native"));
    EXPECT_EQ(received.take(1), std::vector<PopEventSource>{PopEventSource::native});
}

TEST_F(PopEventSocketServerTest, AFolderThatCannotBeMadeIsLoggedAndRetriedOnTheNextStart) {
    // A plain file where the folder should be.
    test::writeFile(path.parent_path(), "not a folder");
    PopEventSocketServer server(path);
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] event-socket-directory-unavailable count=1"});
    EXPECT_EQ(test::readFile(path.parent_path()), "not a folder");

    std::filesystem::remove(path.parent_path());
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_TRUE(server.isListening());
}

TEST_F(PopEventSocketServerTest, OnlyASocketAtThePathIsReplaced) {
    std::filesystem::create_directories(path.parent_path());
    const auto target = dir / "target";
    test::writeFile(target, "keep me");
    struct Case {
        std::string name;
        std::function<void()> place;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"a socket left by an earlier run",
         [&] { ASSERT_TRUE(sockets::bind(sockets::Kind::datagram, path, pathLimit)); },
         true},
        {"a plain file", [&] { test::writeFile(path, "keep me"); }, false},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false},
        {"a link to a file", [&] { std::filesystem::create_symlink(target, path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        std::filesystem::remove_all(path);
        c.place();
        const auto typeBefore = std::filesystem::symlink_status(path).type();
        PopEventSocketServer server(path);
        server.start(received.handler());
        PopEventSocketServer::flush();
        EXPECT_EQ(server.isListening(), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(capture.lines(), std::vector<std::string>{listeningLine});
        } else {
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{"[Burlix] Event socket path holds something else; left alone"});
            EXPECT_EQ(std::filesystem::symlink_status(path).type(), typeBefore);
        }
    }
    EXPECT_EQ(test::readFile(target), "keep me");
}

TEST_F(PopEventSocketServerTest, AStopDuringBindingMakesItGiveUp) {
    PopEventSocketServer* self = nullptr;
    PopEventSocketServer server(path, [&](const std::filesystem::path& folder) {
        self->stop();  // arrives while the folder is being made
        return PopEventSocketServer::makeSocketDirectory(folder);
    });
    self = &server;
    server.start(received.handler());
    PopEventSocketServer::flush();
    EXPECT_FALSE(server.isListening());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(occurrences(capture, listeningLine), 0u);
}

TEST_F(PopEventSocketServerTest, ReleasingAServerWithDatagramsInFlightEndsItCleanly) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto server = std::make_unique<PopEventSocketServer>(path);
    server->start([calls](PopEventSource) { ++*calls; });
    PopEventSocketServer::flush();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sendDirectly(path, "talon"));
    server.reset();
    EXPECT_LE(calls->load(), 50);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(sendDirectly(path, "talon"));
}

}  // namespace
}  // namespace pop_event_socket_server_tests
}  // namespace burlix
