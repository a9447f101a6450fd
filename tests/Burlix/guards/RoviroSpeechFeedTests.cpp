// The speech-gate feed against real subscribers: sockets the test connects, socat, and jq as an
// outside reader of the lines. The feed's queue and the main actor run on the test's pump.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Platform/Dispatch.h"
#include "Platform/Sockets.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace roviro_speech_feed_tests {
namespace {

// A subscriber connected from the test.
class Subscriber {
public:
    explicit Subscriber(const std::filesystem::path& path) {
        auto connected = sockets::connect(path, 103);
        EXPECT_TRUE(connected);
        if (connected) fd_ = std::move(*connected);
    }
    // The next line (waits up to 20 s of real time for bytes the feed has already sent).
    std::optional<nlohmann::json> line() {
        for (;;) {
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                const std::string text = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return nlohmann::json::parse(text);
            }
            pollfd descriptor{fd_.get(), POLLIN, 0};
            if (::poll(&descriptor, 1, 20000) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (count <= 0) return std::nullopt;
            buffered_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    void close() { fd_.reset(); }
    // Whether a line or the end waits to be read now.
    bool readable() const {
        if (buffered_.find('\n') != std::string::npos) return true;
        pollfd descriptor{fd_.get(), POLLIN, 0};
        return ::poll(&descriptor, 1, 0) > 0;
    }

private:
    UniqueFd fd_;
    std::string buffered_;
};

class RoviroSpeechFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(pump);
        RoviroSpeechFeed::Options options;
        options.socketPath = path;
        options.target = pump;
        options.clock = [this] { return pump->clock().uptime(); };
        feed = RoviroSpeechFeed::make(options);
        feed->setSubscribersChanged([this](bool subscribed) { changes.push_back(subscribed); });
        feed->start();
        pump->manual().runUntilIdle();
    }
    void TearDown() override {
        feed.reset();
        pump->manual().runUntilIdle();  // work the feed's queue left behind lets go of the pump
        MainActor::install(nullptr);
    }

    void awaitSubscribed(bool subscribed) {
        pump->pumpUntil([&] { return feed->hasSubscribers() == subscribed; });
        pump->manual().runUntilIdle();
    }

    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    test::TempDir home{"feed-home"};
    std::filesystem::path path = home / ".local/share/burlix/speech.sock";
    std::shared_ptr<RoviroSpeechFeed> feed;
    std::vector<bool> changes;
};

TEST_F(RoviroSpeechFeedTest, PrivateSocketAndFirstLine) {
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(path.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    Subscriber subscriber(path);
    awaitSubscribed(true);
    EXPECT_EQ(changes, std::vector<bool>{true});
    const auto first = subscriber.line();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["speech"], nlohmann::json::parse(R"({"available":false})"));
    EXPECT_EQ((*first)["schema_version"], 1);
    EXPECT_EQ((*first)["producer_id"], feed->producerID());
    EXPECT_EQ((*first)["pid"], ::getpid());
    EXPECT_EQ((*first)["sequence"], 1u);

    subscriber.close();
    awaitSubscribed(false);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(RoviroSpeechFeedTest, TransitionsAndHeartbeats) {
    Subscriber subscriber(path);
    awaitSubscribed(true);
    ASSERT_TRUE(subscriber.line());
    const double start = pump->clock().uptime();
    feed->record({true, 10, 7}, start - 0.3, start, "M");
    pump->manual().advance(0.75);  // the transition, then heartbeats at +0.25, +0.5 and +0.75
    const auto opened = subscriber.line();
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["speech"],
              (nlohmann::json{{"available", true}, {"active", true}, {"observed_uptime_seconds", start},
                              {"onset_uptime_seconds", start - 0.3}, {"model", "M"}}));
    ASSERT_TRUE(subscriber.line());
    const auto half = subscriber.line();
    ASSERT_TRUE(half);
    EXPECT_EQ((*half)["speech"]["available"], true) << "observed 0.5 s ago";
    const auto late = subscriber.line();
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["speech"], nlohmann::json::parse(R"({"available":false})")) << "observed 0.75 s ago";
    EXPECT_EQ((*late)["sequence"], 5u);

    feed->markUnavailable();
    feed->markUnavailable();
    const auto events = feed->events(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (RoviroSpeechFeed::GateEvent{false, start + 0.75, std::nullopt, true}));
}

TEST_F(RoviroSpeechFeedTest, TwoSubscribersShareEachHeartbeat) {
    Subscriber first(path);
    awaitSubscribed(true);
    Subscriber second(path);
    pump->pumpUntil([&] { return second.readable(); });
    ASSERT_TRUE(first.line());
    const auto welcome = second.line();
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["sequence"], 2u) << "a new subscriber's first packet has its own number";
    pump->manual().advance(0.25);
    EXPECT_EQ(first.line().value()["sequence"], 3u);
    EXPECT_EQ(second.line().value()["sequence"], 3u);
}

TEST_F(RoviroSpeechFeedTest, SocatReadsLinesThatJqAccepts) {
    test::PipedProcess socat({"/usr/bin/socat", "-u", "UNIX-CONNECT:" + path.string(), "-"});
    awaitSubscribed(true);
    pump->manual().advance(0.25);
    for (int index = 0; index < 2; ++index) {
        const auto line = socat.readLine();
        ASSERT_TRUE(line);
        test::PipedProcess jq({"/usr/bin/jq", "-e",
                               ".schema_version == 1 and (.producer_id | length) == 36 and .pid > 0 and "
                               ".sequence >= 1 and (.uptime_seconds | type) == \"number\" and "
                               ".speech.available == false"});
        ASSERT_TRUE(jq.write(*line + "\n"));
        jq.closeInput();
        EXPECT_EQ(jq.wait(), 0) << *line;
    }
}

TEST_F(RoviroSpeechFeedTest, APeerOfAnotherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    // socat as nobody, allowed through the private folder; it reports its connection on stdout.
    test::PipedProcess stranger({"/bin/sh", "-c",
                                 "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                                 "--inh-caps=+dac_override --ambient-caps=+dac_override "
                                 "/usr/bin/socat -d -d -u UNIX-CONNECT:" + path.string() + " - 2>&1"});
    for (;;) {
        const auto line = stranger.readLine();
        ASSERT_TRUE(line) << "socat never connected";
        if (line->find("starting data transfer loop") != std::string::npos) break;
    }
    Subscriber own(path);
    awaitSubscribed(true);
    ASSERT_TRUE(own.line());
    // The stranger's connection was closed before anything was sent to it.
    while (const auto line = stranger.readLine()) EXPECT_EQ(line->find("schema_version"), std::string::npos) << *line;
    EXPECT_EQ(stranger.wait(), 0);
    EXPECT_EQ(changes, std::vector<bool>{true});
}

TEST_F(RoviroSpeechFeedTest, SubscribersAreCapped) {
    // One at a time, so that the listener's backlog never fills.
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (std::size_t index = 0; index < RoviroSpeechFeed::maximumSubscribers + 1; ++index) {
        subscribers.push_back(std::make_unique<Subscriber>(path));
        pump->pumpUntil([&] { return subscribers.back()->readable(); });
    }
    for (std::size_t index = 0; index < RoviroSpeechFeed::maximumSubscribers; ++index) {
        EXPECT_TRUE(subscribers[index]->line()) << index;
    }
    EXPECT_FALSE(subscribers.back()->line()) << "the one over the cap is closed at once";
}

// A clean quit ends the subscriptions and takes the socket away, so nothing is left to connect
// to; a later start binds again.
TEST_F(RoviroSpeechFeedTest, StoppingEndsSubscribersAndRemovesTheSocket) {
    Subscriber subscriber(path);
    awaitSubscribed(true);
    ASSERT_TRUE(subscriber.line());
    feed->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(subscriber.line()) << "the subscriber hears the end";
    EXPECT_FALSE(feed->hasSubscribers());

    feed->start();
    pump->manual().runUntilIdle();
    Subscriber again(path);
    awaitSubscribed(true);
    EXPECT_TRUE(again.line());
}

// A socket another process bound at the path after ours (ours was gone) is that process's: a
// stop leaves it where it is, still answering.
TEST_F(RoviroSpeechFeedTest, StoppingLeavesASocketAnotherProcessBoundThere) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto other = sockets::bind(sockets::Kind::stream, path, 103);
    ASSERT_TRUE(other);
    feed->stop();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(sockets::isLive(sockets::Kind::stream, path));
}

TEST(RoviroSpeechFeed, AFileAtThePathIsLeftAlone) {
    auto pump = std::make_shared<test::ExecutorPump>();
    test::TempDir home("feed-home");
    const auto path = home / "speech.sock";
    test::writeFile(path, "mine");
    auto feed = RoviroSpeechFeed::make({path, pump, {}});
    feed->start();
    pump->manual().runUntilIdle();
    EXPECT_EQ(test::readFile(path), "mine");
    feed.reset();
    pump->manual().runUntilIdle();
}

}  // namespace
}  // namespace roviro_speech_feed_tests
}  // namespace burlix
