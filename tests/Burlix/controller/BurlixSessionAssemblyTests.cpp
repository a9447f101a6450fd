// The running program's assembly hands the controller every collaborator and every detection
// service it has: none is left for the controller to go without. Built with no sound server and
// no display, as on a machine where neither answers.
#include "Burlix/controller/BurlixSession.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace burlix_session_assembly_tests {
namespace {

TEST(ProgramAssembly, LeavesNoCollaboratorOrDetectionServiceUnset) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/burlix-no-server", 1);
    ::unsetenv("DISPLAY");
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    UserDefaults defaults;
    {
        Log::Capture capture;
        BurlixSession::Assembly assembly = BurlixSession::programAssembly()(defaults);
        ASSERT_TRUE(assembly.controller);
        for (const std::string& line : capture.lines()) {
            EXPECT_EQ(line.find("goes without"), std::string::npos) << line;
        }
        assembly.controller.reset();
    }
    main->runUntilIdle();
    MainActor::install(nullptr);
}

// The nice value of the process's thread named `name` (the 19th field of its stat line); none
// while there is no such thread.
std::optional<int> niceOfThread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (!std::getline(comm, seen) || seen != name) continue;
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // The fields after the command, which is in parentheses and may hold spaces.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int index = 3; index <= 19 && fields >> field; ++index) {
            if (index == 19) return std::stoi(field);
        }
    }
    return std::nullopt;
}

// The thread that runs the live recogniser (and the template recognisers beside it) is preferred
// by the scheduler, as the other audio threads are: left as every other thread, on a busy
// machine it fell behind the 75 ms the live mailbox keeps while the program was still starting,
// and the first pop's audio was dropped before it was judged.
TEST(ProgramAssembly, PrefersTheThreadTheLiveRecogniserRunsOn) {
    // Raising a thread's priority needs root, CAP_SYS_NICE or RLIMIT_NICE; CI runs as root.
    bool mayPrefer = false;
    std::thread([&] { mayPrefer = preferCurrentThread(audioThreadPreference); }).join();
    if (!mayPrefer) GTEST_SKIP() << "this process may not raise a thread's priority";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/burlix-no-server", 1);
    ::unsetenv("DISPLAY");
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    UserDefaults defaults;
    {
        BurlixSession::Assembly assembly = BurlixSession::programAssembly()(defaults);
        ASSERT_TRUE(assembly.controller);
        const int processNice = ::getpriority(PRIO_PROCESS, 0);
        EXPECT_TRUE(test::eventually([&] {
            const auto nice = niceOfThread("listening");
            return nice && *nice == std::max(-20, processNice - audioThreadPreference);
        })) << "the listening thread's nice value: " << niceOfThread("listening").value_or(1000);
        assembly.controller.reset();
    }
    main->runUntilIdle();
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace burlix_session_assembly_tests
}  // namespace burlix
