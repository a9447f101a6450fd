// A process killed in the middle of an outbox append, and in the middle of the rewrite after an
// accepted batch: the next process sends every line that was whole exactly once, and no cut line.
#include "BurlixCore/telemetry/TriggerLog.h"

#include <unistd.h>

#include <latch>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Files.h"
#include "support/ExecutorPump.h"
#include "support/HelperProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace burlix {
namespace trigger_log_crash_tests {
namespace {

using test::HelperProcess;
using test::LoopbackHttpServer;
using Json = nlohmann::json;

TriggerLogEvent event(int number) {
    TriggerLogEvent made;
    made.id = fmt::format("6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a{:02}", number);
    made.sound = "pop";
    made.onset = made.start = made.end = "2026-03-01T09:15:02.250Z";
    return made;
}

std::unique_ptr<TriggerLog> logAt(const std::filesystem::path& file, const std::string& endpoint,
                                  std::shared_ptr<Executor> target = {}) {
    return std::make_unique<TriggerLog>(
        TriggerLog::Options{.file = file, .target = std::move(target), .testEndpoint = endpoint, .testToken = "t"});
}

// The helper: appends events 1 and 2, then event 3, whose write stops after `cut` bytes short of
// the whole line ("half": half of it) and waits to be killed.
const bool appendHelper = HelperProcess::add("trigger-log-append", [](const std::vector<std::string>& arguments) {
    auto log = logAt(arguments.at(0), "http://127.0.0.1:1/");
    log->append(event(1));
    log->append(event(2));
    (void)log->queuedLineCount();
    const std::string cut = arguments.at(1);
    SystemCallOverride dying([cut](SystemCalls& calls) {
        calls.write = [real = calls.write, cut](int fd, const void* buffer, size_t count) -> ssize_t {
            const size_t written = cut == "half" ? count / 2 : count - std::stoul(cut);
            (void)real(fd, buffer, written);
            HelperProcess::signalParentAndWait();
        };
    });
    log->append(event(3));
    (void)log->queuedLineCount();
    return 4;  // the write was never reached
});

// The helper: uploads the outbox to the service at arguments[1] and is killed when the rewrite
// after the accepted batch is about to put the new outbox in place.
const bool rewriteHelper = HelperProcess::add("trigger-log-rewrite", [](const std::vector<std::string>& arguments) {
    SystemCallOverride dying([](SystemCalls& calls) {
        calls.rename = [](const char*, const char*) -> int { HelperProcess::signalParentAndWait(); };
    });
    auto log = logAt(arguments.at(0), arguments.at(1));
    std::latch done(1);
    log->upload([&](std::optional<TriggerLog::Counts>) { done.count_down(); });
    done.wait();
    return 4;  // the rewrite was never reached
});

// The service: takes every batch.
struct Service {
    LoopbackHttpServer server{LoopbackHttpServer::RequestHandler([](const LoopbackHttpServer::Received& request) {
        if (request.target == "/burlix/clock") return LoopbackHttpServer::Reply{.status = 404};
        return LoopbackHttpServer::Reply{.body = "{}"};
    })};
    std::vector<std::string> uploadedIds() const {
        std::vector<std::string> ids;
        for (const auto& request : server.received()) {
            if (request.target != "/burlix/triggers") continue;
            std::istringstream lines(request.body);
            for (std::string line; std::getline(lines, line);) {
                const auto parsed = Json::parse(line, nullptr, false);
                EXPECT_FALSE(parsed.is_discarded()) << "a cut line was sent: " << line;
                if (!parsed.is_discarded()) ids.push_back(parsed.value("id", parsed.dump()));
            }
        }
        return ids;
    }
};

// Uploads what the outbox at `file` holds with a fresh log, as the next launch would.
void uploadAfterRestart(const std::filesystem::path& file, Service& service) {
    auto pump = std::make_shared<test::ExecutorPump>();
    Http::Session session;
    TriggerLog log(TriggerLog::Options{.file = file, .session = &session, .target = pump,
                                       .testEndpoint = service.server.url(), .testToken = "t"});
    log.append(event(4));
    bool done = false;
    log.upload([&](std::optional<TriggerLog::Counts>) { done = true; });
    pump->pumpUntil([&] { return done; });
    EXPECT_EQ(test::readFile(file), "");
}

std::string id(int number) { return event(number).id; }

TEST(TriggerLogCrash, AKillMidAppendLosesNoWholeLineAndLeavesNoCutOne) {
    ASSERT_TRUE(appendHelper);
    struct Case {
        const char* cut;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"half", {id(1), id(2), id(4)}},
        {"1", {id(1), id(2), id(3), id(4)}},  // only the line feed missing: the line was whole
    };
    for (const auto& c : cases) {
        test::TempDir folder("crash-append");
        const auto file = folder / "outbox.ndjson";
        HelperProcess helper("trigger-log-append", {file.string(), c.cut});
        ASSERT_TRUE(helper.waitForSignal()) << c.cut;
        ASSERT_TRUE(helper.kill());
        ASSERT_FALSE(test::readFile(file).ends_with('\n')) << "the helper died inside the write";
        Service service;
        uploadAfterRestart(file, service);
        EXPECT_EQ(service.uploadedIds(), c.sent) << c.cut;
    }
}

TEST(TriggerLogCrash, AKillMidRewriteKeepsTheWholeOutboxOnce) {
    ASSERT_TRUE(rewriteHelper);
    test::TempDir folder("crash-rewrite");
    const auto file = folder / "outbox.ndjson";
    std::string lines;
    for (int number = 1; number <= 3; ++number) {
        TriggerLogEvent queued = event(number);
        queued.node = TriggerLog::placeholderNode;
        queued.clock = ClockOffset::placeholder();
        lines += queued.encoded().value() + "\n";
    }
    ASSERT_TRUE(replaceFileAtomically(file, lines));
    Service service;
    HelperProcess helper("trigger-log-rewrite", {file.string(), service.server.url()});
    ASSERT_TRUE(helper.waitForSignal());
    ASSERT_TRUE(helper.kill());
    EXPECT_EQ(test::readFile(file), lines) << "the old outbox stays whole until the new one replaces it";
    const auto first = service.uploadedIds();
    EXPECT_EQ(first, (std::vector<std::string>{id(1), id(2), id(3)}));

    uploadAfterRestart(file, service);
    auto sent = service.uploadedIds();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(first.size()));
    // Sent again, since the process died before the service's answer could take them out.
    EXPECT_EQ(sent, (std::vector<std::string>{id(1), id(2), id(3), id(4)}));
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename(), "outbox.ndjson") << "the cut rewrite's temporary is cleared";
    }
}

}  // namespace
}  // namespace trigger_log_crash_tests
}  // namespace burlix
