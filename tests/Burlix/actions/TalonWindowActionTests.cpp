// Talon window actions: the script and its deadline text, the markers read back, and `quillet`
// scripts that answer, fail, stay silent, hang, ignore the terminate request or leave a child
// holding their output.
#include <gtest/gtest.h>
#include <signal.h>

#include <clocale>
#include <limits>
#include <locale>
#include <system_error>

#include "Burlix/actions/TalonWindowAction.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "tests/Burlix/actions/SoundActionPeers.h"

namespace burlix {
namespace talon_window_action_tests {
namespace {

using Result = TalonWindowActionResult;
using test::Outcome;

double uptime() { return Clock::system().uptime(); }

const std::string toggleAt12_5 =
    "from talon import actions; import time; (actions.user.rotate_windows_smart(1), print('BURLIX_WINDOW_COMPLETED')) "
    "if time.monotonic() <= 12.500000 else print('BURLIX_WINDOW_EXPIRED')";

// A decimal comma for C++ streams; the C library gets one too where a comma locale exists.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(TalonWindowActionCommand, IsOneLineWithTheDeadlineWrittenWithAFullStop) {
    EXPECT_EQ(TalonWindowActions::command(TalonWindowAction::toggleRecentWindows, 12.5), toggleAt12_5);
    EXPECT_EQ(TalonWindowActions::command(TalonWindowAction::cycleAppWindows, 7.0000004),
              "from talon import actions; import time; (actions.app.window_next(), print('BURLIX_WINDOW_COMPLETED')) "
              "if time.monotonic() <= 7.000000 else print('BURLIX_WINDOW_EXPIRED')");

    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const char* cLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(TalonWindowActions::command(TalonWindowAction::toggleRecentWindows, 12.5), toggleAt12_5)
        << "C library locale: " << (cLocale != nullptr ? cLocale : "unavailable");
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous);
}

TEST(TalonWindowActionCommand, ReadsTheMarkers) {
    struct Case {
        std::string output;
        bool exitedZero;
        Result expected;
    };
    const std::vector<Case> cases{
        {"BURLIX_WINDOW_COMPLETED\n", true, Result::completed},
        {"  BURLIX_WINDOW_COMPLETED \r\n", true, Result::completed},
        {"noise\n\n\tBURLIX_WINDOW_COMPLETED", true, Result::completed},
        {"BURLIX_WINDOW_COMPLETED\n", false, Result::unavailable},
        {"BURLIX_WINDOW_EXPIRED\n", false, Result::expired},
        {"BURLIX_WINDOW_EXPIRED\r\n", true, Result::expired},
        {"BURLIX_WINDOW_COMPLETEDX\n", true, Result::unavailable},
        {"", true, Result::unavailable},
        {"BURLIX_WINDOW_COMPLETED\n\xFF", true, Result::unavailable},
    };
    for (const Case& c : cases) EXPECT_EQ(TalonWindowActions::interpretOutput(c.output, c.exitedZero), c.expected) << c.output;
}

struct TalonWindowActionTest : ::testing::Test {
    std::filesystem::path quillet = TalonWindowActions::executable(TestRun::home());
    std::filesystem::path record = TestRun::home() / "quillet-record";

    // The helper and its record are in the home every test of the process shares.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& path : {quillet, record}) std::filesystem::remove(path, ignored);
    }

    // A helper that records its argument and TALON_REPL_TIMEOUT_MS, then runs `body`.
    void helper(const std::string& body) {
        test::writeScript(quillet, "printf '%s\\n%s\\n%s\\n' \"$#\" \"$1\" \"$TALON_REPL_TIMEOUT_MS\" > '" +
                                       record.string() + "'\n" + body);
    }
    std::optional<Result> run(double ahead = 0.8, std::function<bool()> stillValid = {}) {
        Outcome<Result> outcome;
        if (!TalonWindowActions::perform(TalonWindowAction::toggleRecentWindows, uptime() + ahead, quillet,
                                         std::move(stillValid), outcome.sink()))
            return std::nullopt;
        return outcome.take();
    }
};

TEST_F(TalonWindowActionTest, TheHelperGetsTheScriptAndItsOwnTimeoutAndItsMarkerCounts) {
    ::setenv("TALON_REPL_TIMEOUT_MS", "999", 1);
    helper("printf '  BURLIX_WINDOW_COMPLETED \\r\\n'\n");
    const double deadline = uptime() + 0.8;
    Outcome<Result> outcome;
    ASSERT_TRUE(TalonWindowActions::perform(TalonWindowAction::cycleAppWindows, deadline, quillet, {}, outcome.sink()));
    EXPECT_EQ(outcome.take(), Result::completed);
    EXPECT_EQ(test::readFile(record),
              "1\n" + TalonWindowActions::command(TalonWindowAction::cycleAppWindows, deadline) + "\n1500\n");
}

TEST_F(TalonWindowActionTest, OutputAndExitStatusDecideTheOutcome) {
    struct Case {
        std::string body;
        Result expected;
    };
    const std::vector<Case> cases{
        {"echo BURLIX_WINDOW_COMPLETED; exit 1\n", Result::unavailable},
        {"echo BURLIX_WINDOW_EXPIRED; exit 3\n", Result::expired},
        {"exit 0\n", Result::unavailable},
        {"echo something else\n", Result::unavailable},
        {"kill -KILL $$\n", Result::unavailable},
    };
    for (const Case& c : cases) {
        helper(c.body);
        EXPECT_EQ(run(), c.expected) << c.body;
    }
}

TEST_F(TalonWindowActionTest, AChildHoldingTheOutputDoesNotHoldTheOutcome) {
    const std::filesystem::path pidFile = TestRun::home() / "grandchild.pid";
    helper("sleep 60 &\necho $! > '" + pidFile.string() + "'\necho BURLIX_WINDOW_COMPLETED\n");
    const double start = uptime();
    EXPECT_EQ(run(), Result::completed);
    // Well before the grandchild's sixty seconds, however busy the machine.
    EXPECT_LT(uptime() - start, 30.0);
    const pid_t grandchild = std::stoi(test::readFile(pidFile));
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be running, holding the pipe";
    ::kill(grandchild, SIGKILL);
}

TEST_F(TalonWindowActionTest, AHangingHelperIsStoppedAfterTwoSeconds) {
    const std::filesystem::path pidFile = TestRun::home() / "helper.pid";
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases{
        {"hangs", "echo $$ > '" + pidFile.string() + "'\nexec sleep 60\n"},
        {"ignores the terminate request", "trap '' TERM\necho $$ > '" + pidFile.string() + "'\nwhile :; do sleep 1; done\n"},
    };
    for (const Case& c : cases) {
        helper(c.body);
        const double start = uptime();
        EXPECT_EQ(run(), Result::unavailable) << c.name;
        const double took = uptime() - start;
        EXPECT_GE(took, 2.0) << c.name;
        // Stopped, not waited for: the helper would run for a minute or for ever.
        EXPECT_LT(took, 30.0) << c.name;
        const pid_t pid = std::stoi(test::readFile(pidFile));
        EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the helper must be gone and reaped";
    }
}

TEST_F(TalonWindowActionTest, RefusesBadDeadlinesAndMissingHelpers) {
    helper("echo BURLIX_WINDOW_COMPLETED\n");
    for (double ahead : {1.2, -0.01, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(run(ahead), std::nullopt) << ahead;
    std::filesystem::permissions(quillet, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(run(), std::nullopt) << "not executable";
    std::filesystem::remove(quillet);
    EXPECT_EQ(run(), std::nullopt) << "missing";
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(TalonWindowActionTest, AWithdrawnActionExpiresWithoutStartingTheHelper) {
    helper("echo BURLIX_WINDOW_COMPLETED\n");
    EXPECT_EQ(run(0.8, [] { return false; }), Result::expired);
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace talon_window_action_tests
}  // namespace burlix
