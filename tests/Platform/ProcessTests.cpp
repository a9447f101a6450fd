#include "Platform/Process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "Platform/Clock.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace process_tests {
namespace {

Process::Options shell(const std::string& script, std::size_t outputLimit = 4096) {
    Process::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.environment = {"PATH=/usr/bin:/bin"};
    options.outputLimit = outputLimit;
    return options;
}

TEST(Process, HowTheChildEnded) {
    struct Case {
        const char* script;
        Process::Result::Ending ending;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"echo hello", Process::Result::Ending::exited, 0, "hello\n"},
        {"echo partial; exit 3", Process::Result::Ending::exited, 3, "partial\n"},
        {"kill -USR1 $$", Process::Result::Ending::signaled, SIGUSR1, ""},
        {"cat; echo read-nothing", Process::Result::Ending::exited, 0, "read-nothing\n"},  // input is the null device
        {"echo to-error >&2", Process::Result::Ending::exited, 0, ""},                    // error goes nowhere
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.script);
        const auto result = Process::run(shell(test.script));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->ending, test.ending);
        EXPECT_EQ(result->status, test.status);
        EXPECT_EQ(result->output, test.output);
        EXPECT_FALSE(result->timedOut);
    }
}

TEST(Process, EnvironmentIsReplacedWhole) {
    auto options = shell("echo \"${FOO-unset}:${HOME-unset}:$PATH\"");
    options.environment = {"FOO=bar", "PATH=/bin"};
    const auto result = Process::run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "bar:unset:/bin\n");

    std::vector<std::string> environment = {"A=1", "PATH=/x", "PATHLIKE=2"};
    EXPECT_EQ(Process::environmentValue(environment, "PATH"), "/x");
    EXPECT_EQ(Process::environmentValue(environment, "PAT"), std::nullopt);
    Process::setEnvironmentValue(environment, "PATH", "/y:/z");
    EXPECT_EQ(Process::environmentValue(environment, "PATH"), "/y:/z");
    EXPECT_EQ(Process::environmentValue(environment, "PATHLIKE"), "2");
    EXPECT_EQ(environment.size(), 3u);

    // A child given this process's environment never learns the OpenAI key.
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    const auto inherited = Process::currentEnvironment();
    ::unsetenv("OPENAI_API_KEY");
    EXPECT_EQ(Process::environmentValue(inherited, "OPENAI_API_KEY"), std::nullopt);
    EXPECT_TRUE(Process::environmentValue(inherited, "PATH"));
}

TEST(Process, OutputIsBoundedAndNeverBlocksTheChild) {
    // Far more than a pipe holds: the child must still run to its end.
    const auto result = Process::run(shell("head -c 1000000 /dev/zero; echo done >&2; exit 4", 1000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output.size(), 1000u);
    EXPECT_TRUE(result->outputTruncated);
    EXPECT_EQ(result->status, 4);

    const auto quiet = Process::run(shell("echo not kept", 0));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->output, "");
    EXPECT_FALSE(quiet->outputTruncated);
}

TEST(Process, TimeLimitTerminatesThenKills) {
    struct Case {
        const char* script;
        int signal;
        bool killed;
        double limit;  // long enough for a busy machine's shell to set its trap first
    };
    const std::vector<Case> cases = {
        {"sleep 30", SIGTERM, false, 0.2},
        {"trap '' TERM; sleep 30; sleep 30", SIGKILL, true, 2.0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.script);
        auto options = shell(test.script);
        options.timeLimitSeconds = test.limit;
        options.killGraceSeconds = 0.3;
        int limitCalls = 0;
        options.onTimeLimit = [&] { ++limitCalls; };
        const double started = Clock::system().uptime();
        const auto result = Process::run(options);
        const double took = Clock::system().uptime() - started;
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->timedOut);
        EXPECT_EQ(result->killed, test.killed);
        EXPECT_EQ(result->ending, Process::Result::Ending::signaled);
        EXPECT_EQ(result->status, test.signal);
        EXPECT_EQ(limitCalls, 1);
        EXPECT_LT(took, 10.0);
    }
}

TEST(Process, ADescendantHoldingTheOutputDoesNotHoldTheCaller) {
    // The descendant holds the output far longer than any machine takes to run the shell, so the
    // bound tells waiting for it from not waiting however busy the machine is.
    const double started = Clock::system().uptime();
    const auto result = Process::run(shell("sleep 60 & echo $!"));
    const double took = Clock::system().uptime() - started;
    ASSERT_TRUE(result);
    const pid_t descendant = std::stoi(result->output);
    EXPECT_EQ(::kill(descendant, 0), 0) << "the descendant should still be running, holding the output";
    ::kill(descendant, SIGKILL);
    EXPECT_LT(took, 30.0);
}

TEST(Process, ProgramsThatCannotStart) {
    test::TempDir folder("process");
    test::writeFile(folder / "plain", "#!/bin/sh\necho hi\n");
    struct Case {
        std::filesystem::path program;
        int error;
    };
    const std::vector<Case> cases = {{folder / "missing", ENOENT}, {folder / "plain", EACCES}};
    for (const auto& test : cases) {
        Process::Options options;
        options.executable = test.program;
        const auto result = Process::run(options);
        ASSERT_FALSE(result) << test.program;
        EXPECT_EQ(result.error().code, test.error);
        EXPECT_NE(result.error().message.find(test.program.string()), std::string::npos);
    }
}

}  // namespace
}  // namespace process_tests
}  // namespace burlix
