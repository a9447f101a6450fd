// The live monitor's work in the running program: while the window shows "Live sounds", the live
// state publishes a frame several times a second from what the microphone hears; on any other tab
// it stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace live_sounds_program_tests {
namespace {

using Json = nlohmann::json;
using test::ListeningProgram;
using test::reply;

// Live frames per second over the "cpu" reply's last ten seconds, 0 when the live state did not
// publish.
double framesPerSecond(const Json& cpu) {
    const Json publishers = cpu.value("windows", Json::object()).value("10s", Json::object()).value("topPublishers", Json::array());
    for (const Json& publisher : publishers) {
        if (publisher.value("property", "") == "RoviroLiveState.frame") return publisher.value("perSecond", 0.0);
    }
    return 0;
}

TEST(LiveSoundsProgram, TheMonitorMovesWithTheMicrophoneOnlyWhileItsTabIsShown) {
    struct Case {
        const char* tab;
        bool moves;
    };
    for (const Case& c : {Case{"Live sounds", true}, Case{"Pop", false}}) {
        SCOPED_TRACE(c.tab);
        ListeningProgram program(std::string("live-") + (c.moves ? "shown" : "hidden"));
        if (!program.skip.empty()) GTEST_SKIP() << program.skip;
        ASSERT_NO_FATAL_FAILURE(program.listen(c.tab));
        std::thread feeder = program.feedPop();
        feeder.join();
        const Json cpu = reply(*program.client, "cpu");
        if (c.moves) {
            EXPECT_GE(framesPerSecond(cpu), 3.0) << cpu.dump() << program.program->err();
        } else {
            // At most the clearing of the monitor as the window opens: no frame follows the audio.
            EXPECT_LT(framesPerSecond(cpu), 1.0) << cpu.dump();
        }
        program.quit();
    }
}

}  // namespace
}  // namespace live_sounds_program_tests
}  // namespace burlix
