#include "Burlix/app/ExplainPopsMode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Burlix/app/ExplainOtherSoundsMode.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace explain_pops_mode_tests {
namespace {

using PopExplainer::Frame;
using PopExplainer::Replay;
using test::CapturedStreams;

Frame frame(double time, float probability, float power, PopHoldReasons reasons = {}, std::vector<float> scores = {},
            bool underFloor = false) {
    return Frame{time, probability, power, reasons, std::move(scores), underFloor};
}

TEST(ExplainPopsLine, SaysWhatHappenedToThePeakAndWhatElseWasHeard) {
    const std::vector<std::string> labels{"silence", "pop", "hiss", "Odd Label", "speech"};
    const auto underFloorPeak = frame(0.35, 0.97f, 10, {}, {0.01f, 0.97f, 0.01f, 0.005f, 0.005f}, true);
    struct Case {
        std::string_view name;
        Replay replay;
        float cutoff;
        std::string line;
    };
    const std::vector<Case> cases{
        {"no near frame", Replay{{frame(0.9, 0.99f, 300)}, 15, std::nullopt, {}}, 0.93f,
         "no frame near the trigger was scored"},
        {"fires at a power equal to the gate; three others, highest first",
         Replay{{frame(0.36, 0.9912f, 150)},
                15,
                frame(0.36, 0.9912f, 150, {}, {0.001f, 0.9912f, 0.004f, 0.003f, 0.002f}),
                {}},
         0.93f,
         "peak pop 0.9912 at 360 ms, power 150 (gate 150, passes) → fires · others hiss 0.004, label#4 0.003, "
         "speech 0.002 · FIRES 360 ms (0.9912, power 150)"},
        {"under the floor; equal others keep label order; held candidates over the cutoff only",
         Replay{{},
                15,
                underFloorPeak,
                {underFloorPeak, frame(0.4, 0.95f, 120, PopHoldReasons::power), frame(0.3, 0.6f, 200, PopHoldReasons::confidence)}},
         0.93f,
         "peak pop 0.9700 at 350 ms, power 10 (gate 150, under) → skipped: under the classification floor (15) · "
         "others silence 0.010, hiss 0.010, label#4 0.005 · over cutoff but held: 350 ms 0.9700 p10 [floor], "
         "400 ms 0.9500 p120 [power]"},
        {"held for several reasons, no scores, fires elsewhere in the clip",
         Replay{{frame(0.9, 0.99f, 300), frame(1.2, 0.985f, 250)},
                15,
                frame(0.3, 0.5f, 200, PopHoldReasons::confidence | PopHoldReasons::cooldown | PopHoldReasons::cluckVeto),
                {frame(0.3, 0.5f, 200, PopHoldReasons::confidence | PopHoldReasons::cooldown | PopHoldReasons::cluckVeto)}},
         0.4f,
         "peak pop 0.5000 at 300 ms, power 200 (gate 150, passes) → held: cluckVeto+cooldown+confidence · others  · "
         "FIRES 900 ms (0.9900, power 300), 1200 ms (0.9850, power 250)"},
        {"candidates under the cutoff are not listed",
         Replay{{}, 15, frame(0.33, 0.8f, 400, PopHoldReasons::confidence, {0.1f, 0.8f}),
                {frame(0.33, 0.8f, 400, PopHoldReasons::confidence, {0.1f, 0.8f})}},
         0.93f,
         "peak pop 0.8000 at 330 ms, power 400 (gate 150, passes) → held: confidence · others silence 0.100"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.replay.line(testCase.cutoff, 150, labels), testCase.line);
    }
}

class ExplainPopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::installConstantModel("fixture", test::fixtureLabels, test::fixtureScores);
        test::installConstantModel("hissy", {"silence", "background", "speech", "hiss", "pop"},
                                   {0.001f, 0.001f, 0.001f, 0.996f, 0.001f});
        clip = folder / "clip.flac";
        test::writeClip(clip, test::burstClip(1.0, 0.33, 0.37));
    }

    test::ModeRun run(const std::vector<std::string>& arguments) {
        return test::runMode([](auto&&... a) { return PopExplainer::run(a...); }, arguments, defaults);
    }

    UserDefaults defaults;
    test::TempDir folder{"explain-pops"};
    std::filesystem::path clip;
};

TEST_F(ExplainPopsTest, OptionsAreReadLeftToRightAndEndTheRunOnError) {
    const std::string c = clip.string();
    const std::string usage(PopExplainer::usageText());
    const std::string gate = std::string(PopExplainer::gateOffsetMessage) + "\n";
    const std::string sound = std::string(PopExplainer::soundMessage) + "\n";
    const std::string ownMatcher =
        " has its own matcher (or only blocks); --sound replays sounds matched by the generic rules.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int32_t> status;
        std::string out;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, ""},
        {{"--dump-frames", "--explain-pops"}, std::nullopt, ""},
        {{"--explain-pops"}, 1, "Give one or more clips.\n"},
        {{"--explain-pops", "-m", "library:fixture"}, 1, "Give one or more clips.\n"},
        {{"--explain-pops", "-h", c}, 0, usage},
        {{"--explain-pops", c, "--help"}, 0, usage},
        {{"--explain-pops", "-h", "-g", "Mic=50"}, 0, usage},
        {{"--explain-pops", "-g", "Mic=50", "-h"}, 1, gate},
        {{"--explain-pops", "-g", "=3", c}, 1, gate},
        {{"--explain-pops", "-g", "Mic", c}, 1, gate},
        {{"--explain-pops", "--gate-offset-db", "Mic=inf", c}, 1, gate},
        {{"--explain-pops", c, "-g"}, 1, gate},
        {{"--explain-pops", "-s", "Pop", c}, 1, sound},
        {{"--explain-pops", "--sound", "horse call", c}, 1, sound},
        {{"--explain-pops", c, "-s"}, 1, sound},
        {{"--explain-pops", "-s", "cluck", c}, 1, "cluck" + ownMatcher},
        {{"--explain-pops", "-s", "speech", c}, 1, "speech" + ownMatcher},
        {{"--explain-pops", "-s", "background", c}, 1, "background" + ownMatcher},
        {{"--explain-pops", "-m", "shadow", c}, 1, "No shadow model.\n"},
        {{"--explain-pops", "-s", "hiss", "-m", "library:fixture", c}, 1, test::libraryTitle("fixture") + " has no hiss label.\n"},
        // The second model's missing label ends the run before any header is printed.
        {{"--explain-pops", "-s", "hiss", "-m", "library:hissy", "-m", "library:fixture", c},
         1,
         test::libraryTitle("fixture") + " has no hiss label.\n"},
        {{"--explain-pops", "-s", "hiss", "-m", "library:nothing-here", "-m", "library:hissy", c},
         1,
         "Couldn't load library model.\n"},
        {{"--explain-pops", "-m", "library:hissy-not", "-s", "hiss", c}, 1, "Couldn't load library model.\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
        const auto result = run(testCase.arguments);
        EXPECT_EQ(result.status, testCase.status);
        EXPECT_EQ(result.out, testCase.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(ExplainPopsTest, CutoffAndPowerOverridesOnlyTakeCompleteNumbers) {
    struct Case {
        std::vector<std::string> options;
        std::string header;
    };
    const std::string title = test::libraryTitle("fixture");
    // The library model counts as the trained kind, whose saved-or-default pop cutoff is 0.98.
    const std::vector<Case> cases{
        {{}, title + " · pop cutoff 0.98 · power gate 150 · cooldown 0.12 s · cluck vetoes pop for 0.30 s"},
        {{"-c", "0.5", "-p", "900"},
         title + " · pop cutoff 0.5 · power gate 900 · cooldown 0.12 s · cluck vetoes pop for 0.30 s"},
        {{"-c", "abc", "--power", "1e3x"},
         title + " · pop cutoff 0.98 · power gate 150 · cooldown 0.12 s · cluck vetoes pop for 0.30 s"},
        {{"--cutoff", "nan", "-p", "inf"},
         title + " · pop cutoff 0.98 · power gate 150 · cooldown 0.12 s · cluck vetoes pop for 0.30 s"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.options));
        std::vector<std::string> arguments{"--explain-pops", "-m", "library:fixture", clip.string()};
        arguments.insert(arguments.end(), testCase.options.begin(), testCase.options.end());
        const auto result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(test::lines(result.out).at(0), testCase.header);
    }
    // "--cutoff" as the last argument leaves the saved cutoff.
    const auto result = run({"--explain-pops", "-m", "library:fixture", clip.string(), "--cutoff"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(test::lines(result.out).at(0), cases[0].header);
}

TEST_F(ExplainPopsTest, ExplainsEveryPhaseOfEveryClip) {
    const auto quiet = folder / "-quiet ünï clip.flac";
    test::writeClip(quiet, std::vector<float>(4800, 0.0f));
    const auto missing = folder / "missing clip.flac";
    const auto result = run({"--explain-pops", "-m", "library:fixture", "-r", clip.string(), missing.string(),
                             quiet.string()});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, ReplayClipIdentity(missing, 2).readFailureLine());
    const std::string first = ReplayClipIdentity(clip, 1).text();
    const std::string third = ReplayClipIdentity(quiet, 3).text();
    const std::string title = test::libraryTitle("fixture");
    // The burst from 330 to 370 ms fires in every phase, first on the frame whose window holds
    // the burst's start; the silent clip's near frames lie under the classification floor.
    const std::vector<std::string> expected{
        title + " · pop cutoff 0.98 · power gate 150 · cooldown 0.12 s · cluck vetoes pop for 0.30 s",
        "cluck (vetoes pop): 0.965 power 150 (off, still vetoes) · pop calls 1 · after the recognizer (live only, not replayed): guards typing on speech on meeting on",
        "room-relative call dip: on",
        "",
        first,
        "  phase 0: peak pop 0.9900 at 330 ms, power 6951 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 330 ms (0.9900, power 6951)",
        "  phase 1: peak pop 0.9900 at 317 ms, power 2458 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 317 ms (0.9900, power 2458)",
        "  phase 2: peak pop 0.9900 at 319 ms, power 3476 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 319 ms (0.9900, power 3476)",
        "  phase 3: peak pop 0.9900 at 321 ms, power 4257 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 321 ms (0.9900, power 4257)",
        "  phase 4: peak pop 0.9900 at 322 ms, power 4915 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 322 ms (0.9900, power 4915)",
        "  phase 5: peak pop 0.9900 at 324 ms, power 5495 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 324 ms (0.9900, power 5495)",
        "  phase 6: peak pop 0.9900 at 326 ms, power 6020 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 326 ms (0.9900, power 6020)",
        "  phase 7: peak pop 0.9900 at 328 ms, power 6502 (gate 150, passes) → fires · others label#5 0.004, background 0.003, silence 0.002 · FIRES 328 ms (0.9900, power 6502)",
        "  → fires in 8 of 8 hop phases · peak pop 0.9900 (best phase) · peak-frame power up to 6951 vs gate 150",
        "",
        third,
        "  phase 0: peak pop 0.9900 at 255 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 255 ms 0.9900 p0 [floor], 270 ms 0.9900 p0 [floor], 285 ms 0.9900 p0 [floor]",
        "  phase 1: peak pop 0.9900 at 257 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 257 ms 0.9900 p0 [floor], 272 ms 0.9900 p0 [floor]",
        "  phase 2: peak pop 0.9900 at 259 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 259 ms 0.9900 p0 [floor], 274 ms 0.9900 p0 [floor]",
        "  phase 3: peak pop 0.9900 at 261 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 261 ms 0.9900 p0 [floor], 276 ms 0.9900 p0 [floor]",
        "  phase 4: peak pop 0.9900 at 262 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 262 ms 0.9900 p0 [floor], 278 ms 0.9900 p0 [floor]",
        "  phase 5: peak pop 0.9900 at 264 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 264 ms 0.9900 p0 [floor], 279 ms 0.9900 p0 [floor]",
        "  phase 6: peak pop 0.9900 at 251 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 251 ms 0.9900 p0 [floor], 266 ms 0.9900 p0 [floor], 281 ms 0.9900 p0 [floor]",
        "  phase 7: peak pop 0.9900 at 253 ms, power 0 (gate 150, under) → skipped: under the classification floor (50) · others label#5 0.004, background 0.003, silence 0.002 · over cutoff but held: 253 ms 0.9900 p0 [floor], 268 ms 0.9900 p0 [floor], 283 ms 0.9900 p0 [floor]",
        "  → fires in 0 of 8 hop phases · peak pop 0.9900 (best phase) · peak-frame power up to 0 vs gate 150",
        "",
        "1 of 3 clips fire in at least one phase (" + title + ")",
    };
    EXPECT_EQ(test::lines(result.out), expected);
    for (const auto& output : {result.out, result.err}) {
        EXPECT_EQ(output.find(folder.path().string()), std::string::npos);
        EXPECT_EQ(output.find("clip.flac"), std::string::npos);
        EXPECT_EQ(output.find("Odd Label"), std::string::npos);
    }
}

TEST_F(ExplainPopsTest, ExplainsOtherSoundsByPeakAndSustainedScore) {
    const auto missing = folder / "missing.flac";
    const auto result = run({"--explain-pops", "-s", "hiss", "-m", "library:hissy", "-m", "library:hissy", "-c", "0.99",
                             clip.string(), missing.string()});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, ReplayClipIdentity(missing, 2).readFailureLine());
    const std::string title = test::libraryTitle("hissy");
    const std::string first = ReplayClipIdentity(clip, 1).text();
    // Every frame scores 0.996: the peak is the first near frame (0.06 s, silent), the sustained
    // score the first three-frame run over the 50 gate (the burst, whose weakest frame holds 6951),
    // log10(0.01) − log10(0.004) = +0.40 nines; equal other scores keep label order.
    const std::vector<std::string> expected{
        title + " · hiss cutoff 0.99 (--cutoff) · power gate 50 · start 3 frames · calls 1",
        title + " · hiss cutoff 0.99 (--cutoff) · power gate 50 · start 3 frames · calls 1",
        "",
        first,
        "  " + title + ": fires 8/8 · peak 0.9960 at 60 ms (power 0) · sustained 0.9960 vs cutoff 0.9900 → +0.40 nines (run power ≥ 6951) · others silence 0.001, background 0.001",
        "  " + title + ": fires 8/8 · peak 0.9960 at 60 ms (power 0) · sustained 0.9960 vs cutoff 0.9900 → +0.40 nines (run power ≥ 6951) · others silence 0.001, background 0.001",
    };
    EXPECT_EQ(test::lines(result.out), expected);
}

TEST_F(ExplainPopsTest, SeveralModelsAreExplainedInTurnAndAFailedOneDoesNotStopTheOthers) {
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "─";
    const std::string title = test::libraryTitle("fixture");
    ASSERT_TRUE(defaults.set("shadowModel", std::string("library:fixture")).has_value());

    auto result = run({"--explain-pops", "-m", "shadow", "--model", "shadow", clip.string()});
    ASSERT_EQ(result.status, 0);
    auto lines = test::lines(result.out);
    const auto second = std::find(lines.begin(), lines.end(), rule);
    ASSERT_NE(second, lines.end()) << result.out;
    EXPECT_EQ(*(second - 1), "");
    EXPECT_TRUE(lines.front().starts_with(title + " · pop cutoff"));
    EXPECT_TRUE((second + 1)->starts_with(title + " · pop cutoff"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "1 of 1 clips fire in at least one phase (" + title + ")"), 2);

    result = run({"--explain-pops", "-m", "no-such-model", "-m", "library:fixture", clip.string()});
    EXPECT_EQ(result.status, 1);
    lines = test::lines(result.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), (std::vector<std::string>{"Couldn't load library model.", "", rule}));
    EXPECT_TRUE(lines[3].starts_with(title + " · pop cutoff"));
    EXPECT_EQ(lines.back(), "1 of 1 clips fire in at least one phase (" + title + ")");
}

TEST_F(ExplainPopsTest, AGateOffsetForTheClipsDeviceScalesItsPowers) {
    // The clip names its input device in its Vorbis comments, as the capture pipeline writes it.
    const auto tagged = folder / "tagged.flac";
    test::writeClip(tagged, test::burstClip(1.0, 0.33, 0.37));
    const std::string command = "metaflac --set-tag='BURLIX_INPUT_DEVICE=Built-in Microphone' '" + tagged.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "metaflac (package flac) is needed";

    // +6.02 dB halves every power: the burst's first frame falls from 6951 to 3476.
    const auto result = run({"--explain-pops", "-m", "library:fixture", "-g", "Built-in Microphone=6.020599913279624",
                             "-g", "Other=3", tagged.string()});
    ASSERT_EQ(result.status, 0);
    const auto lines = test::lines(result.out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], "  gate offset: power × 0.5");
    EXPECT_EQ(lines[3], "");
    EXPECT_TRUE(lines[5].starts_with("  phase 0: peak pop 0.9900 at 330 ms, power 3476 (gate 150, passes)")) << lines[5];
    // A device the clip does not name changes nothing.
    const auto unscaled = run({"--explain-pops", "-m", "library:fixture", "-g", "Other=3", tagged.string()});
    EXPECT_EQ(test::lines(unscaled.out).at(2), "");
}

TEST(ExplainOtherSounds, RefusesSoundsWithTheirOwnMatcherBeforeLoadingAnything) {
    for (const std::string sound : {"pop", "cluck", "speech", "background"}) {
        CapturedStreams captured;
        UserDefaults defaults;
        EXPECT_EQ(PopExplainer::explainSound(sound, {std::string("no-such-model")}, std::nullopt, std::nullopt, {}, {},
                                             false, defaults, captured.streams()),
                  1);
        EXPECT_EQ(captured.out(), sound + " has its own matcher (or only blocks); --sound replays sounds matched by the "
                                          "generic rules.\n");
    }
}

}  // namespace
}  // namespace explain_pops_mode_tests
}  // namespace burlix

