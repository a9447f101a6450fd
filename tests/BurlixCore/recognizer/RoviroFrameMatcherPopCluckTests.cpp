#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/RoviroFrameMatcher.h"
#include "BurlixCore/recognizer/FrameMatcherScript.h"

namespace burlix {
namespace roviro_frame_matcher_pop_cluck_tests {
namespace {

using test::cluckRow;
using test::FrameMatcherScript;
using test::Fired;
using test::popRow;
using test::Row;
using test::Step;
using R = CluckRejectionReasons;
using H = PopHoldReasons;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

const Row pop = popRow(0.95f, 200);
const Row cluck = cluckRow(0.99f, 60);
const Row quiet{};

RoviroRecognizerSettings popThreshold(float threshold) {
    RoviroRecognizerSettings settings;
    settings.popProbabilityThreshold = threshold;
    return settings;
}

RoviroSoundSettings cluckWithoutVetoes() {
    auto settings = RoviroSoundSettings::defaults(RoviroSound::cluck);
    settings.blockedBy = RoviroSoundSet{};
    settings.blockerRules.reset();
    return settings;
}

RoviroSoundSettings calls(const RoviroSound& sound, std::int64_t requiredCalls) {
    auto settings = RoviroSoundSettings::defaults(sound);
    settings.requiredCalls = requiredCalls;
    return settings;
}

// The pop as the "Speaking" guard hands it over: held by speech for half a second (34 frames).
RoviroSoundSettings popHeldBySpeech() {
    auto settings = RoviroSoundSettings::defaults(RoviroSound::pop);
    settings.blockedBy = RoviroSoundSet{RoviroSound::speech};
    RoviroBlockerRule hold;
    hold.durationSeconds = 0.5f;
    settings.blockerRules = std::map<std::string, RoviroBlockerRule>{{"speech", hold}};
    return settings;
}

TEST(RoviroFrameMatcherPopCluck, FrameScripts) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Fired> fired;
        // Pop evidence expected on some frames; absent: no evidence at all on that frame.
        std::map<std::int64_t, std::optional<PopHoldReasons>> popHolds = {};
        RoviroRecognizerSettings settings = {};
        std::int64_t minimumCluckFrames = 1;
        RoviroSoundMap<RoviroSoundSettings> soundSettings = {};
    };
    const Case cases[] = {
        {"a held pop fires once: blocked, then not re-armed",
         {{100, 110, pop}},
         {{"pop", 100}},
         {{100, H{}}, {101, H::cooldown}, {108, H::cooldown}, {109, H::cooldown}, {110, H::cooldown}}},
        {"one frame below threshold re-arms the pop",
         {{100, 110, pop}, {111, 111, popRow(0.5f, 200)}, {112, 112, pop}},
         {{"pop", 100}, {"pop", 112}},
         {{111, H::confidence | H::cooldown}, {112, H{}}}},
        {"an unjudged frame re-arms the pop and explains nothing",
         {{100, 105, pop}, {106, 106, popRow(0.95f, 15)}, {107, 110, pop}},
         {{"pop", 100}, {"pop", 109}},
         {{106, std::nullopt}, {108, H::cooldown}}},
        {"a NaN power is not judged either",
         {{100, 105, pop}, {106, 106, popRow(0.95f, kNaN)}, {107, 110, pop}},
         {{"pop", 100}, {"pop", 109}},
         {{106, std::nullopt}}},
        {"an infinite pop probability is judged but not explained",
         {{100, 100, popRow(kInfinity, 200)}},
         {{"pop", 100}},
         {{100, std::nullopt}}},
        {"a fired pop holds clucks up to 14 frames after it",
         {{100, 100, pop}, {110, 115, cluck}},
         {{"pop", 100}, {"cluck", 115}}},
        {"a cluck holds pops up to 20 frames after it",
         {{200, 200, cluck}, {201, 221, pop}},
         {{"cluck", 200}, {"pop", 221}},
         {{201, H::cluckVeto}, {220, H::cluckVeto}, {221, H{}}}},
        {"on one frame the built-in pop veto holds the cluck and the pop fires",
         {{300, 300, test::loudRow(200).withPop(0.95f).withCluck(0.99f)}},
         {{"pop", 300}},
         {{300, H{}}}},
        {"without the veto the cluck fires first and holds pops for 20 frames",
         {{300, 300, test::loudRow(200).withPop(0.95f).withCluck(0.99f)}, {301, 321, pop}},
         {{"cluck", 300}, {"pop", 321}},
         {{300, H::cluck | H::cluckVeto}, {320, H::cluckVeto}},
         {},
         1,
         test::settingsOf({{RoviroSound::cluck, cluckWithoutVetoes()}})},
        {"with a minimum of two frames the second confident cluck fires",
         {{400, 401, cluck}},
         {{"cluck", 401}},
         {},
         {},
         2},
        {"an unjudged frame restarts the cluck run",
         {{200, 200, cluck}, {201, 201, cluckRow(0.99f, 15)}, {202, 203, cluck}},
         {{"cluck", 203}},
         {},
         {},
         2},
        {"a cluck frame without a cluck probability restarts the run",
         {{200, 200, cluck}, {201, 201, test::loudRow(60)}, {202, 203, cluck}},
         {{"cluck", 203}},
         {},
         {},
         2},
        {"a cluck fires again after its 20-frame cooldown",
         {{200, 221, cluck}},
         {{"cluck", 200}, {"cluck", 221}}},
        {"a pop threshold of 1.5 is never met",
         {{100, 102, popRow(1.0f, 200)}},
         {},
         {{100, H::confidence}, {102, H::confidence}},
         popThreshold(1.5f)},
        {"a negative pop power threshold is never met",
         {{100, 102, popRow(1.0f, 200)}},
         {},
         {{100, H::power}},
         [] {
             RoviroRecognizerSettings s;
             s.popPowerThreshold = -1;
             return s;
         }()},
        {"a pop sequence latches until 8 frames without a candidate",
         {{100, 100, pop}, {105, 105, pop}, {114, 114, pop}},
         {{"pop", 100}, {"pop", 114}},
         {{105, H::sequence}, {114, H{}}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, calls(RoviroSound::pop, 2)}})},
        {"a pop sequence released one frame too early is still latched",
         {{100, 100, pop}, {108, 108, pop}},
         {{"pop", 100}},
         {{108, H::sequence}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, calls(RoviroSound::pop, 2)}})},
        {"a cluck sequence has no cooldown but latches",
         {{200, 201, cluckRow(0.99f, 160)}, {210, 210, cluckRow(0.99f, 160)}},
         {{"cluck", 200}, {"cluck", 210}},
         {},
         {},
         1,
         test::settingsOf({{RoviroSound::cluck, calls(RoviroSound::cluck, 2)}})},
        {"held by speech: a pop whose own frame the model hears as speech is held",
         {{100, 100, pop.with(RoviroSound::speech, 0.97f)}, {101, 101, quiet}},
         {},
         {{100, H::speech}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, popHeldBySpeech()}})},
        {"held by speech: speech holds pops for the 34 frames after it",
         {{100, 100, test::soundRow(RoviroSound::speech, 0.97f, 200)}, {134, 135, pop}},
         {{"pop", 135}},
         {{134, H::speech}, {135, H{}}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, popHeldBySpeech()}})},
        {"held by speech: a speech label under the speech sound's cutoff holds nothing",
         {{100, 100, pop.with(RoviroSound::speech, 0.9f)}},
         {{"pop", 100}},
         {{100, H{}}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, popHeldBySpeech()}})},
        {"held by speech: speech from our own loudspeaker holds nothing",
         {{100, 100, pop.with(RoviroSound::speech, 0.97f).ignoring(RoviroSound::speech)}},
         {{"pop", 100}},
         {{100, H{}}},
         {},
         1,
         test::settingsOf({{RoviroSound::pop, popHeldBySpeech()}})},
        {"without the hold, speech on the pop's frame holds nothing",
         {{100, 100, pop.with(RoviroSound::speech, 0.97f)}},
         {{"pop", 100}},
         {{100, H{}}}},
        {"a pop heard from the loudspeaker fires but does not hold the next cluck",
         {{100, 100, pop.ignoring(RoviroSound::pop)}, {105, 105, cluck}},
         {{"pop", 100}, {"cluck", 105}}},
        {"a cluck heard from the loudspeaker fires but does not hold pops",
         {{200, 200, cluck.ignoring(RoviroSound::cluck)}, {201, 201, pop}},
         {{"cluck", 200}, {"pop", 201}}},
        {"the cluck's stored settings replace the recogniser's thresholds",
         {{200, 200, cluckRow(0.99f, 100)}, {210, 210, cluckRow(0.99f, 150)}},
         {{"cluck", 210}},
         {},
         {},
         1,
         test::settingsOf({{RoviroSound::cluck, RoviroSoundSettings::defaults(RoviroSound::cluck)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script(c.settings, c.minimumCluckFrames);
        script.matcher.setSoundSettings(c.soundSettings);
        script.play(c.steps);
        EXPECT_EQ(script.fired(), c.fired);
        for (const auto& [frame, holds] : c.popHolds) {
            SCOPED_TRACE(frame);
            const auto& evidence = script.at(frame).popEvidence;
            ASSERT_EQ(evidence.has_value(), holds.has_value());
            if (evidence) {
                EXPECT_EQ(evidence->reasons, *holds);
            }
        }
    }
}

TEST(RoviroFrameMatcherPopCluck, PopEvidenceDescribesTheFrame) {
    FrameMatcherScript script;
    script.feed(100, popRow(0.5f, 90));
    EXPECT_EQ(script.at(100).popEvidence, (PopEvidence{100, 0.5f, 90, H::confidence | H::power}));
    script.feed(101, pop);
    EXPECT_EQ(script.at(101).popEvidence, (PopEvidence{101, 0.95f, 200, {}}));
    EXPECT_EQ(script.at(101).detections, (std::vector{RoviroDetection{"pop", 0.95f, 200, 101, {}}}));
    // A frame without a pop probability has no evidence.
    script.feed(102, cluck);
    EXPECT_FALSE(script.at(102).popEvidence);
}

// A single cluck frame whose candidate the plot sampler reports 7 frames later.
TEST(RoviroFrameMatcherPopCluck, RejectedCluckCandidatesCarryTheirReasons) {
    struct Case {
        const char* name;
        std::vector<Step> before;  // what happens before the cluck frame
        Row cluckFrame;
        std::optional<CluckRejectionReasons> reasons;  // absent: no candidate at all
        std::int64_t minimumCluckFrames = 1;
    };
    const Case cases[] = {
        {"low confidence", {}, cluckRow(0.6f, 60), R::confidence},
        {"low power", {}, cluckRow(0.99f, 20), R::power},
        {"low confidence and power", {}, cluckRow(0.6f, 20), R::confidence | R::power},
        {"a brief match", {}, cluck, R::stability, 2},
        {"in its cooldown", {{100, 100, cluck}}, cluck, R::cooldown},
        {"held by a recent pop", {{100, 100, pop}}, cluck, R::pop},
        {"vetoed by background", {{108, 108, test::loudRow(25).withBackground(0.96f)}}, cluck, R::background},
        {"below the plot's probability", {}, cluckRow(0.4f, 60), std::nullopt},
        {"NaN probability", {}, cluckRow(kNaN, 60), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script({}, c.minimumCluckFrames);
        script.matcher.setCluckVisualizationEnabled(true);
        script.play(c.before);
        script.play({{110, 110, c.cluckFrame}});
        script.run(111, 120, quiet);
        const auto rejected = script.rejectedClucks();
        if (!c.reasons) {
            EXPECT_TRUE(rejected.empty());
            continue;
        }
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].first, 117);
        EXPECT_EQ(rejected[0].second, (CluckCandidate{c.cluckFrame.cluck.value(), c.cluckFrame.power, 110, *c.reasons, false}));
    }

    // Without the plot nothing is sampled.
    FrameMatcherScript hidden;
    hidden.feed(110, cluckRow(0.6f, 60));
    hidden.run(111, 120, quiet);
    EXPECT_TRUE(hidden.rejectedClucks().empty());
}

TEST(RoviroFrameMatcherPopCluck, CluckNearMisses) {
    auto filed = RoviroSoundSettings::defaults(RoviroSound::cluck);
    filed.enabled = true;
    filed.blockedCaptures = BlockedCaptureCategorySet{BlockedCaptureCategory::otherSound, BlockedCaptureCategory::speech};
    auto blockedBySpeech = filed;
    blockedBySpeech.blockedBy = RoviroSoundSet{RoviroSound::speech};
    blockedBySpeech.blockerRules.reset();
    auto off = filed;
    off.enabled = false;
    const Row loudCluck = cluckRow(0.99f, 200);

    struct Case {
        const char* name;
        RoviroSoundSettings cluckSettings;
        std::vector<Step> steps;
        std::vector<RoviroBlockedNearMiss> expected;
        std::vector<Fired> fired;
    };
    const Case cases[] = {
        {"held by a pop: the pop's evidence is the blocker",
         filed,
         {{100, 100, pop}, {105, 105, loudCluck}},
         {{RoviroSound::cluck, 0.99f, 200, 105, RoviroSound::pop, 0.95f, 5}},
         {{"pop", 100}}},
        {"held by a pop: the later of the veto's evidence and the last accepted pop",
         filed,
         {{100, 100, pop}, {110, 110, popRow(0.97f, 200).ignoring(RoviroSound::pop)}, {112, 112, loudCluck}},
         {{RoviroSound::cluck, 0.99f, 200, 112, RoviroSound::pop, 0.97f, 2}},
         {{"pop", 100}, {"pop", 110}}},
        {"its own shortcomings file nothing",
         filed,
         {{100, 100, pop}, {105, 105, cluckRow(0.5f, 200)}},
         {},
         {{"pop", 100}}},
        {"a sound that is off files nothing", off, {{100, 100, pop}, {105, 105, loudCluck}}, {}, {{"pop", 100}}},
        {"blocked by speech on its own frame",
         blockedBySpeech,
         {{200, 200, loudCluck.with(RoviroSound::speech, 0.96f)}},
         {{RoviroSound::cluck, 0.99f, 200, 200, RoviroSound::speech, 0.96f, 0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(test::settingsOf({{RoviroSound::cluck, c.cluckSettings}}));
        script.play(c.steps);
        EXPECT_EQ(script.nearMisses(), c.expected);
        EXPECT_EQ(script.fired(), c.fired);
    }

    // A reset forgets the last accepted pop: when the frames count from 0 again, a pop from the old
    // stream (at a higher frame index) must not stand in for the new pop veto's evidence.
    FrameMatcherScript script;
    script.matcher.setSoundSettings(test::settingsOf({{RoviroSound::cluck, filed}}));
    script.feed(100, popRow(0.97f, 200));
    script.matcher.reset();
    script.feed(5, popRow(0.95f, 100));  // meets the veto, too quiet to fire
    script.feed(6, loudCluck);
    EXPECT_EQ(script.at(6).nearMisses,
              (std::vector<RoviroBlockedNearMiss>{{RoviroSound::cluck, 0.99f, 200, 6, RoviroSound::pop, 0.95f, 1}}));
}

TEST(RoviroFrameMatcherPopCluck, ACluckBlockedByAnotherSoundStillHoldsPops) {
    auto settings = RoviroSoundSettings::defaults(RoviroSound::cluck);
    settings.blockedBy = RoviroSoundSet{RoviroSound::speech};
    settings.blockerRules.reset();
    FrameMatcherScript script;
    script.matcher.setSoundSettings(test::settingsOf({{RoviroSound::cluck, settings}}));
    script.feed(200, cluckRow(0.99f, 200).with(RoviroSound::speech, 0.96f));
    script.feed(201, pop);
    EXPECT_TRUE(script.fired().empty());
    EXPECT_EQ(script.at(201).popEvidence->reasons, H::cluckVeto);
}

TEST(RoviroFrameMatcherPopCluck, SettingsChangesRestartTheCluckRun) {
    struct Case {
        const char* name;
        void (*change)(RoviroFrameMatcher&);
        std::vector<Fired> fired;
    };
    const Case cases[] = {
        {"equal settings", [](RoviroFrameMatcher& m) { m.setSettings(m.settings()); }, {{"cluck", 201}}},
        {"different settings", [](RoviroFrameMatcher& m) { m.setSettings(popThreshold(0.9f)); }, {{"cluck", 202}}},
        {"equal sound settings", [](RoviroFrameMatcher& m) { m.setSoundSettings({}); }, {{"cluck", 201}}},
        {"another sound's settings",
         [](RoviroFrameMatcher& m) { m.setSoundSettings(test::settingsOf({{RoviroSound::hiss, {}}})); },
         {{"cluck", 201}}},
        {"new cluck settings",
         [](RoviroFrameMatcher& m) {
             auto cluckSettings = RoviroSoundSettings::defaults(RoviroSound::cluck);
             cluckSettings.power = 50;
             m.setSoundSettings(test::settingsOf({{RoviroSound::cluck, cluckSettings}}));
         },
         {{"cluck", 202}}},
        {"an interruption", [](RoviroFrameMatcher& m) { m.interruptAudio(); }, {{"cluck", 202}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script({}, 2);
        script.feed(200, cluck);
        c.change(script.matcher);
        script.run(201, 202, cluck);
        EXPECT_EQ(script.fired(), c.fired);
    }
}

TEST(RoviroFrameMatcherPopCluck, ResetForgetsTimingAndInterruptionKeepsIt) {
    struct Case {
        const char* name;
        bool reset;
        Row next;
        std::vector<Fired> fired;
    };
    const Case cases[] = {
        // After a reset the pop is re-armed and out of its cooldown, and clucks are free.
        {"reset, then a pop", true, pop, {{"pop", 100}, {"pop", 101}}},
        {"reset, then a cluck", true, cluck, {{"pop", 100}, {"cluck", 101}}},
        // An interruption keeps the pop's cooldown, its missing re-arm and its hold on clucks.
        {"interruption, then a pop", false, pop, {{"pop", 100}}},
        {"interruption, then a cluck", false, cluck, {{"pop", 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.feed(100, pop);
        if (c.reset) {
            script.matcher.reset();
        } else {
            script.matcher.interruptAudio();
        }
        script.feed(101, c.next);
        EXPECT_EQ(script.fired(), c.fired);
    }
}

// A sequence latch waits for its release count of non-candidate frames; an interruption starts that
// count again and a reset drops the latch.
TEST(RoviroFrameMatcherPopCluck, SequenceLatchesAcrossResetAndInterruption) {
    struct Case {
        const char* name;
        void (*change)(RoviroFrameMatcher&);  // after the pop at 100 and quiet frames 101 to 105
        std::int64_t nextPop;
        std::vector<Fired> fired;
        std::optional<PopHoldReasons> holds = {};  // the next pop's hold reasons when it does not fire
    };
    const Case cases[] = {
        {"untouched, 7 quiet frames keep the latch", [](RoviroFrameMatcher&) {}, 108, {{"pop", 100}}, H::sequence},
        {"untouched, 8 quiet frames release it", [](RoviroFrameMatcher&) {}, 109, {{"pop", 100}, {"pop", 109}}},
        {"an interruption counts the quiet frames again",
         [](RoviroFrameMatcher& m) { m.interruptAudio(); },
         109,
         {{"pop", 100}},
         H::sequence},
        {"an interruption keeps the latch",
         [](RoviroFrameMatcher& m) { m.interruptAudio(); },
         106,
         {{"pop", 100}},
         H::sequence},
        {"a reset drops it", [](RoviroFrameMatcher& m) { m.reset(); }, 106, {{"pop", 100}, {"pop", 106}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(test::settingsOf({{RoviroSound::pop, calls(RoviroSound::pop, 2)}}));
        script.feed(100, pop);
        script.run(101, 105, quiet);
        c.change(script.matcher);
        script.run(106, c.nextPop - 1, quiet);
        script.feed(c.nextPop, pop);
        EXPECT_EQ(script.fired(), c.fired);
        if (c.holds) {
            EXPECT_EQ(script.at(c.nextPop).popEvidence->reasons, *c.holds);
        }
    }

    // The cluck's latch likewise: kept by an interruption, dropped by a reset.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "cluck, reset" : "cluck, interruption");
        FrameMatcherScript script;
        script.matcher.setSoundSettings(test::settingsOf({{RoviroSound::cluck, calls(RoviroSound::cluck, 2)}}));
        script.feed(200, cluckRow(0.99f, 160));
        if (reset) {
            script.matcher.reset();
        } else {
            script.matcher.interruptAudio();
        }
        script.feed(201, cluckRow(0.99f, 160));
        EXPECT_EQ(script.fired(), reset ? (std::vector<Fired>{{"cluck", 200}, {"cluck", 201}})
                                        : (std::vector<Fired>{{"cluck", 200}}));
    }
}

// With the pop visualised, a pop that does not fire is offered to the plot in the cluck's reason
// bits, and the sampler reports it a window (7 frames) later.
TEST(RoviroFrameMatcherPopCluck, PopPlotPointsOfTheVisualisedPop) {
    const Row bothSounds = test::loudRow(200).withPop(0.95f).withCluck(0.99f);
    struct Case {
        const char* name;
        std::vector<Step> before;  // what happens before the pop frame 200
        Row popFrame;
        std::optional<CluckRejectionReasons> reasons;  // absent: nothing is plotted
        RoviroSoundMap<RoviroSoundSettings> soundSettings = {};
    };
    const Case cases[] = {
        {"low confidence", {}, popRow(0.6f, 200), R::confidence},
        {"low power", {}, popRow(0.95f, 100), R::power},
        {"held after a cluck", {{190, 190, cluck}}, pop, R::cooldown},
        {"on the frame a cluck fires",
         {},
         bothSounds,
         R::cooldown | R::otherSound,
         test::settingsOf({{RoviroSound::cluck, cluckWithoutVetoes()}})},
        {"a fired pop is accepted, not plotted", {}, pop, std::nullopt},
        {"below the plot's probability", {}, popRow(0.4f, 200), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(c.soundSettings);
        script.matcher.setSoundVisualization(RoviroSound::pop);
        script.play(c.before);
        script.play({{200, 200, c.popFrame}});
        script.run(201, 210, quiet);
        std::vector<std::pair<std::int64_t, RoviroSoundCandidate>> reported;
        for (const auto& [frame, output] : script.outputs) {
            if (output.soundCandidate) reported.emplace_back(frame, *output.soundCandidate);
        }
        if (!c.reasons) {
            EXPECT_TRUE(reported.empty());
            continue;
        }
        const CluckCandidate expected{c.popFrame.pop.value(), c.popFrame.power, 200, *c.reasons, false};
        EXPECT_EQ(reported, (std::vector<std::pair<std::int64_t, RoviroSoundCandidate>>{
                                {207, RoviroSoundCandidate{RoviroSound::pop, expected}}}));
    }
}

TEST(RoviroFrameMatcher, SecondsBecomeFrames) {
    struct Case {
        double cooldownSeconds;
        std::int64_t cooldown;
        float durationSeconds;
        std::int64_t duration;
    };
    const Case cases[] = {
        {static_cast<double>(0.6f), 41, 0.6f, 41},  // a float just above 0.6 s
        {0.6, 40, 0.6f, 41},
        {0.3, 20, 0.3f, 20},
        {0.2, 14, 0.2f, 14},
        {static_cast<double>(0.195f), 13, 0.12f, 8},
        {static_cast<double>(0.09f), 6, 0.045f, 3},
        {0.015, 1, 0.03f, 2},
        {0.0151, 2, 0.06f, 4},
        {0, 0, 0, 1},
        {-1, 0, -1, kNever},
        {-0.0, 0, -0.0f, 1},
        {kNaN, 0, kNaN, kNever},
        {kInfinity, 0, kInfinity, kNever},
        {-kInfinity, 0, -kInfinity, kNever},
        {1e12, 5'760'000, 1e12f, 4000},
        {86400, 5'760'000, 60, 4000},
        {1e-9, 0, 1e-9f, 1},  // a tiny positive time rounds to no frame, a duration to one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cooldownSeconds);
        EXPECT_EQ(RoviroFrameMatcher::cooldownFrames(c.cooldownSeconds), c.cooldown);
        EXPECT_EQ(RoviroFrameMatcher::durationFrames(c.durationSeconds), c.duration);
    }
}

TEST(RoviroFrameMatcher, ThresholdTests) {
    struct Case {
        float value, threshold;
        bool probability, power;
    };
    const Case cases[] = {
        {0.5f, 0.5f, true, true},
        {0.49f, 0.5f, false, false},
        {1, 1, true, true},
        {2, 1.5f, false, true},  // a probability threshold above 1 is never met
        {0, 0, true, true},
        {0, -0.0f, true, true},
        {5, -1, false, false},
        {5, kNaN, false, false},
        {kNaN, 0, false, false},
        {kInfinity, kInfinity, false, false},
        {1e30f, 1e-30f, true, true},
        {1, 1e-30f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " against " << c.threshold);
        EXPECT_EQ(RoviroFrameMatcher::meetsProbability(c.value, c.threshold), c.probability);
        EXPECT_EQ(RoviroFrameMatcher::meetsPower(c.value, c.threshold), c.power);
    }
    EXPECT_FALSE(RoviroFrameMatcher::shouldClassify(15));
    EXPECT_TRUE(RoviroFrameMatcher::shouldClassify(15.001f));
    EXPECT_FALSE(RoviroFrameMatcher::shouldClassify(kInfinity));
    EXPECT_FALSE(RoviroFrameMatcher::shouldClassify(kNaN));
}

}  // namespace
}  // namespace roviro_frame_matcher_pop_cluck_tests
}  // namespace burlix
