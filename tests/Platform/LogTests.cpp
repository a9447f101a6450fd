#include "Platform/Log.h"
#include "Platform/LogOnce.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace log_tests {
namespace {

// Sends this process's standard error to a file for the fixture's lifetime.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const std::filesystem::path& path) : path_(path) {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorToFile() { restore(); }
    std::string restoreAndRead() {
        restore();
        return test::readFile(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST(Log, EventLinesAreSingleLinesWithThePrefix) {
    struct Case {
        const char* name;
        void (*emit)();
        const char* expected;
    };
    const Case cases[] = {
        {"fields", [] { Log::line("capture-replay-failed", {{"id", "E621E1F8"}, {"count", 3}}); },
         "[Burlix] capture-replay-failed id=E621E1F8 count=3"},
        {"no fields", [] { Log::line("clip-folder-moved", {}); }, "[Burlix] clip-folder-moved"},
        {"Boolean and wide integer",
         [] { Log::line("state", {{"ready", false}, {"bytes", std::uint64_t{18446744073709551615u}}}); },
         "[Burlix] state ready=false bytes=18446744073709551615"},
        {"message", [] { Log::line("Ignored 2 unsafe sound names"); }, "[Burlix] Ignored 2 unsafe sound names"},
        {"message already prefixed", [] { Log::line("[Burlix] capture save failed domain=2 code=2"); },
         "[Burlix] capture save failed domain=2 code=2"},
        {"line breaks cannot forge a line", [] { Log::line("Mic warning: a\n[Burlix] forged\r"); },
         "[Burlix] Mic warning: a\\n[Burlix] forged\\r"},
        {"line break in a field", [] { Log::line("event", {{"name", "x\ny"}}); }, "[Burlix] event name=x\\ny"},
        // Bytes from a damaged sidecar: the line stays valid UTF-8, the good characters stay as they are.
        {"invalid UTF-8 in a field",
         [] { Log::line("sidecar-unreadable", {{"tag", "caf\xC3\xA9 \xFF\xC3(\xED\xA0\x80\xF0\x9F\x98"}}); },
         "[Burlix] sidecar-unreadable tag=caf\xC3\xA9 \\xFF\\xC3(\\xED\\xA0\\x80\\xF0\\x9F\\x98"},
        {"invalid UTF-8 in a message", [] { Log::line("name \xC0\xAF end"); }, "[Burlix] name \\xC0\\xAF end"},
    };
    for (const auto& testCase : cases) {
        Log::Capture capture;
        testCase.emit();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{testCase.expected}) << testCase.name;
        EXPECT_TRUE(capture.systemMessages().empty()) << testCase.name;
    }
}

TEST(Log, ALineOnceIsWrittenOncePerEventAndSubject) {
    Log::Capture capture;
    for (int round = 0; round < 3; ++round) {
        logLineOnce("sidecar-unreadable", "/a.json", {{"file", "/a.json"}, {"cause", "first"}});
        logLineOnce("sidecar-unreadable", "/b.json", {{"file", "/b.json"}});
        logLineOnce("tag-attribute-unreadable", "/a.json", {{"file", "/a.json"}});
        // A subject that only extends another one is a subject of its own.
        logLineOnce("sidecar-unreadable", "/a.jso", {});
        logLineOnce("sidecar-unreadable", "/a.json", {{"cause", "a later cause is not written"}});
    }
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[Burlix] sidecar-unreadable file=/a.json cause=first",
                                   "[Burlix] sidecar-unreadable file=/b.json",
                                   "[Burlix] tag-attribute-unreadable file=/a.json",
                                   "[Burlix] sidecar-unreadable",
                               }));
}

TEST(Log, SystemLinesCarryLevelSubsystemAndCategory) {
    Log::Capture capture;
    const Log logger("com.example.burlix", "RoviroModel");
    logger.debug("frame 12");
    logger.info("loaded");
    logger.notice("switched");
    logger.error("failed\nbadly");
    logger.fault("broken\xFE");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 5u);
    const Log::Level levels[] = {Log::Level::debug, Log::Level::info, Log::Level::notice, Log::Level::error,
                                 Log::Level::fault};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].kind, Log::Entry::Kind::system);
        EXPECT_EQ(entries[i].level, levels[i]);
        EXPECT_EQ(entries[i].subsystem, "com.example.burlix");
        EXPECT_EQ(entries[i].category, "RoviroModel");
    }
    EXPECT_EQ(capture.systemMessages(),
              (std::vector<std::string>{"frame 12", "loaded", "switched", "failed\\nbadly", "broken\\xFE"}));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Log, CapturesNestAndModeDecidesWhetherLinesAreWritten) {
    test::TempDir folder("log");
    StandardErrorToFile redirect(folder / "stderr");
    {
        Log::Capture outer;
        {
            Log::Capture inner;
            Log::line("both", {});
            EXPECT_EQ(inner.lines().size(), 1u);
        }
        Log::line("outer-only", {});
        EXPECT_EQ(outer.lines(), (std::vector<std::string>{"[Burlix] both", "[Burlix] outer-only"}));
        outer.clear();
        EXPECT_TRUE(outer.entries().empty());
        {
            Log::Capture writing(Log::Capture::Mode::alsoWrite);
            Log::line("written-and-captured", {});
            EXPECT_EQ(writing.lines().size(), 1u);
        }
    }
    Log::line("no-capture", {});
    EXPECT_EQ(redirect.restoreAndRead(), "[Burlix] written-and-captured\n[Burlix] no-capture\n");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    test::TempDir folder("log");
    StandardErrorToFile redirect(folder / "stderr");
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 200;
    const std::string payload(300, 'x');
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &payload] {
                for (int i = 0; i < kLinesPerThread; ++i) {
                    Log::line("tick", {{"thread", t}, {"i", i}, {"payload", payload}});
                }
            });
        }
    }
    const std::string written = redirect.restoreAndRead();
    std::vector<int> perThread(kThreads, 0);
    size_t start = 0;
    while (start < written.size()) {
        size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string lineText = written.substr(start, end - start);
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(lineText.c_str(), "[Burlix] tick thread=%d i=%d payload=", &thread, &index), 2)
            << lineText;
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(index, perThread[thread]++);
        EXPECT_TRUE(lineText.ends_with(" payload=" + payload)) << lineText;
        start = end + 1;
    }
    for (int count : perThread) EXPECT_EQ(count, kLinesPerThread);
}

}  // namespace
}  // namespace log_tests
}  // namespace burlix
