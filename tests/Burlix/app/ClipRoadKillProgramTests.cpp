// The clip road against a kill: the program listening to a private sound server and clicking on a
// private display is killed (SIGKILL) the moment its click arrives; the next start of the program
// in the same home must leave the clicked pop's one clip, as long as the audio heard before the
// kill and saying so in its sidecar when it is short, and no journal intent it can never apply,
// whether the program heard the pop itself or Talon announced it over the event socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "Platform/Sockets.h"
#include "tests/Burlix/app/ListeningProgram.h"

namespace burlix {
namespace clip_road_kill_program_tests {
namespace {

using Json = nlohmann::json;
using test::clipsUnder;
using test::filesUnder;
using test::ListeningProgram;

// The clips under `root` once at least one is there, reading what the program says between looks;
// empty after a generous limit.
std::vector<std::filesystem::path> clipsAppearing(ListeningProgram& road, const std::filesystem::path& root) {
    std::vector<std::filesystem::path> clips;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         clips.empty() && std::chrono::steady_clock::now() < deadline;) {
        clips = clipsUnder(root);
        if (clips.empty()) road.program->readFor(ListeningProgram::pause);
    }
    return clips;
}

using Press = std::optional<test::XTestWindow::ButtonEvent>;

// Kills the program the moment the click (`press`, just arrived on the test's window) came,
// starts it again in the same home (where `feeder`, any audio still being fed, goes on), and
// checks the clicked pop's one clip.
void killAtTheClickAndFindItsClip(ListeningProgram& road, std::jthread& feeder, const Press& press,
                                  const std::string& drops = {}) {
    if (!press) {
        // The running program takes the rest of the feed.
        if (feeder.joinable()) feeder.join();
        FAIL() << "no click\n" << drops << road.program->err();
    }
    ::kill(road.program->pid(), SIGKILL);
    // With nobody recording, the sound server stops reading the microphone's pipe: the rest of
    // the feed goes to the next start.
    const bool exited = road.program->waitForExit().has_value();
    const std::string killedRun = road.program->err();
    road.listen();
    ASSERT_TRUE(exited && press->pressed) << killedRun;
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << killedRun;
    const auto root = road.home.path() / "Documents/Roviro Clips";
    const std::vector<std::filesystem::path> clips = clipsAppearing(road, root);
    // The silence still being fed belongs to no clip: it stops before the program does.
    feeder.request_stop();
    if (feeder.joinable()) feeder.join();
    road.quit();
    const std::string nextRun = road.program->err();
    ASSERT_EQ(clips.size(), 1u) << killedRun << nextRun << filesUnder(road.home.path());

    std::ifstream sidecarFile(CaptureLayout::metadataURL(clips[0]));
    const Json sidecar = Json::parse(sidecarFile, nullptr, false);
    ASSERT_TRUE(sidecar.is_object()) << CaptureLayout::metadataURL(clips[0]);
    EXPECT_EQ(sidecar.value("sound", "pop"), "pop");
    // A clip cut short by the kill says how much audio it kept, which is all it holds; a whole
    // one says nothing.
    const double seconds = sidecar.value("preTriggerSeconds", 0.0) + sidecar.value("postTriggerSeconds", 0.0);
    if (sidecar.contains("captureRecoveredSeconds")) {
        EXPECT_NEAR(sidecar["captureRecoveredSeconds"].get<double>(), seconds, 1e-3) << sidecar.dump(2);
        EXPECT_LT(sidecar.value("postTriggerSeconds", 1.0), 0.45) << sidecar.dump(2);
    } else {
        EXPECT_GE(sidecar.value("postTriggerSeconds", 0.0), 0.45 - 1e-3) << sidecar.dump(2);
    }
    // The detection's card and action states find the clip: none is set aside as unresolvable.
    EXPECT_EQ(nextRun.find("journal-intent-rejected"), std::string::npos) << nextRun;
}

TEST(ClipRoadKillProgram, AKillRightAfterTheClickLeavesTheClickedPopsClipAtTheNextStart) {
    ListeningProgram road("kill-after-click");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    Press press;
    test::FedSound fed = road.feedUntilHeard([&] { return (press = road.window->nextButtonEvent(0.25)).has_value(); });
    killAtTheClickAndFindItsClip(road, fed.feeder, press, fed.drops);
}

// A pop Talon announces over the event socket clicks too, and its clip comes from the
// microphone's audio: the same holds for it.
TEST(ClipRoadKillProgram, AKillRightAfterAnAnnouncedPopsClickLeavesItsClipAtTheNextStart) {
    ListeningProgram road("kill-after-announced-click");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    // The clip holds what the program heard before the pop: a second and a half of silence is
    // fed first (the feed returns once it is written, at the microphone's pace).
    ASSERT_TRUE(road.server->feed(std::vector<float>(24'000, 0.0f)));
    auto sender = sockets::datagramSender();
    ASSERT_TRUE(sender);
    const auto socket = road.home.path() / ".local/share/burlix/events.sock";
    ASSERT_TRUE(sockets::sendTo(sender->get(), socket, PopEventSocketServer::maximumPathBytes, "talon")) << road.program->err();
    std::jthread nothingFed;
    killAtTheClickAndFindItsClip(road, nothingFed, road.window->nextButtonEvent(30));
}

}  // namespace
}  // namespace clip_road_kill_program_tests
}  // namespace burlix
