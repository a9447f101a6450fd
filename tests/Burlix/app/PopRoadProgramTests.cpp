// The running program's whole road: a pop heard through a private sound server's default source
// becomes one left click on a private display with its ripple at the pointer, and one clip under
// "Documents/Roviro Clips" that flac accepts, and a quit over the control socket still ends the
// program cleanly; the pop's detection is kept in the detection history. Ctrl+Alt+P typed into
// the focused main window plays the same ripple at the pointer with no pop heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace pop_road_program_tests {
namespace {

using Json = nlohmann::json;
using test::ListeningProgram;
using test::clipsUnder;
using test::filesUnder;
using test::historyLines;
using test::run;

// An X tool's standard output on the program's display; none when it failed.
std::optional<std::string> toolOutput(const std::string& executable, std::vector<std::string> arguments,
                                      std::vector<std::string> environment) {
    Process::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.timeLimitSeconds = 30;
    options.outputLimit = 1 << 20;
    const auto ran = Process::run(options);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return ran->output;
}

// The clips under the program's clip folder once the first appears (at most 30 s), looking again
// whenever the program had a moment to write; then the feeder is stopped.
std::vector<std::filesystem::path> firstClips(ListeningProgram& road, std::jthread& feeder) {
    const auto root = road.home.path() / "Documents/Roviro Clips";
    std::vector<std::filesystem::path> clips;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         clips.empty() && std::chrono::steady_clock::now() < deadline;) {
        clips = clipsUnder(root);
        // The clip is written on the program's own queue; look again once it had a moment.
        if (clips.empty()) road.program->readFor(ListeningProgram::pause);
    }
    feeder.request_stop();
    feeder.join();
    return clips;
}

TEST(PopRoadProgram, APopThroughTheSoundServerGivesOneClickAndOneClipThenQuits) {
    ListeningProgram road("pop-road");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    // The ripple: a square window holding the pointer at (60, 70), 64 to 220 points wide (the
    // settings' size times the pop's loudness), bypassing the window manager. It lives about a
    // second from the pop, the click's moment: looked for between two looks for the click.
    std::string ripple;
    std::optional<test::XTestWindow::ButtonEvent> press;
    test::FedSound fed = road.feedUntilHeard([&] {
        if (ripple.empty()) ripple = test::cueWindowAppearing(road.display, 60, 70, 64, 220, 0.5);
        if (!press) press = road.window->nextButtonEvent(0.25);
        return press.has_value();
    });
    if (press && ripple.empty()) ripple = test::cueWindowAppearing(road.display, 60, 70, 64, 220, 1);
    EXPECT_NE(ripple, "") << "no ripple at the pointer\n" << fed.drops << road.program->err();
    EXPECT_NE(ripple.find("Override Redirect State: yes"), std::string::npos) << ripple;

    const std::vector<std::filesystem::path> clips = firstClips(road, fed.feeder);
    EXPECT_EQ(clips.size(), 1u) << road.program->err() << filesUnder(road.home.path());
    if (!clips.empty()) {
        EXPECT_TRUE(run("/usr/bin/flac", {"-t", "--silent", clips[0].string()}, Process::currentEnvironment()))
            << "flac -t " << clips[0];
    }
    // The click: one press and release of the left button over the window, and nothing after.
    const auto release = road.window->nextButtonEvent(10);
    ASSERT_TRUE(press && release) << fed.drops << road.program->err() << filesUnder(road.home.path());
    EXPECT_TRUE(press->pressed);
    EXPECT_EQ(press->button, 1u);
    EXPECT_FALSE(release->pressed);
    EXPECT_FALSE(road.window->nextButtonEvent(0.5)) << "a second click";

    road.quit();
    // Once the program has quit, the pop's detection is in the day's history, under the id its
    // clip's sidecar carries.
    if (clips.empty()) return;
    std::ifstream sidecarFile(CaptureLayout::metadataURL(clips[0]));
    const Json sidecar = Json::parse(sidecarFile, nullptr, false);
    ASSERT_TRUE(sidecar.is_object() && sidecar.contains("detectionID")) << CaptureLayout::metadataURL(clips[0]);
    const auto history = historyLines(road.home.path() / ".local/share/Burlix/Detections");
    const auto pops = std::count_if(history.begin(), history.end(), [&](const Json& line) {
        return line.is_object() && line.value("sound", "") == "pop" && line.value("detectionID", "") == sidecar["detectionID"];
    });
    EXPECT_EQ(pops, 1) << filesUnder(road.home.path());
}

TEST(PopRoadProgram, APopWhileAKeyIsHeldDoesNotClick) {
    ListeningProgram road("typing-road");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    // The keyboard guard counts a key held since before it looked as well as one pressed later.
    ASSERT_TRUE(run("/usr/bin/xdotool", {"keydown", "a"}, road.display.environment()));
    // The held pop's clip is saved once the audio after it has been heard; a click would have
    // come at the pop, long before. The pop is fed again only when it left no clip and the
    // program dropped audio: a pop it heard is never fed twice.
    const auto root = road.home.path() / "Documents/Roviro Clips";
    test::FedSound fed = road.feedUntilHeard([&] { return !clipsUnder(root).empty(); });
    const std::vector<std::filesystem::path> clips = firstClips(road, fed.feeder);
    EXPECT_EQ(clips.size(), 1u) << fed.drops << road.program->err() << filesUnder(road.home.path());
    EXPECT_FALSE(road.window->nextButtonEvent(0.5)) << road.program->err();
    ASSERT_TRUE(run("/usr/bin/xdotool", {"keyup", "a"}, road.display.environment()));
    road.quit();
}

// "Preview Pop Animation" (Ctrl+Alt+P) typed into the program's main window, which has the
// keyboard focus, plays the pop ripple at the pointer, though no sound was heard and nothing
// clicks.
TEST(PopRoadProgram, CtrlAltPPlaysTheRippleAtThePointer) {
    ListeningProgram road("preview-pop");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    EXPECT_EQ(test::cueWindowAppearing(road.display, 60, 70, 64, 220, 1), "") << "a ripple before the keys";
    // The main window, found by its title among the program's visible windows; without a window
    // manager the keyboard focus goes to it only when set explicitly.
    std::string window;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         window.empty() && std::chrono::steady_clock::now() < deadline;) {
        const auto found = toolOutput("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Burlix$"},
                                      road.display.environment());
        if (found) window = found->substr(0, found->find('\n'));
        if (window.empty()) road.program->readFor(ListeningProgram::pause);
    }
    ASSERT_FALSE(window.empty()) << "no main window\n" << road.program->err();
    ASSERT_TRUE(run("/usr/bin/xdotool", {"windowfocus", "--sync", window}, road.display.environment()));
    const auto focused = toolOutput("/usr/bin/xdotool", {"getwindowfocus"}, road.display.environment());
    ASSERT_TRUE(focused.has_value());
    EXPECT_EQ(focused->substr(0, focused->find('\n')), window);
    ASSERT_TRUE(run("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+alt+p"},
                    road.display.environment()));

    const std::string ripple = test::cueWindowAppearing(road.display, 60, 70, 64, 220, 20);
    EXPECT_NE(ripple, "") << "no ripple at the pointer\n" << road.program->err();
    EXPECT_NE(ripple.find("Override Redirect State: yes"), std::string::npos) << ripple;
    EXPECT_FALSE(road.window->nextButtonEvent(0.5)) << "a preview never clicks";
    road.quit();
}

// The speech light's switch, turned on over the control socket while the program listens, puts
// the 16-point light in the display's bottom-left corner; turned off, the light goes.
TEST(PopRoadProgram, TheSpeechLightSwitchShowsTheLightInTheCorner) {
    ListeningProgram road("speech-light");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    const auto lightLine = [&road]() -> std::string {
        const auto tree = toolOutput("/usr/bin/xwininfo", {"-root", "-tree"}, road.display.environment());
        if (!tree) return {};
        const auto found = tree->find("\"Speech light\"");
        return found == std::string::npos ? std::string() : tree->substr(found, tree->find('\n', found) - found);
    };
    const auto setLight = [&road](bool on) {
        // Preferences change only once the journal's recovery has ended.
        const Json answer = test::askPastRecovery(*road.client, {{"cmd", "prefs"}, {"set", {{"speechLight", on}}}});
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    };
    ASSERT_NO_FATAL_FAILURE(setLight(true));
    std::string line;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         line.empty() && std::chrono::steady_clock::now() < deadline;) {
        line = lightLine();
        if (line.empty()) road.program->readFor(ListeningProgram::pause);
    }
    // The display is 640 × 480 without a panel: the light stands 6 points in from its corner.
    EXPECT_NE(line.find("16x16+6+458"), std::string::npos) << line << road.program->err();
    ASSERT_NO_FATAL_FAILURE(setLight(false));
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !line.empty() && std::chrono::steady_clock::now() < deadline;) {
        line = lightLine();
        if (!line.empty()) road.program->readFor(ListeningProgram::pause);
    }
    EXPECT_EQ(line, "") << "the light went with its switch";
    road.quit();
}

}  // namespace
}  // namespace pop_road_program_tests
}  // namespace burlix
