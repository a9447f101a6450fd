#include "Burlix/popgate/PopRunawayAlert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>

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

TEST(PopRunawayAlert, FailuresAndOverrunsAreLogged) {
    // A helper that ends by itself gets a limit it never meets, however slow the machine; the
    // overrunning ones get one long enough for the shell to have set its trap before the
    // terminate request comes.
    // A tool that ran to its end showed its alert whatever its status; one stopped or ended by a
    // signal showed nothing the user could count on.
    struct Case {
        const char* name;
        std::string script;
        double limit;
        std::vector<std::string> lines;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"exit 3", "exit 3\n", 60, {"Runaway alert helper failed status=3"}, true},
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
// waits until as many were asked as it expects.
struct DesktopWays {
    struct Answers {
        RunawayDesktopNotice::Tray tray;  // its message, when asked for, is handed over
        bool notification = false;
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
            return asked("notification " + title + ": " + message, answers.notification);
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
    // Waits, a generous minute at most, until `count` ways were asked or the tool has ended.
    void waitFor(std::size_t count) {
        std::unique_lock hold(mutex);
        changed.wait_for(hold, std::chrono::seconds(60), [&] { return calls.size() >= count && (count > 0 || toolEnded); });
    }
    void toolDone() {
        std::lock_guard hold(mutex);
        toolEnded = true;
        changed.notify_all();
    }

    const Answers answers;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // guarded by mutex
    bool toolEnded = false;          // guarded by mutex
};

// Where the tool is missing or could not show the alert, the same message goes to the desktop's
// own ways, in order, until one shows it; a tool that ran to its end is the alert, whatever its
// status, and nothing else is asked. A tray counts only where its icon is visible and it shows
// messages.
TEST(PopRunawayAlert, WhereTheToolCannotTellTheDesktopsWaysDoInOrder) {
    const std::string tray = "tray Roviro pops paused: stopped";
    const std::string notification = "notification Roviro pops paused: stopped";
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no tool
        DesktopWays::Answers answers;
        std::vector<std::string> asked;
        std::optional<std::string> line;  // the console line naming the way that showed it
    };
    const RunawayDesktopNotice::Tray messages{true, true};
    const RunawayDesktopNotice::Tray iconOnly{true, false};
    const RunawayDesktopNotice::Tray none{};
    const std::vector<Case> cases = {
        {"the tool shows it", "exit 0\n", {messages, true, true}, {}, std::nullopt},
        {"the tool shows it and exits non-zero", "exit 3\n", {messages, true, true}, {}, std::nullopt},
        {"no tool, a tray", std::nullopt, {messages, true, true}, {tray}, "shown=tray"},
        {"the tool dies before it shows, a tray", "kill -KILL $$\n", {messages, true, true}, {tray}, "shown=tray"},
        {"no tray: a notification", std::nullopt, {none, true, true}, {notification}, "shown=notification"},
        {"a tray icon that shows no messages: a notification", std::nullopt, {iconOnly, true, true}, {notification},
         "shown=notification"},
        {"a hidden tray icon, no notification service: the window", "kill -KILL $$\n", {{false, true}, false, true},
         {notification, "window"}, "shown=window"},
        {"nothing at all", std::nullopt, {iconOnly, false, false}, {notification, "window"}, "shown=nothing"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        AlertHome place(test.script.value_or(""));
        Log::Capture capture;
        DesktopWays ways(test.answers);
        {
            PopRunawayAlert alert(
                place.home.path(),
                [&](const auto& path, const auto& arguments, double limit) {
                    const bool shown = PopRunawayAlert::launch(path, arguments, limit);
                    ways.toolDone();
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
