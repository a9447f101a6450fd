// Explaining missed doubles: the verdict table over scored frames (clicks above the room, the dip
// between them, the call window), the sound a clip was saved for, and the mode's arguments, its
// default clip set and its summary line, run with the shipped standard model.
#include "Burlix/app/CallExplainer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/support/TestRun.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace call_explainer_tests {
namespace {

namespace fs = std::filesystem;
using CallExplainer::Frame;

// One second of frames 15 ms apart at the room level 100, with the powers (and scores) given by
// frame index; every score 0.99 unless set.
std::vector<Frame> frames(const std::map<int, float>& powers, const std::map<int, float>& scores = {}) {
    std::vector<Frame> result;
    for (int i = 0; i < 67; ++i) {
        const auto power = powers.find(i);
        const auto score = scores.find(i);
        result.push_back({i * 0.015, power != powers.end() ? power->second : 100.0f,
                          score != scores.end() ? score->second : 0.99f});
    }
    return result;
}

// Two clicks at frames 20 and 40 (300 ms apart) with the level between them at `dip`.
std::vector<Frame> twoClicks(float first, float dip, float second, const std::map<int, float>& scores = {}) {
    std::map<int, float> powers{{20, first}, {40, second}};
    for (int i = 21; i < 40; ++i) powers[i] = dip;
    return frames(powers, scores);
}

TEST(CallExplainerVerdict, TheFirstRuleThatFitsSaysWhy) {
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound::horseCall);
    settings.confidence = 0.9f;
    settings.callWindowSeconds = 0.8f;
    const std::string twoClickText =
        "replay counts 1 call [300 ms]; clicks: 300 ms (level 400, score 0.99) \u00B7 600 ms (level 380, score 0.99)";
    struct Case {
        const char* name;
        std::vector<double> calls;
        bool completed;
        std::vector<Frame> scored;
        bool roomRelative;
        CallExplainer::Explanation expected;
    };
    const std::vector<Case> cases = {
        {"completed", {0.3, 0.6}, true, twoClicks(400, 100, 380), false,
         {"counted", "replay counts 2 calls [300 ms, 600 ms]; clicks: 300 ms (level 400, score 0.99) \u00B7 600 ms "
                     "(level 380, score 0.99)\n    \u2192 completes the sequence now"}},
        {"two calls, no sequence", {0.1, 1.2}, false, frames({}), false,
         {"too far apart", "replay counts 2 calls [100 ms, 1200 ms]; clicks: none found\n    \u2192 heard both calls, "
                           "but 1100 ms apart: over the 800 ms call window"}},
        {"one click", {0.3}, false, frames({{20, 400}}), false,
         {"one click", "replay counts 1 call [300 ms]; clicks: 300 ms (level 400, score 0.99)\n    \u2192 only one "
                       "click stands out above the room"}},
        {"the second click under the cutoff", {0.3}, false,
         twoClicks(400, 100, 380, {{38, 0.5f}, {39, 0.5f}, {40, 0.5f}, {41, 0.5f}, {42, 0.5f}}), false,
         {"model", "replay counts 1 call [300 ms]; clicks: 300 ms (level 400, score 0.99) \u00B7 600 ms (level 380, "
                   "score 0.50)\n    \u2192 second click scored 0.50, under the 0.90 cutoff (300 ms apart)"}},
        {"a shallow dip merges", {0.3}, false, twoClicks(400, 160, 380), false,
         {"merged", twoClickText + "\n    \u2192 merged: the level only dipped to 40% of the first click (splits "
                                   "below 35%), 300 ms apart"}},
        {"exactly 35% is no merge", {0.3}, false, twoClicks(400, 140, 380), false,
         {"unclear", twoClickText + "\n    \u2192 the rules should have split these; worth a look"}},
        {"room-relative: exactly 0.35 merges", {0.3}, false, twoClicks(300, 170, 380), true,
         {"merged", "replay counts 1 call [300 ms]; clicks: 300 ms (level 300, score 0.99) \u00B7 600 ms (level 380, "
                    "score 0.99)\n    \u2192 merged: above the room (100), the level only dipped to 35% of the first "
                    "click (splits below 35%), 300 ms apart"}},
        {"a quiet second click", {0.3}, false, twoClicks(400, 100, 184), false,
         {"too quiet", "replay counts 1 call [300 ms]; clicks: 300 ms (level 400, score 0.99) \u00B7 600 ms (level "
                       "184, score 0.99)\n    \u2192 second click reached 46% of the first (needs 50% after a dip), "
                       "300 ms apart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallExplainer::verdictFor(c.calls, c.completed, c.scored, settings, c.roomRelative), c.expected);
    }
}

TEST(CallExplainerVerdict, CallWindowsAndNearPeaksReadAsTheRulesSee) {
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound::horseCall);
    for (const auto& [window, text] : std::vector<std::pair<float, std::string>>{{0.1f, "200 ms"}, {3.0f, "2000 ms"}}) {
        settings.callWindowSeconds = window;
        const auto explained = CallExplainer::verdictFor({0.1, 1.2}, false, frames({}), settings, false);
        EXPECT_TRUE(explained.text.ends_with("over the " + text + " call window")) << explained.text;
    }
    // Peaks 45 ms apart are one click, the louder; of two equal ones the earlier stays.
    EXPECT_TRUE(CallExplainer::verdictFor({}, false, frames({{20, 400}, {23, 450}}), settings, false)
                    .text.starts_with("replay counts 0 calls [no calls]; clicks: 345 ms (level 450, score 0.99)\n"));
    EXPECT_TRUE(CallExplainer::verdictFor({}, false, frames({{20, 400}, {23, 400}}), settings, false)
                    .text.starts_with("replay counts 0 calls [no calls]; clicks: 300 ms (level 400, score 0.99)\n"));
}

TEST(CallExplainerSound, ASidecarNamesTheSoundElseItIsAHorseCall) {
    test::TempDir folder{"explain-sound"};
    struct Case {
        const char* sidecar;  // none: no sidecar at all
        RoviroSound expected;
    };
    const std::vector<Case> cases = {
        {R"({"sound":"cluck"})", RoviroSound::cluck},
        {R"({"sound":"horse_call-rejected"})", RoviroSound::horseCall},
        {R"({"sound":"cluck-rejected"})", RoviroSound::cluck},
        {R"({"sound":"not a sound!"})", RoviroSound::horseCall},
        {R"({"sound":7})", RoviroSound::horseCall},
        {"not json", RoviroSound::horseCall},
        {nullptr, RoviroSound::horseCall},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path clip = folder / ("clip " + std::to_string(index++) + ".flac");
        if (c.sidecar != nullptr) {
            fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
            test::writeFile(CaptureLayout::metadataURL(clip), c.sidecar);
        }
        EXPECT_EQ(CallExplainer::soundOf(clip), c.expected) << (c.sidecar ? c.sidecar : "no sidecar");
    }
}

class CallExplainerMode : public ::testing::Test {
protected:
    test::ModeRun run(const std::vector<std::string>& arguments) {
        return test::runMode([](auto&&... a) { return CallExplainer::run(a...); }, arguments, defaults);
    }
    UserDefaults defaults;
};

TEST_F(CallExplainerMode, ArgumentsTaggedClipsAndTheSummary) {
    const std::string gate = "--gate-offset-db wants DEVICE=DB (level dB; gates \u00D7 10^(DB/20))\n";
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--explain-calls", "-g", "=6"}, {"--explain-calls", "-g", "Mic="},
          {"--explain-calls", "-g", "Mic=inf"}, {"--explain-calls", "-g", "Mic=41"}, {"--explain-calls", "x.flac", "-g"}}) {
        const auto result = run(wrong);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(wrong);
        EXPECT_EQ(result.out, gate);
    }
    EXPECT_EQ(run({"--explain-pops"}).status, std::nullopt);

    // No tagged clips yet.
    const auto none = run({"--explain-calls"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No clips tagged Missed Double or Blue yet: press 2\u00D7 on a lone call that was really a double.\n");

    // Two tagged clips in the library, one unreadable; a tagged sibling and an untagged clip are
    // not in the default set.
    const fs::path day = TestRun::home() / "Documents" / "Roviro Clips" / "2026-03-01";
    fs::create_directories(day / "Siblings");
    test::requireUserXattrs(day);
    const fs::path readable = day / "a horse call.flac";
    test::writeClip(readable, test::burstClip(1.0, 0.30, 0.34));
    fs::create_directories(CaptureLayout::metadataURL(readable).parent_path());
    test::writeFile(CaptureLayout::metadataURL(readable), R"({"sound":"cluck"})");
    const fs::path broken = day / "b horse call.flac";
    test::writeFile(broken, "not audio");
    const fs::path sibling = day / "Siblings" / "a horse call \u00B7 Mic.flac";
    test::writeClip(sibling, test::burstClip(1.0, 0.30, 0.34));
    test::writeClip(day / "c horse call.flac", test::burstClip(1.0, 0.30, 0.34));
    ASSERT_TRUE(FinderTags::write({{"Missed Double", 0}}, readable).has_value());
    ASSERT_TRUE(FinderTags::write({{"Blue", 4}}, broken).has_value());
    ASSERT_TRUE(FinderTags::write({{"Blue", 4}}, sibling).has_value());
    EXPECT_EQ(CallExplainer::missedDoubles(), (std::vector<fs::path>{readable, broken}));

    const auto explained = run({"--explain-calls", "-r", "--no-room-relative-dip"});
    ASSERT_EQ(explained.status, 0) << explained.out;
    const auto lines = test::lines(explained.out);
    ASSERT_EQ(lines.size(), 5u) << explained.out;
    EXPECT_TRUE(lines[0].starts_with("#1 clip-")) << lines[0];
    // The burst is the one click: silence around it never stands out.
    EXPECT_TRUE(lines[1].starts_with("    replay counts ")) << lines[1];
    EXPECT_EQ(lines[1].find("level 0,"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("    \u2192 ")) << lines[2];
    EXPECT_EQ(lines[3], "");
    // One verdict counted once; both clips counted; the last room-relative switch wins (off).
    const std::string tail = "  (2 clips, " + ModelChoice::title(RoviroModelChoice::standard) + ")";
    ASSERT_TRUE(lines[4].ends_with(tail)) << lines[4];
    const std::string counts = lines[4].substr(0, lines[4].size() - tail.size());
    EXPECT_TRUE(counts.ends_with(" 1") && counts.find(" \u00B7 ") == std::string::npos) << counts;
    EXPECT_EQ(explained.out.find("b horse call"), std::string::npos) << "no clip is named";
}

}  // namespace
}  // namespace call_explainer_tests
}  // namespace burlix
