// Counted sounds other than the pop through the running program: a cluck the computer's own
// speakers played and the microphone then heard runs no action (the echo guard hears it in the
// output), the same cluck heard by the microphone alone presses Return and shows its cursor cue
// at the pointer in a window that bypasses the window manager; and a sequence of three clucks is
// kept as one merged clip whose sidecar lists its three calls.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace counted_sounds_program_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The cluck counts and presses Return; its cutoffs let the fixture's cluck through. Until the
// launch recovery is over the socket answers "Recovery in progress": ask again until it is.
Json countCluck(test::ControlClient& client, const Json& more = Json::object()) {
    Json set = {{"enabled", true}, {"action", "enter"}, {"confidence", 0.5}, {"power", 0}};
    set.update(more);
    Json answer;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        const auto line = client.request(Json{{"cmd", "sound"}, {"sound", "cluck"}, {"set", set}}.dump());
        answer = line ? Json::parse(*line, nullptr, false) : Json();
        if (answer.is_object() && answer.value("ok", false)) break;
    }
    return answer;
}

// The silence before the cluck the speakers play (seconds).
constexpr double speakersLeadSeconds = 0.5;

// `lead` samples of silence (half a second by default), the fixture's cluck `calls` times over,
// then silence until every capture is due (16 kHz).
std::vector<float> clucks(int calls, std::size_t lead = 8'000) {
    std::vector<float> audio(lead, 0.0f);
    const auto cluck = test::fixtureSamples("cluck.f32");
    EXPECT_FALSE(cluck.empty());
    for (int call = 0; call < calls; ++call) audio.insert(audio.end(), cluck.begin(), cluck.end());
    audio.insert(audio.end(), 16'000 * 4, 0.0f);
    return audio;
}

// A fifth of a second of a quiet 440 Hz tone (16 kHz): output that is not silence.
std::vector<float> tone() {
    std::vector<float> audio(3'200);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * float(std::sin(2 * M_PI * 440 * double(i) / 16'000));
    return audio;
}

// Asks for the status until its echo guard part satisfies `wanted`; false after 30 s.
bool echoGuardBecomes(test::ListeningProgram& road, const std::function<bool(const Json&)>& wanted) {
    test::ControlClient client(road.program->socketPath());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        const Json status = test::reply(client, "status");
        if (status.value("ok", false) && wanted(status["outputEcho"])) return true;
    }
    return false;
}

struct EchoCase {
    const char* name;
    bool playedToo;  // the speakers play the cluck and the microphone hears it
    bool acts;
};

class CountedCluckProgram : public ::testing::TestWithParam<EchoCase> {};

TEST_P(CountedCluckProgram, RunsItsActionOnlyWhenTheSpeakersDidNotPlayIt) {
    const EchoCase& c = GetParam();
    test::ListeningProgram road(std::string("cluck-") + c.name);
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    // The speakers reach the microphone a little late here: the widest window.
    fs::create_directories(road.home.path() / ".config/burlix");
    test::writeFile(road.home.path() / ".config/burlix/defaults.json", R"({"outputEchoWindowSeconds":0.5})");
    ASSERT_NO_FATAL_FAILURE(road.listen());
    ASSERT_EQ(countCluck(*road.client).value("ok", false), true);
    // The output tap vouches for what it hears only once it has carried some sound: until then
    // the guard cannot tell an echo (the first sound after launch is never checked).
    ASSERT_TRUE(road.server->play(tone(), 1, 16'000));
    ASSERT_TRUE(echoGuardBecomes(road, [](const Json& echo) {
        return echo.value("tapState", "") == "healthy" && !echo.value("outputRunning", true);
    })) << road.program->err();

    std::thread speakers;
    bool heardPlaying = true;
    if (c.playedToo) {
        double heardBefore = 0;
        (void)echoGuardBecomes(road, [&](const Json& echo) {
            heardBefore = echo.value("recognizerActiveSeconds", 0.0);
            return true;
        });
        speakers = std::thread([&] {
            EXPECT_TRUE(road.server->play(clucks(1, std::size_t(speakersLeadSeconds * 16'000)), 1, 16'000));
        });
        // An echo follows its sound: the microphone hears the cluck a tenth of a second after the
        // guard has begun to analyse it in the output, so that no decision waits on a busy machine.
        // The guard analyses the half second of silence before the cluck too: the cluck is reached
        // only once that much more output has been analysed.
        heardPlaying = echoGuardBecomes(road, [&](const Json& echo) {
            return echo.value("outputRunning", false) &&
                   echo.value("recognizerActiveSeconds", 0.0) > heardBefore + speakersLeadSeconds;
        });
    }
    // The feed returns only after the silence that follows the cluck, long after its cue is gone.
    std::thread microphone([&] { road.server->feed(clucks(1, c.playedToo ? 1'600 : 8'000)); });
    // An acting cluck's cue (a pulse for Return), 112 points square, centred on the pointer at
    // (60, 70), for 0.95 s.
    const std::string cue = c.acts ? test::cueWindowAppearing(road.display, 60, 70, 112, 112, 10) : std::string();
    microphone.join();
    if (speakers.joinable()) speakers.join();
    ASSERT_TRUE(heardPlaying) << "the program never heard the speakers play\n" << road.program->err();

    const auto key = road.window->nextKeyEvent(c.acts ? 10 : 3);
    EXPECT_EQ(key.has_value(), c.acts) << road.program->err();
    if (key && c.acts) {
        EXPECT_TRUE(key->pressed);
        EXPECT_EQ(key->key, test::XId(XK_Return));
        // The cue bypasses the window manager, so it never takes the focus.
        EXPECT_NE(cue, "") << "no cue window at the pointer\n" << road.program->err();
        EXPECT_NE(cue.find("Override Redirect State: yes"), std::string::npos) << cue;
    }
    if (!c.acts) {
        const Json echo = test::reply(*road.client, "status")["outputEcho"];
        EXPECT_GE(echo.value("suppressed", 0), 1) << echo;
    }
    road.quit();
}

const auto caseName = [](const ::testing::TestParamInfo<EchoCase>& each) { return std::string(each.param.name); };
INSTANTIATE_TEST_SUITE_P(EchoOrNot, CountedCluckProgram,
                         ::testing::Values(EchoCase{"played", true, false}, EchoCase{"heard", false, true}), caseName);

TEST(SequenceClipProgram, ThreeCountedCallsLeaveOneMergedClip) {
    test::ListeningProgram road("cluck-sequence");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    ASSERT_NO_FATAL_FAILURE(road.listen());
    ASSERT_EQ(countCluck(*road.client, {{"requiredHorseCalls", 3}, {"horseCallWindowSeconds", 2.0}}).value("ok", false), true);

    // The sequence's Return is its completion: its clip is filed from then on. The three calls are
    // fed again only when no Return came and the program dropped audio while they were heard.
    const double cluckSeconds = double(test::fixtureSamples("cluck.f32").size()) / 16'000;
    const test::ListeningProgram::SoundFeed calls{[&road, audio = clucks(3)](std::stop_token) { road.server->feed(audio); },
                                                  0.5, 0.5 + 3 * cluckSeconds};
    test::FedSound fed =
        road.feedUntilHeard(calls, [&road] { return road.window->nextKeyEvent(0.25).has_value(); }, std::chrono::seconds(20));
    ASSERT_TRUE(fed.heard) << "the sequence never completed\n" << fed.drops << road.program->err();
    if (fed.feeder.joinable()) fed.feeder.join();
    road.quit();

    const auto clips = test::clipsUnder(road.home.path() / "Documents/Roviro Clips");
    std::vector<fs::path> cluckClips;
    for (const auto& clip : clips) {
        const auto sidecar = Json::parse(test::readFile(CaptureLayout::metadataURL(clip)), nullptr, false);
        if (sidecar.is_object() && sidecar.value("sound", "") == "cluck") cluckClips.push_back(clip);
    }
    // Fed again, the calls the first feed did hear leave a clip of their unfinished sequence; the
    // completed sequence still leaves one merged clip of its three calls.
    if (fed.feeds == 1) {
        ASSERT_EQ(cluckClips.size(), 1u) << test::filesUnder(road.home.path());
    }
    std::erase_if(cluckClips, [](const fs::path& clip) {
        const auto sidecar = Json::parse(test::readFile(CaptureLayout::metadataURL(clip)), nullptr, false);
        const auto merged = sidecar.is_object() ? sidecar.value(nlohmann::json::json_pointer("/sequence/calls"), Json::array())
                                                : Json::array();
        return !merged.is_array() || merged.size() != 3;
    });
    ASSERT_EQ(cluckClips.size(), 1u) << test::filesUnder(road.home.path());
    EXPECT_TRUE(test::run("/usr/bin/flac", {"-t", "--silent", cluckClips[0].string()}, Process::currentEnvironment()));
    EXPECT_TRUE(test::run("/usr/bin/jq", {"-e", ".sequence.of == 3 and (.sequence.calls | length) == 3",
                                          CaptureLayout::metadataURL(cluckClips[0]).string()},
                          Process::currentEnvironment()))
        << test::readFile(CaptureLayout::metadataURL(cluckClips[0]));
}

}  // namespace
}  // namespace counted_sounds_program_tests
}  // namespace burlix
