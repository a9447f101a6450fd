// The missed-call commands of the running program's control socket without a sound server: each
// fails with its own text. (The saving road runs in the window tests' MissedCallProgram, which
// also photographs the notice.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallCommands.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace missed_call_commands_program_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json failure(const char* text) { return Json{{"ok", false}, {"error", text}}; }

TEST(MissedCallCommands, WithoutAudioEachCommandFailsWithItsOwnText) {
    test::TempDir home("missed-commands");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());

    const std::string unknown = text::asciiLowercased(Uuid::random().uuidString());
    struct Case {
        Json request;
        Json reply;
    };
    const Case cases[] = {
        {{{"cmd", "missed-prepare"}}, failure(MissedCallCommands::notPrepared)},
        {{{"cmd", "missed-discard"}}, failure(MissedCallCommands::expectedToken)},
        {{{"cmd", "missed-discard"}, {"token", 5}}, failure(MissedCallCommands::expectedToken)},
        {{{"cmd", "missed-discard"}, {"token", "not-a-token"}}, failure(MissedCallCommands::expectedToken)},
        {{{"cmd", "missed-discard"}, {"token", unknown}}, failure(MissedCallCommands::unknownToken)},
        {{{"cmd", "missed-commit"}}, failure(MissedCallCommands::expectedToken)},
        {{{"cmd", "missed-commit"}, {"token", unknown}}, failure(MissedCallCommands::notCommitted)},
        // "missed" ignores any token: it is the hot key's one-step capture.
        {{{"cmd", "missed"}, {"token", unknown}}, failure(MissedCallCommands::notRecorded)},
    };
    for (const Case& each : cases) EXPECT_EQ(test::askPastRecovery(client, each.request), each.reply) << each.request.dump();
    EXPECT_TRUE(program.waitForLine("[Burlix] Missed call not saved (no audio, or the recorder is recording)"))
        << program.err();
}

}  // namespace
}  // namespace missed_call_commands_program_tests
}  // namespace burlix
