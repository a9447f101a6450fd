#include "Burlix/popgate/PopRunawayAlert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>

#include "Platform/DesktopNotifications.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pop_runaway_alert_tests {
namespace {

std::vector<std::string> popSafetyErrors(const Log::Capture& capture) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries())
        if (entry.kind == Log::Entry::Kind::system && entry.category == "PopSafety" && entry.level == Log::Level::error)
            lines.push_back(entry.text);
    return lines;
}

// A home folder with the alert tool in bin/kx/ostrel made of `script`.
struct AlertHome {
    explicit AlertHome(const std::string& script) : home("alert-home") {
        std::filesystem::create_directories(home / "bin/kx");
        if (!script.empty()) {
            test::writeFile(tool(), "#!/bin/sh\n" + script);
            ::chmod(tool().c_str(), 0700);
        }
    }
    std::filesystem::path tool() const { return home / "bin/kx/ostrel"; }
    test::TempDir home;
};

TEST(PopRunawayAlert, MessageNamesTheSource) {
    EXPECT_EQ(PopRunawayAlert::message(PopEventSource::talon),
              "Burlix paused Roviro pops after too many pops (talon). Other recognizers remain available.");
    EXPECT_EQ(PopRunawayAlert::message(PopEventSource::roviro),
              "Burlix paused Roviro pops after too many pops (roviro). Other recognizers remain available.");
}

TEST(PopRunawayAlert, MissingToolIsLoggedAndNothingStarts) {
    for (const std::string script : {"", "exit 0\n"}) {
        AlertHome place(script);
        if (!script.empty()) ::chmod(place.tool().c_str(), 0600);  // present but not executable
        Log::Capture capture;
        int launches = 0;
        {
            PopRunawayAlert alert(place.home.path(), [&](auto&&...) {
                ++launches;
                return true;
            });
            alert.show("hello");
        }
        EXPECT_EQ(launches, 0);
        EXPECT_EQ(popSafetyErrors(capture),
                  std::vector<std::string>{"Runaway alert helper unavailable path=" + place.tool().string()});
    }
}

TEST(PopRunawayAlert, ShowHandsTheToolItsEightArgumentsAndALimit) {
    AlertHome place("exit 0\n");
    std::latch launched(1);
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    double timeout = 0;
    PopRunawayAlert alert(place.home.path(), [&](const auto& path, const auto& given, double limit) {
        executable = path;
        arguments = given;
        timeout = limit;
        launched.count_down();
        return true;
    });
    alert.show("Burlix paused");
    launched.wait();
    EXPECT_EQ(executable, place.tool());
    EXPECT_EQ(arguments, (std::vector<std::string>{"--style", "agent", "--slot", "burlix-runaway-pops", "--duration",
                                                   "10", "--", "Burlix paused"}));
    EXPECT_EQ(timeout, 5.0);
}

TEST(PopRunawayAlert, ToolRunsWithItsFolderFirstOnThePath) {
    AlertHome place("for argument in \"$@\"; do echo \"$argument\"; done > \"$0.args\"\necho \"$PATH\" > \"$0.path\"\n");
    Log::Capture capture;
    std::latch finished(1);
    PopRunawayAlert alert(place.home.path(), [&](const auto& path, const auto& arguments, double limit) {
        const bool shown = PopRunawayAlert::launch(path, arguments, limit);
        finished.count_down();
        return shown;
    });
    alert.show("two words");
    finished.wait();
    EXPECT_EQ(test::readFile(place.tool().string() + ".args"),
              "--style\nagent\n--slot\nburlix-runaway-pops\n--duration\n10\n--\ntwo words\n");
    const auto oldPath = Process::environmentValue(Process::currentEnvironment(), "PATH");
    EXPECT_EQ(test::readFile(place.tool().string() + ".path"),
              place.tool().parent_path().string() + ":/opt/homebrew/bin:/usr/local/bin:" +
                  oldPath.value_or("/usr/bin:/bin:/usr/sbin:/sbin") + "\n");
    EXPECT_TRUE(popSafetyErrors(capture).empty());
}

TEST(PopRunawayAlert, OnlyAToolThatExitsWithZeroShowedTheAlertAndEveryFailureIsLogged) {
    // A helper that ends by itself gets a limit it never meets, however slow the machine; the
    // overrunning ones get one long enough for the shell to have set its trap before the
    // terminate request comes.
    struct Case {
        const char* name;
        std::string script;
        double limit;
        std::vector<std::string> lines;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"exit 0", "exit 0\n", 60, {}, true},
        {"cannot reach the display", "exit 1\n", 60, {"Runaway alert helper failed status=1"}, false},
        {"a program it calls is missing", "burlix-missing-alert-program \"$@\"\n", 60,
         {"Runaway alert helper failed status=127"}, false},
        {"ends by a signal of its own", "kill -KILL $$\n", 60, {"Runaway alert helper failed status=9"}, false},
        {"ends on the terminate request", "sleep 30\nsleep 30\n", 2,
         {"Runaway alert helper exceeded its time limit", "Runaway alert helper failed status=15"}, false},
        {"ignores the terminate request", "trap '' TERM\nsleep 30\nsleep 30\n", 2,
         {"Runaway alert helper exceeded its time limit", "Runaway alert helper failed status=9"}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        AlertHome place(test.script);
        Log::Capture capture;
        EXPECT_EQ(PopRunawayAlert::launch(place.tool(), {"--"}, test.limit, 0.3), test.shown);
        EXPECT_EQ(popSafetyErrors(capture), test.lines);
    }
}

TEST(PopRunawayAlert, LaunchFailureIsLogged) {
    AlertHome place("");
    Log::Capture capture;
    EXPECT_FALSE(PopRunawayAlert::launch(place.tool(), {}, 1.0));
    const auto lines = popSafetyErrors(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Runaway alert helper launch failed reason=cannot run " + place.tool().string()))
        << lines[0];
}

// The desktop's ways, each answering as the case says and noting that it was asked; the test
// waits until as many were asked as it expects. The notification is the desktop's own, sent with
// whatever `gdbus` the case put on PATH.
struct DesktopWays {
    struct Answers {
        RunawayDesktopNotice::Tray tray;  // its message, when asked for, is handed over
        bool window = false;
    };
    explicit DesktopWays(Answers given) : answers(given) {}

    RunawayDesktopNotice notice() {
        RunawayDesktopNotice ways;
        ways.tray = [this] { return answers.tray; };
        ways.trayMessage = [this](const std::string& title, const std::string& message) {
            return asked("tray " + title + ": " + message, true);
        };
        ways.notification = [this](const std::string& title, const std::string& message) {
            return asked("notification " + title + ": " + message, notifyDesktop("Burlix", title, message));
        };
        ways.raiseWindow = [this] { return asked("window", answers.window); };
        return ways;
    }
    bool asked(const std::string& what, bool answer) {
        std::lock_guard hold(mutex);
        calls.push_back(what);
        changed.notify_all();
        return answer;
    }
    // Waits, a generous minute at most, until `count` ways were asked, or the tool has ended
    // where no way is to be asked after it: none are expected, or the tool said it showed the alert.
    void waitFor(std::size_t count) {
        std::unique_lock hold(mutex);
        changed.wait_for(hold, std::chrono::seconds(60), [&] {
            return (count > 0 && calls.size() >= count) || (toolEnded && (count == 0 || toolShown));
        });
    }
    void toolDone(bool shown) {
        std::lock_guard hold(mutex);
        toolEnded = true;
        toolShown = shown;
        changed.notify_all();
    }

    const Answers answers;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // guarded by mutex
    bool toolEnded = false;          // guarded by mutex
    bool toolShown = false;          // guarded by mutex
};

// Where the tool is missing or did not show the alert, the same message goes to the desktop's own
// ways, in order, until one shows it; only a tool that exits with 0 is the alert, and then nothing
// else is asked. Any other status passes the alert on, as `gdbus` failing does for the
// notification: being told twice is the safe failure, silence is not. A tray counts only where its
// icon is visible and it shows messages.
TEST(PopRunawayAlert, WhereTheToolCannotTellTheDesktopsWaysDoInOrder) {
    const std::string tray = "tray Roviro pops paused: stopped";
    const std::string notification = "notification Roviro pops paused: stopped";
    struct Case {
        const char* name;
        std::optional<std::string> tool;   // the alert tool's script; none: no tool
        std::optional<std::string> gdbus;  // the script of `gdbus` on PATH; none: no gdbus
        DesktopWays::Answers answers;
        std::vector<std::string> asked;
        std::optional<std::string> line;  // the console line naming the way that showed it
    };
    const RunawayDesktopNotice::Tray messages{true, true};
    const RunawayDesktopNotice::Tray iconOnly{true, false};
    const RunawayDesktopNotice::Tray hidden{false, true};
    const RunawayDesktopNotice::Tray none{};
    const std::string missingProgram = "burlix-missing-alert-program \"$@\"\n";  // the shell answers 127
    const std::string killed = "kill -KILL $$\n";
    const std::vector<Case> cases = {
        {"the tool shows it", "exit 0\n", "exit 0\n", {messages, true}, {}, std::nullopt},
        {"the tool cannot reach the display: a tray", "exit 1\n", "exit 0\n", {messages, true}, {tray}, "shown=tray"},
        {"a program the tool calls is missing: a tray", missingProgram, "exit 0\n", {messages, true}, {tray},
         "shown=tray"},
        {"the tool dies before it shows: a tray", killed, "exit 0\n", {messages, true}, {tray}, "shown=tray"},
        {"no tool, a tray", std::nullopt, "exit 0\n", {messages, true}, {tray}, "shown=tray"},
        {"the tool fails, no tray: a notification", "exit 1\n", "exit 0\n", {none, true}, {notification},
         "shown=notification"},
        {"a tray icon that shows no messages: a notification", missingProgram, "exit 0\n", {iconOnly, true},
         {notification}, "shown=notification"},
        {"gdbus reaches no service: the window", "exit 1\n", "exit 1\n", {none, true}, {notification, "window"},
         "shown=window"},
        {"gdbus misses a program: the window", missingProgram, missingProgram, {hidden, true}, {notification, "window"},
         "shown=window"},
        {"gdbus dies: the window", killed, killed, {none, true}, {notification, "window"}, "shown=window"},
        {"no gdbus: the window", std::nullopt, std::nullopt, {iconOnly, true}, {notification, "window"}, "shown=window"},
        {"nothing at all", "exit 1\n", "exit 1\n", {iconOnly, false}, {notification, "window"}, "shown=nothing"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        AlertHome place(test.tool.value_or(""));
        test::TempDir tools("alert-tools");
        if (test.gdbus) {
            test::writeFile(tools / "gdbus", "#!/bin/sh\n" + *test.gdbus);
            ::chmod((tools / "gdbus").c_str(), 0700);
        }
        const test::OwnPath path(tools.path());
        Log::Capture capture;
        DesktopWays ways(test.answers);
        {
            PopRunawayAlert alert(
                place.home.path(),
                [&](const auto& executable, const auto& arguments, double limit) {
                    const bool shown = PopRunawayAlert::launch(executable, arguments, limit);
                    ways.toolDone(shown);
                    return shown;
                },
                ways.notice());
            alert.show("stopped");
            ways.waitFor(test.asked.size());
        }  // the alert's queue finishes what it runs
        EXPECT_EQ(ways.calls, test.asked);
        std::vector<std::string> desktopLines;
        for (const auto& line : capture.lines())
            if (line.starts_with("[Burlix] runaway-alert-desktop")) desktopLines.push_back(line);
        EXPECT_EQ(desktopLines, test.line ? std::vector<std::string>{"[Burlix] runaway-alert-desktop " + *test.line}
                                          : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pop_runaway_alert_tests
}  // namespace burlix
