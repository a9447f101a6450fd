#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "Burlix/audio/RecorderActivity.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/LoopbackHttpServer.h"

namespace burlix {
namespace recorder_activity_poll_tests {
namespace {

using Reply = test::LoopbackHttpServer::Reply;

TEST(RecorderActivity, ReplyBodies) {
    struct Case {
        const char* body;
        bool recording;
    };
    for (const Case& c : {Case{R"({"active":true,"paused":false})", true}, Case{R"({"active":true})", true},
                          Case{R"({"active":true,"paused":true})", false}, Case{R"({"active":true,"muted":true})", false},
                          Case{R"({"active":"true"})", false}, Case{R"({"active":1})", false}, Case{"{}", false},
                          Case{"[true]", false}, Case{"true", false}, Case{"", false}, Case{"{", false},
                          Case{R"({"active":true,"paused":"yes"})", true}}) {
        EXPECT_EQ(RecorderActivity::isRecording(c.body), c.recording) << c.body;
    }
}

// A recorder polled by a RecorderActivity whose timer and replies run on the test's pump: the
// first reply says recording, every later one is the case's.
struct PolledRecorder {
    explicit PolledRecorder(Reply later)
        : server([this, later](const std::string& path) {
              EXPECT_EQ(path, "/api/recording");
              return requests.fetch_add(1) == 0 ? Reply{200, R"({"active":true})"} : later;
          }) {}

    // Runs the next poll and waits for its reply to land.
    ~PolledRecorder() {
        activity.reset();
        pump->manual().runUntilIdle();  // the replies left behind let go of the pump
    }

    void nextPoll(const std::function<bool(const RecorderActivity::State&)>& landed) {
        pump->manual().advance(RecorderActivity::pollSeconds);
        pump->pumpUntil([&] { return landed(activity->snapshot()); });
    }

    std::atomic<int> requests = 0;
    test::LoopbackHttpServer server;
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    std::unique_ptr<RecorderActivity> activity = std::make_unique<RecorderActivity>();
};

TEST(RecorderActivity, PollsTheRecorderService) {
    // Each recorder first answers "active"; the case's answer then ends the recording.
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {
        {"paused", {200, R"({"active":true,"paused":true})"}},
        {"muted", {200, R"({"active":true,"muted":true})"}},
        {"string", {200, R"({"active":"true"})"}},
        {"array", {200, R"([{"active":true}])"}},
        {"500 with an empty body", {500, ""}},
        {"slow", {200, R"({"active":true})", {}, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolledRecorder recorder(c.reply);
        recorder.activity->start(recorder.server.url(), recorder.pump);
        recorder.pump->pumpUntil([&] { return recorder.activity->snapshot().active; });
        const double began = recorder.pump->clock().uptime();
        EXPECT_TRUE(recorder.activity->isActive(began));
        recorder.nextPoll([](const auto& state) { return !state.active; });
        const auto state = recorder.activity->snapshot();
        EXPECT_EQ(state.generation, 2u);
        EXPECT_EQ(state.intervals, (std::vector<std::pair<double, double>>{{began, began + 0.5}}));
        recorder.server.release();
    }
}

TEST(RecorderActivity, NoServiceMeansNotRecording) {
    // A port that nothing listens on: bound and closed again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);

    auto pump = std::make_shared<test::ExecutorPump>();
    auto activity = std::make_unique<RecorderActivity>();
    activity->start("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), pump);
    for (int poll = 0; poll < 3; ++poll) {
        pump->manual().advance(RecorderActivity::pollSeconds);
        pump->manual().runUntilIdle();
    }
    const auto state = activity->snapshot();
    EXPECT_FALSE(state.active);
    EXPECT_TRUE(state.intervals.empty());
    EXPECT_EQ(state.generation, 0u);
    activity.reset();
    pump->manual().runUntilIdle();
}

}  // namespace
}  // namespace recorder_activity_poll_tests
}  // namespace burlix
