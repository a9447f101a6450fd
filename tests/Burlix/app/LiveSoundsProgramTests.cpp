// The live monitor's work in the running program: while the window shows "Live sounds", the live
// state publishes a frame several times a second from what the microphone hears; on any other tab
// it stands still.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/ListeningProgram.h"

namespace burlix {
namespace live_sounds_program_tests {
namespace {

using Json = nlohmann::json;
using test::ListeningProgram;

// The publications of `property` since launch, from a "cpu" reply. The reply lists the twenty
// busiest properties: one left out published no more than the last of them, which stands for it.
std::int64_t publishedSinceLaunch(const Json& cpu, std::string_view property) {
    const Json publishers =
        cpu.value("windows", Json::object()).value("sinceLaunch", Json::object()).value("topPublishers", Json::array());
    std::int64_t least = 0;
    for (const Json& publisher : publishers) {
        least = publisher.value("changes", std::int64_t{0});
        if (publisher.value("property", "") == property) return least;
    }
    return publishers.size() < 20 ? 0 : least;
}

std::int64_t framesPublished(const Json& cpu) { return publishedSinceLaunch(cpu, "RoviroLiveState.frame"); }

// The windows every recogniser has cut from the audio it heard, from a "status" reply.
std::int64_t windowsHeard(const Json& status) {
    return status.value("listening", Json::object()).value("windowsHeard", std::int64_t{0});
}

struct TabCase {
    const char* name;
    const char* tab;
    bool moves;
};
// Printed by name: the test's name then stays the same from build to build.
void PrintTo(const TabCase& c, std::ostream* out) { *out << c.name; }

class LiveSoundsProgram : public ::testing::TestWithParam<TabCase> {};

TEST_P(LiveSoundsProgram, TheMonitorMovesWithTheMicrophoneOnlyWhileItsTabIsShown) {
    const TabCase& c = GetParam();
    ListeningProgram program(std::string("live-") + c.name);
    if (!program.skip.empty()) GTEST_SKIP() << program.skip;
    ASSERT_NO_FATAL_FAILURE(program.listen(c.tab));

    // Half a second of silence, the pop and a second of silence, then silence without a pause
    // until the test ends, as a real microphone hears: a pipe source that is not fed delivers
    // nothing, so the last of the audio would wait in it, and after four seconds without audio
    // the capture watchdog restarts the capture, which clears the monitor.
    std::vector<float> audio(8'000, 0.0f);
    const auto pop = test::fixtureSamples("pop.f32");
    ASSERT_FALSE(pop.empty());
    audio.insert(audio.end(), pop.begin(), pop.end());
    audio.insert(audio.end(), 16'000, 0.0f);
    // Windows of 480 samples every 240.
    const auto windows = static_cast<std::int64_t>((audio.size() - 480) / 240 + 1);

    const std::int64_t framesBefore = framesPublished(test::reply(*program.client, "cpu"));
    const std::int64_t heardBefore = windowsHeard(test::reply(*program.client, "status"));
    std::jthread microphone([&program, &audio](std::stop_token stop) {
        if (!program.server->feed(audio)) return;
        const std::vector<float> silence(1'600, 0.0f);
        program.server->feedWhile([&stop] { return !stop.stop_requested(); }, silence);
    });

    // Once the program has heard the whole of the audio: while the tab is shown, several frames
    // published per second of audio heard. Otherwise no frame follows the audio, but the monitor
    // is still cleared, with an empty frame, at every gap in the audio, which a busy machine makes
    // whenever the recogniser falls 75 ms behind, so their number is the machine's. Each clearing
    // clears the monitor's shadow half too, whose frames stop with the monitor's: a monitor that
    // stands still has published no more frames than shadow frames since launch.
    const Json status =
        program.askUntil("status", [&](const Json& answer) { return windowsHeard(answer) - heardBefore >= windows; });
    const Json cpu = test::reply(*program.client, "cpu");
    const std::int64_t heard = windowsHeard(status) - heardBefore;
    ASSERT_GE(heard, windows) << status.dump() << program.program->err();
    // A window every 240 samples.
    const double heardSeconds = static_cast<double>(heard) * 240 / test::PrivateSoundServer::defaultRate;
    const auto perSecond = static_cast<double>(framesPublished(cpu) - framesBefore) / heardSeconds;
    if (c.moves) {
        EXPECT_GE(perSecond, 3.0) << cpu.dump() << program.program->err();
    } else {
        EXPECT_LE(framesPublished(cpu), publishedSinceLaunch(cpu, "RoviroLiveState.shadowFrame")) << cpu.dump();
    }
    microphone.request_stop();
    microphone.join();
    program.quit();
}

const auto tabName = [](const ::testing::TestParamInfo<TabCase>& each) { return std::string(each.param.name); };
INSTANTIATE_TEST_SUITE_P(Tabs, LiveSoundsProgram,
                         ::testing::Values(TabCase{"shown", "Live sounds", true}, TabCase{"hidden", "Pop", false}),
                         tabName);

}  // namespace
}  // namespace live_sounds_program_tests
}  // namespace burlix
