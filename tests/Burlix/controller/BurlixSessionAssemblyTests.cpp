// The running program's assembly hands the controller every collaborator and every detection
// service it has: none is left for the controller to go without. Built with no sound server and
// no display, as on a machine where neither answers.
#include "Burlix/controller/BurlixSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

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

}  // namespace
}  // namespace burlix_session_assembly_tests
}  // namespace burlix
