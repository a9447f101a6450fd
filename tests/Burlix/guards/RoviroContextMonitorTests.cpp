// The context monitor against real peers: a stand-in "Quennivar" program serving the activity
// socket, and meeting-state files of every kind. The monitor's queue and the main actor run on
// the test's pump, on a fake clock; only the peer's bytes arrive from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/guards/RoviroContextGuard.h"
#include "Burlix/guards/RoviroContextMonitor.h"
#include "BurlixCore/support/TestRun.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace roviro_context_monitor_tests {
namespace {

constexpr const char* producer = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr double wall = 1'700'000'000;

class RoviroContextMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(pump); }
    void TearDown() override {
        if (guard) guard->stop();
        pump->manual().runUntilIdle();
        guard.reset();
        pump->manual().runUntilIdle();  // work the monitor's queue left behind lets go of the pump
        peer.reset();
        MainActor::install(nullptr);
    }

    double now() const { return pump->clock().uptime(); }

    void startGuard(RoviroGuardSettings settings) {
        RoviroContextGuard::Environment environment;
        environment.home = home.path();
        environment.monitorTarget = pump;
        environment.wallNow = [] { return wall; };
        guard = RoviroContextGuard::make([this] { return now(); }, environment);
        guard->setSettings(settings);
        guard->start(nullptr, [this](const std::string& text) { statuses.push_back(text); });
        pump->manual().runUntilIdle();
    }
    void startSpeechGuard() { startGuard({false, true, false, true}); }

    std::filesystem::path socketFolder() const { return RoviroContextMonitor::socketPath(home.path()).parent_path(); }

    // Starts `program` (the stand-in by default) serving the socket; returns its PID.
    pid_t startPeer(std::vector<std::string> prefix = {}, std::string program = test::quennivarActivityProgram().string(),
                    std::vector<std::string> options = {}) {
        std::filesystem::create_directories(socketFolder());
        ::chmod(socketFolder().c_str(), 0700);
        prefix.push_back(program);
        prefix.push_back(RoviroContextMonitor::socketPath(home.path()).string());
        prefix.insert(prefix.end(), options.begin(), options.end());
        peer = std::make_unique<test::PipedProcess>(prefix);
        auto ready = peer->readLine();
        EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
        return ready ? std::stoi(ready->substr(6)) : -1;
    }

    std::string issue() const { return guard->snapshot().speechIssue; }
    void awaitIssue(const std::string& text) {
        pump->pumpUntil([&] { return issue() == text; });
    }
    // One tick of the monitor.
    void tick() { pump->manual().advance(0.25); }

    // Connects through one tick; the peer sees the subscription.
    void connect() {
        tick();
        ASSERT_EQ(issue(), "Quennivar status pending");
        EXPECT_EQ(peer->readLine(), R"(subscribed {"op":"subscribe"})");
    }

    std::string packet(pid_t pid, double uptime, std::uint64_t sequence = 1, const std::string& producerID = producer) {
        return fmt::format(R"({{"schema_version":1,"producer_id":"{}","pid":{},"sequence":{},"uptime_seconds":{},)"
                           R"("voice_activity":{{"available":true,"active":false,"observed_uptime_seconds":{}}}}})",
                           producerID, pid, sequence, uptime, uptime);
    }

    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    test::TempDir home{"context-home"};
    std::shared_ptr<RoviroContextGuard> guard;
    std::unique_ptr<test::PipedProcess> peer;
    std::vector<std::string> statuses;
};

TEST_F(RoviroContextMonitorTest, ConnectsAndAcceptsTheSnapshot) {
    const pid_t pid = startPeer();
    startSpeechGuard();
    connect();
    ASSERT_TRUE(peer->write(packet(pid, now()) + "\n"));
    pump->pumpUntil([&] { return guard->snapshot().speechConnected; });
    EXPECT_EQ(issue(), "");
    EXPECT_EQ(guard->speechObservation().active, false);
    pump->manual().runUntilIdle();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Context guard ready \u00B7 Guards off: keyboard, meeting");
}

TEST_F(RoviroContextMonitorTest, RefusesSocketsThatAreNotPrivate) {
    struct Case {
        const char* name;
        mode_t folderMode;
        const char* socketMode;
    };
    for (const Case& c : {Case{"folder 0755", 0755, "0600"}, Case{"socket 0666", 0700, "0666"}}) {
        SCOPED_TRACE(c.name);
        startPeer({}, test::quennivarActivityProgram().string(), {"--mode", c.socketMode});
        ::chmod(socketFolder().c_str(), c.folderMode);
        startSpeechGuard();
        tick();
        EXPECT_EQ(issue(), "Quennivar unavailable");
        EXPECT_FALSE(guard->snapshot().awaitingSpeechSnapshot);
        guard->stop();
        pump->manual().runUntilIdle();
    }
}

TEST_F(RoviroContextMonitorTest, RefusesPeersThatAreNotQuennivarOfThisUser) {
    // The same program under another name.
    const auto other = home.path() / "bin" / "Dictator";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(test::quennivarActivityProgram(), other);
    startPeer({}, other.string());
    startSpeechGuard();
    tick();
    EXPECT_EQ(issue(), "Quennivar socket owner invalid");
    guard->stop();
    pump->manual().runUntilIdle();

    // Quennivar, but running as another user (the socket file still this user's).
    if (::geteuid() != 0) GTEST_SKIP() << "starting a peer as another user needs root";
    startPeer({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "--inh-caps=+dac_override,+chown", "--ambient-caps=+dac_override,+chown"},
              test::quennivarActivityProgram().string(), {"--owner", std::to_string(::geteuid())});
    startSpeechGuard();
    tick();
    EXPECT_EQ(issue(), "Quennivar socket owner invalid");
}

TEST_F(RoviroContextMonitorTest, BadLinesDropTheLink) {
    struct Case {
        const char* name;
        std::function<std::string(pid_t pid, double now)> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"pid of another process", [this](pid_t pid, double t) { return packet(pid + 1, t) + "\n"; },
         "Quennivar sent invalid activity"},
        {"2.6 s old", [this](pid_t pid, double t) { return packet(pid, t - 2.6) + "\n"; },
         "Quennivar sent invalid activity"},
        {"bad producer", [this](pid_t pid, double t) { return packet(pid, t, 1, "producer") + "\n"; },
         "Quennivar sent invalid activity"},
        {"16385-byte line", [this](pid_t pid, double t) {
             std::string line = packet(pid, t);
             return line.insert(line.size() - 1, std::string(16385 - line.size(), ' ')) + "\n";
         },
         "Quennivar activity exceeded size limit"},
        {"empty line", [](pid_t, double) { return std::string("\n"); }, "Quennivar activity exceeded size limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = startPeer();
        startSpeechGuard();
        connect();
        ASSERT_TRUE(peer->write(c.bytes(pid, now())));
        awaitIssue(c.reason);
        EXPECT_FALSE(guard->snapshot().speechConnected);
        EXPECT_EQ(peer->readLine(), "closed");
        guard->stop();
        pump->manual().runUntilIdle();
    }
}

TEST_F(RoviroContextMonitorTest, ALineOfExactly16384BytesIsAccepted) {
    const pid_t pid = startPeer();
    startSpeechGuard();
    connect();
    std::string line = packet(pid, now());
    line.insert(line.size() - 1, std::string(16384 - line.size(), ' '));
    ASSERT_EQ(line.size(), 16384u);
    ASSERT_TRUE(peer->write(line + "\n"));
    pump->pumpUntil([&] { return guard->snapshot().speechConnected; });
}

TEST_F(RoviroContextMonitorTest, SilenceFor2Point5SecondsIsStale) {
    const pid_t pid = startPeer();
    startSpeechGuard();
    connect();
    ASSERT_TRUE(peer->write(packet(pid, now()) + "\n"));
    pump->pumpUntil([&] { return guard->snapshot().speechConnected; });
    pump->manual().advance(2.5);
    EXPECT_TRUE(guard->snapshot().speechConnected) << "2.5 s is not yet stale";
    tick();
    EXPECT_EQ(issue(), "Quennivar activity stale");
    EXPECT_EQ(peer->readLine(), "closed");
    // The next attempt waits a second.
    tick();
    tick();
    tick();
    EXPECT_EQ(issue(), "Quennivar activity stale");
    tick();
    EXPECT_EQ(issue(), "Quennivar status pending");
}

TEST_F(RoviroContextMonitorTest, APeerThatExitsIsNotRunning) {
    const pid_t pid = startPeer();
    startSpeechGuard();
    connect();
    ASSERT_TRUE(peer->write(packet(pid, now()) + "\n"));
    pump->pumpUntil([&] { return guard->snapshot().speechConnected; });
    peer->closeInput();
    peer->wait();
    awaitIssue("Quennivar disconnected");
    tick();
    EXPECT_EQ(issue(), "Quennivar is not running");
    pump->manual().runUntilIdle();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Context guard \u00B7 Quennivar is not running; Guards off: keyboard, meeting");
}

TEST_F(RoviroContextMonitorTest, MeetingFiles) {
    const auto path = RoviroContextMonitor::meetingPath(home.path());
    std::filesystem::create_directories(path.parent_path());
    auto report = [](double observedAt, std::size_t size = 0) {
        std::string text = fmt::format(R"({{"schema_version":1,"observed_at":{},"active":true}})", observedAt);
        if (size > text.size()) text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        return text;
    };
    auto privateFile = [&](const std::string& text, mode_t mode = 0600) {
        test::writeFile(path, text);
        ::chmod(path.c_str(), mode);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool inMeeting;
        const char* issue;
    };
    const Case cases[] = {
        {"4096 bytes", [&] { privateFile(report(wall, 4096)); }, true, ""},
        {"4097 bytes", [&] { privateFile(report(wall, 4097)); }, false, "meeting status unavailable"},
        {"0644", [&] { privateFile(report(wall), 0644); }, false, "meeting status unavailable"},
        {"symbolic link", [&] {
             test::writeFile(home.path() / "real.json", report(wall));
             ::chmod((home.path() / "real.json").c_str(), 0600);
             std::filesystem::create_symlink(home.path() / "real.json", path);
         },
         false, "meeting status unavailable"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false, "meeting status unavailable"},
        {"0.9 s ahead", [&] { privateFile(report(wall + 0.9)); }, true, ""},
        {"1.5 s ahead", [&] { privateFile(report(wall + 1.5)); }, false, "meeting status stale or invalid"},
        {"11 s old", [&] { privateFile(report(wall - 11)); }, false, "meeting status stale or invalid"},
        {"missing", [] {}, false, "meeting status unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        c.make();
        startGuard({false, false, true, true});
        tick();
        EXPECT_EQ(guard->isInMeeting(), c.inMeeting);
        EXPECT_EQ(guard->snapshot().meetingIssue, c.issue);
        guard->stop();
        pump->manual().runUntilIdle();
    }
}

TEST_F(RoviroContextMonitorTest, KorvathSwitchAndStatusDelivery) {
    const auto path = RoviroContextMonitor::meetingPath(home.path());
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, fmt::format(R"({{"schema_version":1,"observed_at":{},"active":true}})", wall));
    ::chmod(path.c_str(), 0600);
    startGuard({false, false, true, true});
    tick();
    ASSERT_TRUE(guard->isInMeeting());
    const auto meeting = PopSuppression::of(PopSuppression::Kind::meeting);
    EXPECT_EQ(guard->suppression(PopEventSource::native, now()), meeting);
    guard->setSettings({false, false, true, false});
    EXPECT_EQ(guard->suppression(PopEventSource::native, now()), std::nullopt) << "korvath off lets template pops act";
    EXPECT_EQ(guard->suppression(PopEventSource::roviro, now()), meeting);

    // Two texts before the main actor runs: only the newer one is delivered.
    pump->manual().runUntilIdle();
    statuses.clear();
    guard->setSettings({false, true, true, false});
    guard->setSettings({false, false, false, false});
    pump->manual().runUntilIdle();
    EXPECT_EQ(statuses, std::vector<std::string>{"Context guards off"});
}

}  // namespace
}  // namespace roviro_context_monitor_tests
}  // namespace burlix
