// The action replay: the sequence rules over scripted detections, the veto of spoken doubles, the
// mode's arguments and settings files with their exact answers, and its JSON lines for clips
// replayed with a constant-score library model.
#include "Burlix/app/ActionReplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace action_replay_tests {
namespace {

namespace fs = std::filesystem;
using ActionReplay::Action;

// Frames 10 ms apart, so frame f lies at f / 100 s.
double at(std::int64_t frame) { return static_cast<double>(frame) / 100; }

RoviroDetection call(const std::string& label, std::int64_t frame) {
    RoviroDetection detection;
    detection.label = label;
    detection.frameIndex = frame;
    return detection;
}

RoviroSoundSettings counting(const RoviroSound& sound, std::int64_t requiredCalls) {
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(sound);
    settings.requiredCalls = requiredCalls;
    settings.callWindowSeconds = 0.8f;
    settings.repeatCooldownSeconds = 0.6f;
    settings.restartCooldownSeconds = 0.6f;
    return settings;
}

TEST(ActionReplayOutcomes, SequencesBecomeDoublesTriplesAndSingles) {
    const RoviroSound cluck = RoviroSound::cluck;
    struct Case {
        const char* name;
        RoviroSoundMap<RoviroSoundSettings> settings;
        std::vector<RoviroDetection> detections;
        bool partner;
        std::vector<Action> expected;
    };
    const std::vector<Case> cases = {
        {"pop never acts", {{RoviroSound::pop, counting(RoviroSound::pop, 1)}}, {call("pop", 10)}, false, {}},
        {"a label that is no admitted sound", {{RoviroSound("Odd Label"), counting(RoviroSound("Odd Label"), 1)}},
         {call("Odd Label", 10)}, false, {}},
        {"one call triggers; an equal time is not later",
         {{cluck, counting(cluck, 1)}}, {call("cluck", 100), call("cluck", 100), call("cluck", 200)}, false,
         {{"cluck", "single", 1.0}, {"cluck", "single", 2.0}}},
        {"requiredCalls 0 counts as one", {{cluck, counting(cluck, 0)}}, {call("cluck", 100)}, false,
         {{"cluck", "single", 1.0}}},
        {"two calls in the window make a double",
         {{cluck, counting(cluck, 2)}}, {call("cluck", 100), call("cluck", 150)}, false, {{"cluck", "double", 1.5}}},
        {"a second call after the window leaves the first single, and a lone last call too",
         {{cluck, counting(cluck, 2)}}, {call("cluck", 100), call("cluck", 300)}, false,
         {{"cluck", "single", 1.0}, {"cluck", "single", 3.0}}},
        {"a call inside the cooldown after a double is dropped",
         {{cluck, counting(cluck, 2)}}, {call("cluck", 100), call("cluck", 150), call("cluck", 170)}, false,
         {{"cluck", "double", 1.5}}},
        {"requiredCalls 5 completes a triple at the third call",
         {{cluck, counting(cluck, 5)}}, {call("cluck", 100), call("cluck", 130), call("cluck", 160)}, false,
         {{"cluck", "triple", 1.6}}},
        {"horse calls without the partner rule count like any sound",
         {{RoviroSound::horseCall, counting(RoviroSound::horseCall, 2)}}, {call("horse_call", 100), call("horse_call", 140)},
         false, {{"horse_call", "double", 1.4}}},
        {"sounds at one time are ordered by name, the output by time",
         {{cluck, counting(cluck, 1)}, {RoviroSound::hum, counting(RoviroSound::hum, 1)}},
         {call("hum", 200), call("cluck", 200), call("hum", 100)}, false,
         {{"hum", "single", 1.0}, {"cluck", "single", 2.0}, {"hum", "single", 2.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActionReplay::outcomes(c.detections, {}, c.settings, c.partner, {}, {}, at), c.expected);
    }
}

TEST(ActionReplayOutcomes, SpokenHorseDoublesAreVetoedAndNothingElse) {
    RoviroSoundMap<RoviroSoundSettings> live{{RoviroSound::horseCall, counting(RoviroSound::horseCall, 2)},
                                             {RoviroSound::speech, RoviroSoundSettings::defaults(RoviroSound::speech)}};
    live[RoviroSound::speech].confidence = 0.9f;
    live[RoviroSound::speech].power = 20;
    const auto speech = [](std::vector<std::int64_t> frames, float probability = 0.95f, float power = 30) {
        std::vector<NativeRoviroRecognizer::SpeechFrame> result;
        for (std::int64_t frame : frames) result.push_back({frame, probability, power, std::nullopt, std::nullopt});
        return result;
    };
    const std::vector<Action> actions{{"horse_call", "double", 2.0}, {"horse_call", "single", 3.0}, {"cluck", "double", 4.0}};
    UserDefaults defaults;
    struct Case {
        const char* name;
        std::vector<NativeRoviroRecognizer::SpeechFrame> frames;
        std::vector<Action> expected;
    };
    const std::vector<Case> cases = {
        {"three frames from 50 ms before to 100 ms after", speech({196, 200, 209}), {actions[1], actions[2]}},
        {"two are not a run", speech({200, 205}), actions},
        {"outside the window", speech({190, 192, 194, 211, 212, 213}), actions},
        {"quiet frames", speech({198, 200, 202}, 0.95f, 10), actions},
        {"no speech frames", {}, actions},
        // A single and another sound stay even under long speech.
        {"singles and other sounds", speech({295, 296, 297, 298, 395, 396, 397, 398}), actions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActionReplay::withoutSpokenDoubles(actions, c.frames, live, defaults, at), c.expected);
    }
}

class ActionReplayMode : public ::testing::Test {
protected:
    void SetUp() override {
        test::installConstantModel("clucky", {"silence", "background", "speech", "cluck", "Odd Label"},
                                   {0.002f, 0.003f, 0.001f, 0.99f, 0.004f});
        clip = folder / "clip.flac";
        test::writeClip(clip, test::burstClip(1.0, 0.30, 0.40));
    }
    test::ModeRun run(const std::vector<std::string>& arguments) {
        return test::runMode([](auto&&... a) { return ActionReplay::run(a...); }, arguments, defaults);
    }
    fs::path settingsFile(const std::string& text) {
        const fs::path file = folder / ("settings-" + std::to_string(files++) + ".json");
        test::writeFile(file, text);
        return file;
    }

    UserDefaults defaults;
    test::TempDir folder{"action-replay"};
    fs::path clip;
    int files = 0;
};

TEST_F(ActionReplayMode, ArgumentsAndSettingsFilesAnswerExactly) {
    const std::string invalid = "Invalid replay arguments or settings.\n";
    const std::string c = clip.string();
    const std::string help =
        "Usage: Burlix --replay-actions [-m|--model NAME] [-s|--settings FILE] [-n|--phases 1\u20268] FILE\u2026\n"
        "One JSON line per file; top-level actions/fires are phase 0. phases contains every phase when N > 1. "
        "Singles are lone sequence calls. External live gates are unavailable.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int32_t> status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--explain-pops", c}, std::nullopt, "", ""},
        {{"--replay-actions"}, 1, "", invalid},
        {{"--replay-actions", "-m", "library:clucky"}, 1, "", invalid},
        {{"--replay-actions", "-n", "0", c}, 1, "", invalid},
        {{"--replay-actions", "-n", "9", c}, 1, "", invalid},
        {{"--replay-actions", "-n", "two", c}, 1, "", invalid},
        {{"--replay-actions", c, "-m"}, 1, "", invalid},
        {{"--replay-actions", "-x", "-h"}, 1, "", invalid},
        {{"--replay-actions", "-m", "library:clucky", c, "-h"}, 0, help, ""},
        {{"--replay-actions", "-s", settingsFile("[]").string(), c}, 1, "", invalid},
        {{"--replay-actions", "-s", settingsFile(R"({"cluck":3})").string(), c}, 1, "", invalid},
        {{"--replay-actions", "-s", settingsFile(R"({"pop":{}})").string(), c}, 1, "", invalid},
        {{"--replay-actions", "-s", settingsFile(R"({"cluck":{"sparkle":1}})").string(), c}, 1, "", invalid},
        {{"--replay-actions", "-s", settingsFile(R"({"cluck":{},"cluck":{}})").string(), c}, 1, "", invalid},
        {{"--replay-actions", "-s", (folder / "missing.json").string(), c}, 1, "", invalid},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.arguments));
        const auto result = run(each.arguments);
        EXPECT_EQ(result.status, each.status);
        EXPECT_EQ(result.out, each.out);
        EXPECT_EQ(result.err, each.err);
    }
}

TEST_F(ActionReplayMode, EachClipGetsOneLineWithEveryPhase) {
    const fs::path settings = settingsFile(R"({"cluck":{"enabled":true,"requiredHorseCalls":1}})");
    const auto result = run({"--replay-actions", "-m", "library:clucky", "-s", settings.string(), "-n", "3",
                             clip.string(), (folder / "missing.flac").string(), clip.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = test::lines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"actions":[],"argumentIndex":2,"error":"unreadable audio","fires":{}})");

    const json::Value line = json::Value::parse(lines[0]);
    EXPECT_EQ(line["argumentIndex"], 1);
    EXPECT_EQ(line["phase"], 0);
    ASSERT_EQ(line["phases"].size(), 3u);
    EXPECT_EQ(line["phases"][0]["actions"], line["actions"]);
    EXPECT_EQ(line["phases"][0]["fires"], line["fires"]);
    EXPECT_EQ(line["phases"][2]["phase"], 2);
    // Every label is counted, the one that may not be shown under its position.
    EXPECT_TRUE(line["fires"].contains("label#5"));
    EXPECT_TRUE(line["fires"].contains("silence"));
    EXPECT_GE(line["fires"]["cluck"].get<int>(), 1);
    ASSERT_FALSE(line["actions"].empty());
    for (const auto& action : line["actions"]) {
        EXPECT_EQ(action["sound"], "cluck");
        EXPECT_EQ(action["kind"], "single");
    }
    EXPECT_EQ(json::Value::parse(lines[2])["argumentIndex"], 3);

    // With the sound switched off the same clip fires but acts on nothing; one phase has no
    // "phases" key.
    const auto off = run({"--replay-actions", "-m", "library:clucky", "-s",
                          settingsFile(R"({"cluck":{"enabled":false}})").string(), clip.string()});
    ASSERT_EQ(off.status, 0);
    const json::Value quiet = json::Value::parse(test::lines(off.out).at(0));
    EXPECT_EQ(quiet["actions"], json::Value::array());
    EXPECT_FALSE(quiet.contains("phases"));
    EXPECT_GE(quiet["fires"]["cluck"].get<int>(), 1);
}

}  // namespace
}  // namespace action_replay_tests
}  // namespace burlix
