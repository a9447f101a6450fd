#include "Burlix/popgate/PopRunawayAlert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <mutex>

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
            PopRunawayAlert alert(place.home.path(), [&](auto&&...) { ++launches; });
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
        PopRunawayAlert::launch(path, arguments, limit);
        finished.count_down();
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
    struct Case {
        const char* name;
        std::string script;
        double limit;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"exit 3", "exit 3\n", 60, {"Runaway alert helper failed status=3"}},
        {"ends on the terminate request", "sleep 30\nsleep 30\n", 2,
         {"Runaway alert helper exceeded its time limit", "Runaway alert helper failed status=15"}},
        {"ignores the terminate request", "trap '' TERM\nsleep 30\nsleep 30\n", 2,
         {"Runaway alert helper exceeded its time limit", "Runaway alert helper failed status=9"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        AlertHome place(test.script);
        Log::Capture capture;
        PopRunawayAlert::launch(place.tool(), {"--"}, test.limit, 0.3);
        EXPECT_EQ(popSafetyErrors(capture), test.lines);
    }
}

TEST(PopRunawayAlert, LaunchFailureIsLogged) {
    AlertHome place("");
    Log::Capture capture;
    PopRunawayAlert::launch(place.tool(), {}, 1.0);
    const auto lines = popSafetyErrors(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Runaway alert helper launch failed reason=cannot run " + place.tool().string()))
        << lines[0];
}

}  // namespace
}  // namespace pop_runaway_alert_tests
}  // namespace burlix
