// The trigger log's outbox and upload against a loopback server that stands for the service,
// with the log's queue on a manual executor and its fake clock.
#include "BurlixCore/telemetry/TriggerLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/NodeIdentity.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "Platform/UserDefaults.h"
#include "support/ExecutorPump.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"
#include "tests/BurlixCore/telemetry/LeavesUnregistered.h"

namespace burlix {
namespace trigger_log_tests {
namespace {

using test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Received = LoopbackHttpServer::Received;
using Json = nlohmann::json;
using Counts = TriggerLog::Counts;

constexpr const char* serverTimeReply = R"({"serverTime":"2023-11-14T22:13:20.500Z","zone":"UTC"})";

TriggerLogEvent event(std::string id = "6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b") {
    TriggerLogEvent made;
    made.id = std::move(id);
    made.sound = "pop";
    made.onset = made.start = made.end = "2026-03-01T09:15:02.250Z";
    return made;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string numberedLines(std::size_t count, std::size_t from = 0) {
    std::string text;
    for (std::size_t index = from; index < from + count; ++index) text += "{\"n\":" + std::to_string(index) + "}\n";
    return text;
}

// The service: a clock reply, then scripted replies to the uploads (200 "{}" once they run out).
// `onUpload`, when set, runs on the connection thread before the reply.
struct Service {
    Service()
        : server(LoopbackHttpServer::RequestHandler([this](const Received& request) {
              std::lock_guard lock(mutex);
              if (request.target == "/burlix/clock") return clock;
              if (onUpload) onUpload(request);
              if (uploads.empty()) return Reply{.body = "{}"};
              Reply next = uploads.front();
              uploads.pop_front();
              return next;
          })) {}

    std::vector<Received> uploadsReceived() const {
        std::vector<Received> found;
        for (auto& request : server.received()) {
            if (request.target == "/burlix/triggers") found.push_back(request);
        }
        return found;
    }

    std::mutex mutex;
    Reply clock{.status = 404};
    std::deque<Reply> uploads;
    std::function<void(const Received&)> onUpload;
    LoopbackHttpServer server;
};

struct Fixture {
    explicit Fixture(std::optional<std::string> token = "test-token",
                     std::size_t lineLimit = TriggerLog::outboxLineLimit) {
        std::filesystem::create_directories(file.parent_path());
        log = std::make_unique<TriggerLog>(TriggerLog::Options{.file = file,
                                                               .session = &session,
                                                               .target = pump,
                                                               .testEndpoint = service.server.url(),
                                                               .testToken = std::move(token),
                                                               .clock = &pump->manual().fakeClock(),
                                                               .lineLimit = lineLimit});
    }
    ~Fixture() {
        log.reset();
        service.server.release();
    }

    std::optional<Counts> upload() {
        bool done = false;
        std::optional<Counts> result;
        log->upload([&](std::optional<Counts> counts) {
            result = counts;
            done = true;
        });
        pump->pumpUntil([&] { return done; });
        return result;
    }
    void settle() { pump->manual().runUntilIdle(); }

    test::TempDir folder{"trigger-log"};
    std::filesystem::path file = folder / "Trigger Log" / "outbox.ndjson";
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    Service service;
    Http::Session session;
    std::unique_ptr<TriggerLog> log;
};

TEST(TriggerLog, UploadsFollowTheServicesAnswers) {
    struct Case {
        const char* name;
        std::size_t queued;
        Reply clock;
        std::vector<Reply> uploads;
        std::optional<Counts> result;
        std::string status;
        std::vector<std::size_t> batches;
        std::size_t left;
    };
    const Case cases[] = {
        {"nothing queued, no clock", 0, {.status = 404}, {}, Counts{0, 0}, "", {}, 0},
        {"only the measurement", 0, {.body = serverTimeReply}, {}, Counts{0, 0}, "Sent 1", {1}, 0},
        {"clock reply not all text", 0, {.body = R"({"serverTime":"2023-11-14T22:13:20.500Z","n":1})"}, {},
         Counts{0, 0}, "", {}, 0},
        {"three batches", 12000, {.status = 404}, {}, Counts{0, 0}, "Sent 12000", {5000, 5000, 2000}, 0},
        {"second batch refused", 12000, {.status = 404}, {{.body = "{}"}, {.status = 500}}, std::nullopt, "HTTP 500",
         {5000, 5000}, 7000},
        {"counts and rejections", 10, {.status = 404},
         {{.body = R"({"rejected":3,"verdictsChanged":2,"verdictsUnchanged":1})"}}, Counts{2, 1},
         "Sent 10 \u00B7 3 rejected", {10}, 0},
        {"empty 2xx", 10, {.status = 404}, {{.status = 204}}, Counts{0, 0}, "Sent 10", {10}, 0},
        {"reply members of other types", 10, {.status = 404}, {{.body = R"({"rejected":"3","verdictsChanged":true})"}},
         Counts{0, 0}, "Sent 10", {10}, 0},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        if (c.queued > 0) {
            ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(c.queued)));
        }
        fixture.service.clock = c.clock;
        fixture.service.uploads.assign(c.uploads.begin(), c.uploads.end());
        EXPECT_EQ(fixture.upload(), c.result) << c.name;
        EXPECT_EQ(fixture.log->status(), c.status) << c.name;
        std::vector<std::size_t> batches;
        for (const auto& request : fixture.service.uploadsReceived()) {
            batches.push_back(linesOf(request.body).size());
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("Authorization"), "Bearer test-token");
            EXPECT_EQ(request.header("Content-Type"), "application/x-ndjson");
            EXPECT_TRUE(request.body.ends_with('\n'));
        }
        EXPECT_EQ(batches, c.batches) << c.name;
        const auto left = linesOf(readAll(fixture.file));
        EXPECT_EQ(left.size(), c.left) << c.name;
        EXPECT_EQ(fixture.log->queuedLineCount(), c.left) << c.name;
        if (c.left > 0) {
            EXPECT_EQ(left.front(), "{\"n\":5000}") << c.name;  // the refused batch comes first next time
        }
    }
}

TEST(TriggerLog, AStalledOrUnreachableServiceKeepsEveryLine) {
    {
        Fixture fixture;
        ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(3)));
        fixture.service.uploads = {Reply{.stall = true}};
        std::atomic<bool> arrived = false;
        fixture.service.onUpload = [&](const Received&) {
            arrived = true;
            fixture.pump->post([] {});  // wakes the pump below
        };
        bool done = false;
        std::optional<Counts> result = Counts{9, 9};
        fixture.log->upload([&](std::optional<Counts> counts) {
            result = counts;
            done = true;
        });
        fixture.pump->pumpUntil([&] { return arrived.load(); });
        // The request waits 60 seconds of the log's clock without progress, then gives up. Its
        // transfer thread may note the upload's last bytes only after the service has them, and
        // after a step of the clock, which starts the 60 seconds again: step the clock until it
        // gives up, within one limit only a fault reaches.
        const auto limit = std::chrono::steady_clock::now() + test::ExecutorPump::limit;
        while (!done && std::chrono::steady_clock::now() < limit) {
            fixture.pump->manual().fakeClock().advance(61);
            fixture.pump->manual().runUntilIdle();
            std::this_thread::yield();
        }
        ASSERT_TRUE(done) << "the stalled upload gave up";
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(fixture.log->status(), "Upload failed");
        EXPECT_EQ(readAll(fixture.file), numberedLines(3));
    }
    {
        Fixture fixture;
        fixture.log = std::make_unique<TriggerLog>(TriggerLog::Options{.file = fixture.file,
                                                                       .session = &fixture.session,
                                                                       .target = fixture.pump,
                                                                       .testEndpoint = "http://127.0.0.1:1/",
                                                                       .testToken = "t",
                                                                       .clock = &fixture.pump->manual().fakeClock()});
        fixture.log->append(event());
        EXPECT_EQ(fixture.upload(), std::nullopt);
        EXPECT_EQ(fixture.log->status(), "Upload failed");
        EXPECT_EQ(linesOf(readAll(fixture.file)).size(), 1u);
    }
}

TEST(TriggerLog, LinesAppendedDuringABatchGoWithTheNext) {
    Fixture fixture;
    ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(2)));
    bool appended = false;
    fixture.service.uploads = {Reply{.status = 500}};
    fixture.service.onUpload = [&](const Received&) {
        if (!appended) fixture.log->append(event());
        appended = true;
    };
    EXPECT_EQ(fixture.upload(), std::nullopt);
    const std::string waiting = readAll(fixture.file);
    const auto left = linesOf(waiting);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[2].find("\"id\":\"6f1c2e9a"), 1u + left[2].find("\"id\"") - 1);
    EXPECT_EQ(fixture.service.uploadsReceived().at(0).body, numberedLines(2));

    fixture.service.onUpload = nullptr;
    EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
    EXPECT_EQ(fixture.service.uploadsReceived().at(1).body, waiting);
    EXPECT_EQ(readAll(fixture.file), "");
}

TEST(TriggerLog, TheMeasurementLineAndEventsCarryTheReading) {
    Fixture fixture;
    fixture.service.clock = Reply{.body = serverTimeReply};
    EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
    const std::string body = fixture.service.uploadsReceived().at(0).body;
    const auto bodyFile = fixture.folder / "body.ndjson";
    std::ofstream(bodyFile) << body;
    Process::Options jq;
    jq.executable = "/usr/bin/jq";
    jq.arguments = {"-c", "[.kind, .node, .offsetMs, .rttMs, .measuredAt]", bodyFile.string()};
    jq.environment = Process::currentEnvironment();
    jq.outputLimit = 4096;
    const auto read = Process::run(jq);
    ASSERT_TRUE(read.has_value() && read->succeeded());
    // The fake clock stands still, so the reply came at once: the service is 500 ms ahead.
    EXPECT_EQ(read->output, "[\"measurement\",\"11111111-1111-4111-8111-111111111111\",500,0,\"2023-11-14T22:13:20.000Z\"]\n");

    TriggerLogEvent stamped = event();
    stamped.node = "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee";
    stamped.clock = ClockOffset::placeholder();
    fixture.log->append(event());
    fixture.log->append(stamped);
    fixture.settle();
    const auto lines = linesOf(readAll(fixture.file));
    ASSERT_EQ(lines.size(), 2u);
    const Json first = Json::parse(lines[0]);
    EXPECT_EQ(first["node"], TriggerLog::placeholderNode);
    EXPECT_EQ(first["clock"]["offsetMs"], 500);
    EXPECT_EQ(first["clock"]["source"], "lorn-rtt");
    const Json second = Json::parse(lines[1]);
    EXPECT_EQ(second["node"], "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee");
    EXPECT_EQ(second["clock"], (Json{{"offsetMs", nullptr}, {"source", "system"}}));
    struct stat status {};
    ASSERT_EQ(::stat(fixture.file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(TriggerLog, WithoutATestTokenThePreferenceAndTheKeyDecide) {
    test::LeavesUnregistered unregistered;  // the switch and the key go with the test
    Fixture fixture(std::nullopt);
    fixture.log->append(event());
    fixture.settle();
    EXPECT_FALSE(std::filesystem::exists(fixture.file));
    EXPECT_EQ(fixture.upload(), std::nullopt);
    EXPECT_TRUE(fixture.service.server.received().empty());

    ASSERT_TRUE(UserDefaults::standard().set(TriggerLog::enabledKey, true));
    int hookCalls = 0;
    TriggerLog::queueHistory = [&](TriggerLog& log) {
        ++hookCalls;
        log.append(event("0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee"));
    };
    fixture.log->append(event());
    EXPECT_EQ(fixture.upload(), std::nullopt);
    EXPECT_EQ(fixture.log->status(), "Token required");
    EXPECT_TRUE(fixture.service.server.received().empty());

    ASSERT_TRUE(TriggerLogCredential::save("device-key"));
    EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
    EXPECT_EQ(hookCalls, 1);
    const auto sent = fixture.service.uploadsReceived().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer device-key");
    const auto lines = linesOf(sent.body);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0])["node"], NodeIdentity::id());
    TriggerLog::queueHistory = nullptr;
}

TEST(TriggerLog, TheOutboxIsReadOnceAndKeptWithinItsBounds) {
    {
        Fixture fixture;
        std::ofstream(fixture.file) << "{\"a\":1}\n\n\n{\"b\":2}";
        EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
        EXPECT_EQ(fixture.service.uploadsReceived().at(0).body, "{\"a\":1}\n{\"b\":2}\n");
    }
    {
        // A full outbox keeps the newest lines: the oldest give way, a fortieth of the bound at a
        // time, and the log says so once when they start and once with the total afterwards.
        Log::Capture capture;
        Fixture fixture("test-token", 80);
        ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(80)));
        for (int index = 0; index < 3; ++index) fixture.log->append(event());
        EXPECT_EQ(fixture.log->status(), "Outbox full");
        EXPECT_EQ(fixture.log->droppedLineCount(), 4u);
        EXPECT_EQ(fixture.log->queuedLineCount(), 79u);
        const std::string kept = readAll(fixture.file);
        const auto lines = linesOf(kept);
        ASSERT_EQ(lines.size(), 79u);
        EXPECT_TRUE(kept.starts_with(numberedLines(76, 4))) << kept.substr(0, 40);
        EXPECT_NE(lines.back().find("\"id\":\"6f1c2e9a"), std::string::npos) << lines.back();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] trigger-log-outbox-dropped count=2 bound=80"});
        EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
        EXPECT_EQ(fixture.service.uploadsReceived().at(0).body.substr(0, kept.size()), kept);
        EXPECT_EQ(capture.lines().back(), "[Burlix] trigger-log-outbox-dropped count=4 bound=80 episode=ended");
    }
    {
        // Lines of a batch under way that give way to new ones are not removed a second time when
        // the batch is accepted: the new line stays, and goes with the next batch.
        Fixture fixture("test-token", 80);
        ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(80)));
        bool appended = false;
        fixture.service.onUpload = [&](const Received&) {
            if (!appended) fixture.log->append(event());
            appended = true;
        };
        EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
        fixture.service.onUpload = nullptr;
        const auto uploads = fixture.service.uploadsReceived();
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0].body, numberedLines(80));
        const auto next = linesOf(uploads[1].body);
        ASSERT_EQ(next.size(), 1u) << uploads[1].body;
        EXPECT_NE(next[0].find("\"id\":\"6f1c2e9a"), std::string::npos) << next[0];
        EXPECT_EQ(readAll(fixture.file), "");
    }
    {
        // A file longer than the bound (a program with a larger one) keeps its newest lines.
        Log::Capture capture;
        Fixture fixture("test-token", 80);
        ASSERT_TRUE(replaceFileAtomically(fixture.file, numberedLines(100)));
        EXPECT_EQ(fixture.log->queuedLineCount(), 80u);
        EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
        EXPECT_EQ(fixture.service.uploadsReceived().at(0).body, numberedLines(80, 20));
        EXPECT_EQ(capture.lines().front(), "[Burlix] trigger-log-outbox-dropped count=20 bound=80");
    }
    {
        // An outbox beyond the byte bound cannot be read whole: it is moved aside, not overwritten.
        Fixture fixture;
        { std::ofstream(fixture.file) << "{\"old\":1}\n"; }
        std::filesystem::resize_file(fixture.file, TriggerLog::outboxByteLimit + 1);
        fixture.log->append(event());
        EXPECT_EQ(fixture.upload(), (Counts{0, 0}));
        EXPECT_EQ(linesOf(fixture.service.uploadsReceived().at(0).body).size(), 1u);
        std::size_t damaged = 0;
        for (const auto& entry : std::filesystem::directory_iterator(fixture.file.parent_path())) {
            if (entry.path().filename().string().starts_with("outbox.ndjson.damaged-")) {
                ++damaged;
                EXPECT_EQ(entry.file_size(), static_cast<std::uintmax_t>(TriggerLog::outboxByteLimit + 1));
            }
        }
        EXPECT_EQ(damaged, 1u);
    }
}

TEST(TriggerLog, AFailedAppendLeavesNoHalfLine) {
    Fixture fixture;
    fixture.log->append(event());
    fixture.settle();
    const std::string before = readAll(fixture.file);
    {
        SystemCallOverride shortWrite([](SystemCalls& calls) {
            calls.write = [real = calls.write](int fd, const void* buffer, size_t count) -> ssize_t {
                if (count > 10) return real(fd, buffer, 10);  // a part, then the disk is full
                errno = ENOSPC;
                return -1;
            };
        });
        fixture.log->append(event());
        fixture.settle();
    }
    EXPECT_EQ(fixture.log->status(), "Outbox write failed");
    EXPECT_EQ(readAll(fixture.file), before);
    // The line stays in memory and goes with the next upload.
    EXPECT_EQ(fixture.log->queuedLineCount(), 2u);
    fixture.log->append(event());
    fixture.settle();
    EXPECT_EQ(linesOf(readAll(fixture.file)).size(), 2u);
    for (const auto& line : linesOf(readAll(fixture.file))) EXPECT_TRUE(Json::accept(line)) << line;
}

TEST(TriggerLog, PausesAreReadFromThePreferenceAndBounded) {
    struct Case {
        std::optional<double> minutes;
        double seconds;
    };
    const Case cases[] = {
        {std::nullopt, 1800}, {0, 1800},      {0.5, 60},      {-3, 60},
        {90, 5400},           {std::nan(""), 1800}, {1e300, 365.0 * 24 * 3600},
        {std::numeric_limits<double>::infinity(), 365.0 * 24 * 3600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerLog::pauseSeconds(c.minutes), c.seconds) << c.minutes.value_or(-1);
    }
    std::vector<std::string> labels;
    for (const double minutes : TriggerLog::intervals) labels.push_back(TriggerLog::intervalLabel(minutes));
    EXPECT_EQ(labels, (std::vector<std::string>{"5 min", "15 min", "30 min", "1 h", "4 h", "8 h", "12 h", "24 h"}));
    EXPECT_EQ(TriggerLog::intervalLabel(59.9), "59 min");
}

TEST(TriggerLog, ThePeriodicUploadWaitsOnTheContinuousClock) {
    Fixture fixture;
    auto& manual = fixture.pump->manual();
    const auto clockRequests = [&] { return fixture.service.server.received().size(); };
    // Settled: the pass has ended and only its pause waits. The one closure pending may instead be
    // the pass's answer, posted after the pump last ran what was due; the pause that answer sets
    // would then follow the preference as it stands after the check, not before it. So the
    // closure counted must be one that is not due: running what is due now runs nothing.
    const auto settled = [&](std::size_t requests) {
        fixture.pump->pumpUntil(
            [&] { return clockRequests() == requests && manual.pendingCount() == 1 && manual.runUntilIdle() == 0; });
    };
    fixture.log->start();
    settled(1);
    manual.advance(1799);
    EXPECT_EQ(clockRequests(), 1u);
    manual.advance(1);
    settled(2);

    ASSERT_TRUE(UserDefaults::standard().set(TriggerLog::minutesKey, 90.0));
    manual.advance(1800);
    settled(3);
    // The machine sleeps through most of the 90 minutes: the pause ends within a step of waking.
    manual.fakeClock().setContinuous(manual.fakeClock().continuous() + 5400);
    manual.advance(60);
    settled(4);

    // A new start replaces the loop: one pass at once, and only one pause afterwards.
    fixture.log->start();
    settled(5);
}

}  // namespace
}  // namespace trigger_log_tests
}  // namespace burlix
