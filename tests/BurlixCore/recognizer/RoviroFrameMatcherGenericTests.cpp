#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "BurlixCore/recognizer/RoviroFrameMatcher.h"
#include "BurlixCore/recognizer/FrameMatcherScript.h"

namespace burlix {
namespace roviro_frame_matcher_generic_tests {
namespace {

using test::enabledDefaults;
using test::FrameMatcherScript;
using test::Fired;
using test::loudRow;
using test::Row;
using test::settingsOf;
using test::soundRow;
using test::Step;
using R = CluckRejectionReasons;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const RoviroSound& bell = RoviroSound::bell;    // one-shot, built-in timing
const RoviroSound& hiss = RoviroSound::hiss;    // continuous
const RoviroSound& horse = RoviroSound::horseCall;
const Row quiet{};

// The bell on, and blocked by nothing: by default every built-in listed before it blocks it on the
// frames it is ready, which the scripts here do not exercise.
RoviroSoundSettings unblocked(const RoviroSound& sound) {
    auto settings = test::enabledDefaults(sound);
    settings.blockedBy = RoviroSoundSet{};
    return settings;
}

struct Reason {
    RoviroSound sound;
    std::int64_t frame;
    CluckRejectionReasons reasons;
};

RoviroSoundSettings changed(RoviroSoundSettings settings, const std::function<void(RoviroSoundSettings&)>& change) {
    change(settings);
    return settings;
}

RoviroSoundActivity active(const RoviroSound& sound, std::int64_t frame) { return {sound, frame, true}; }
RoviroSoundActivity ended(const RoviroSound& sound, std::int64_t frame) { return {sound, frame, false}; }

std::vector<RoviroSoundActivity> activitiesOf(const FrameMatcherScript& script) {
    std::vector<RoviroSoundActivity> all;
    for (const auto& [frame, output] : script.outputs) {
        all.insert(all.end(), output.activities.begin(), output.activities.end());
    }
    return all;
}

TEST(RoviroFrameMatcherGeneric, FrameScripts) {
    const Row bellHit = soundRow(bell, 0.99f, 100);
    const Row hissHit = soundRow(hiss, 0.99f, 100);
    const Row hissHeld = soundRow(hiss, 0.9f, 30);  // meets only the continuation thresholds
    const auto horseAt = [](float power) { return soundRow(horse, 0.99f, power); };
    const auto twoCallHorse = settingsOf({{horse, changed(enabledDefaults(horse), [](auto& s) { s.requiredCalls = 2; })}});

    struct Case {
        const char* name;
        RoviroSoundMap<RoviroSoundSettings> settings;
        std::vector<Step> steps;
        std::vector<Fired> fired;
        std::vector<Reason> reasons = {};
        std::vector<RoviroSoundActivity> activities = {};
        bool roomRelativeDip = false;
    };
    const Case cases[] = {
        {"heard without a break it fires once, on the third hit",
         settingsOf({{bell, enabledDefaults(bell)}}),
         {{10, 30, bellHit}},
         {{"bell", 12}},
         {{bell, 10, R::stability}, {bell, 11, R::stability}, {bell, 12, {}}, {bell, 13, R::cooldown},
          {bell, 30, R::cooldown}}},
        {"heard again after its release it waits out its 41-frame cooldown",
         settingsOf({{bell, enabledDefaults(bell)}}),
         {{10, 12, bellHit}, {21, 60, bellHit}},
         {{"bell", 12}, {"bell", 54}},
         {{bell, 13, R::confidence | R::power | R::cooldown},
          {bell, 20, R::confidence | R::power | R::cooldown},
          {bell, 21, R::stability | R::cooldown},
          {bell, 22, R::stability | R::cooldown},
          {bell, 23, R::cooldown},
          {bell, 53, R::cooldown},
          {bell, 54, {}}}},
        {"a held sound goes on at its continuation thresholds and reports its activity",
         settingsOf({{hiss, enabledDefaults(hiss)}}),
         {{10, 12, hissHit}, {13, 30, hissHeld}, {39, 41, hissHit}},
         {{"hiss", 12}, {"hiss", 41}},
         {{hiss, 10, R::stability}, {hiss, 13, {}}, {hiss, 31, R::confidence | R::power}, {hiss, 39, R::stability}},
         {active(hiss, 12), active(hiss, 15), active(hiss, 18), active(hiss, 21), active(hiss, 24), active(hiss, 27),
          active(hiss, 30), active(hiss, 33), active(hiss, 36), ended(hiss, 38), active(hiss, 41)}},
        {"continuation thresholds do not start a sound",
         settingsOf({{hiss, enabledDefaults(hiss)}}),
         {{10, 20, hissHeld}},
         {},
         {{hiss, 10, R::confidence | R::power}}},
        {"unjudged frames are quiet: power exactly 15, NaN and infinite powers",
         settingsOf({{hiss, enabledDefaults(hiss)}}),
         {{10, 12, hissHit}, {13, 14, soundRow(hiss, 0.99f, 15)}, {15, 16, soundRow(hiss, 0.99f, kNaN)},
          {17, 20, soundRow(hiss, 0.99f, kInfinity)}},
         {{"hiss", 12}},
         {{hiss, 13, R::power}, {hiss, 15, R::power}, {hiss, 17, R::power}},
         {active(hiss, 12), active(hiss, 15), active(hiss, 18), ended(hiss, 20)}},
        {"a two-call horse call fires again after a dip below 35 % of the call's peak",
         twoCallHorse,
         {{10, 11, horseAt(200)}, {12, 12, horseAt(300)}, {13, 14, horseAt(100)}, {15, 15, horseAt(140)},
          {16, 17, horseAt(160)}},
         {{"horse_call", 11}, {"horse_call", 17}},
         // 13 is too soon after the firing for a dip; the next call must reach half the peak.
         {{horse, 13, R::cooldown}, {horse, 14, R::power}, {horse, 15, R::power}, {horse, 16, R::stability}}},
        {"the call's peak follows it: without the louder frame there is no dip",
         twoCallHorse,
         {{10, 11, horseAt(200)}, {12, 17, horseAt(100)}},
         {{"horse_call", 11}}},
        {"a room-relative dip is measured above the room and needs a rise above its floor",
         twoCallHorse,
         {{0, 11, loudRow(100)}, {12, 15, horseAt(300)}, {16, 16, horseAt(160)}, {17, 17, horseAt(162)},
          {18, 19, horseAt(165)}},
         {{"horse_call", 13}, {"horse_call", 19}},
         {{horse, 16, R::power}, {horse, 17, R::power}, {horse, 18, R::stability}},
         {},
         true},
        {"the same powers make no dip without the room",
         twoCallHorse,
         {{0, 11, loudRow(100)}, {12, 15, horseAt(300)}, {16, 16, horseAt(160)}, {17, 17, horseAt(162)},
          {18, 19, horseAt(165)}},
         {{"horse_call", 13}}},
        {"the room is frozen while the call is latched",
         twoCallHorse,
         {{0, 11, loudRow(100)}, {12, 29, horseAt(300)}, {30, 32, horseAt(250)}, {33, 35, horseAt(260)}},
         {{"horse_call", 13}},
         {},
         {},
         true},
        {"the room follows the power until the call fires",
         twoCallHorse,
         {{0, 11, loudRow(20)}, {12, 23, loudRow(100)}, {24, 27, horseAt(300)}, {28, 28, horseAt(160)},
          {29, 30, horseAt(165)}},
         {{"horse_call", 25}, {"horse_call", 30}},
         {{horse, 29, R::stability}},
         {},
         true},
        {"after a room-relative dip the floor follows the power down",
         twoCallHorse,
         {{0, 11, loudRow(100)}, {12, 15, horseAt(300)}, {16, 16, horseAt(160)}, {17, 17, horseAt(150)},
          {18, 19, horseAt(155)}},
         {{"horse_call", 13}, {"horse_call", 19}},
         {{horse, 17, R::power}, {horse, 18, R::stability}},
         {},
         true},
        {"sixteen loud quiet misses after a room-relative dip clear its floor",
         twoCallHorse,
         {{0, 11, loudRow(100)}, {12, 15, horseAt(300)}, {16, 16, horseAt(160)}, {17, 32, loudRow(200)},
          {33, 34, horseAt(150)}},
         {{"horse_call", 13}, {"horse_call", 34}},
         {{horse, 33, R::stability}},
         {},
         true},
        {"sixteen quiet frames after a dip clear its re-arm power",
         twoCallHorse,
         {{10, 11, horseAt(200)}, {12, 12, horseAt(300)}, {13, 14, horseAt(100)}, {31, 32, horseAt(100)}},
         {{"horse_call", 11}, {"horse_call", 32}}},
        {"fifteen do not",
         twoCallHorse,
         {{10, 11, horseAt(200)}, {12, 12, horseAt(300)}, {13, 14, horseAt(100)}, {30, 31, horseAt(100)}},
         {{"horse_call", 11}},
         {{horse, 31, R::power}}},
        {"a frame that misses only the re-arm restarts the quiet count",
         twoCallHorse,
         {{10, 11, horseAt(200)}, {12, 12, horseAt(300)}, {13, 14, horseAt(100)}, {30, 30, horseAt(100)},
          {32, 33, horseAt(100)}},
         {{"horse_call", 11}}},
        {"without a repeat cooldown the releasing frame is not cooling down",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.repeatCooldownSeconds = 0; })}}),
         {{10, 12, soundRow(bell, 0.99f, 100)}, {13, 21, quiet}},
         {{"bell", 12}},
         {{bell, 19, R::confidence | R::power | R::cooldown}, {bell, 20, R::confidence | R::power},
          {bell, 21, R::confidence | R::power}}},
        {"a probability threshold of 1.5 is never met",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.confidence = 1.5f; })}}),
         {{10, 20, soundRow(bell, 1.0f, 100)}},
         {},
         {{bell, 10, R::confidence}}},
        {"a power threshold of -1 is never met",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.power = -1; })}}),
         {{10, 20, bellHit}},
         {},
         {{bell, 10, R::power}}},
        {"a sound the model does not report is judged with probability 0",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.confidence = 0; })}}),
         {{10, 12, loudRow(100)}},
         {{"bell", 12}}},
        {"a sound that is off is not judged",
         settingsOf({{bell, RoviroSoundSettings::defaults(bell)}}),
         {{10, 20, bellHit}},
         {}},
        {"a start duration of 0.1 s needs 7 hits",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.minimumDurationSeconds = 0.1f; })}}),
         {{10, 20, bellHit}},
         {{"bell", 16}},
         {{bell, 15, R::stability}}},
        {"a negative start duration never completes",
         settingsOf({{bell, changed(enabledDefaults(bell), [](auto& s) { s.minimumDurationSeconds = -1; })}}),
         {{10, 100, bellHit}},
         {},
         {{bell, 100, R::stability}}},
        {"a negative release never releases by quiet",
         settingsOf({{hiss, changed(enabledDefaults(hiss), [](auto& s) { s.releaseSeconds = -1; })}}),
         {{10, 12, hissHit}, {13, 60, quiet}},
         {{"hiss", 12}},
         {{hiss, 60, R::confidence | R::power}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(c.settings);
        script.matcher.setRoomRelativeDip(c.roomRelativeDip);
        script.play(c.steps);
        EXPECT_EQ(script.fired(), c.fired);
        for (const Reason& expected : c.reasons) {
            SCOPED_TRACE(expected.frame);
            EXPECT_EQ(script.reasons(expected.sound, expected.frame).rawValue(), expected.reasons.rawValue());
        }
        if (!c.activities.empty()) {
            EXPECT_EQ(activitiesOf(script), c.activities);
        }
    }
}

TEST(RoviroFrameMatcherGeneric, DetectionsCarryTheFrameAndBlockerAges) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, enabledDefaults(bell)}}));
    script.play({{5, 5, loudRow(30).with(RoviroSound::speech, 0.96f)}, {10, 12, soundRow(bell, 0.99f, 100)}});
    const auto& detections = script.at(12).detections;
    ASSERT_EQ(detections.size(), 1u);
    RoviroDetection expected{"bell", 0.99f, 100, 12, {}};
    expected.blockerAgeFrames[RoviroSound::speech] = 7;
    EXPECT_EQ(detections[0], expected);
}

TEST(RoviroFrameMatcherGeneric, SpeechAndBackgroundEvidenceIsRecordedWhileOff) {
    auto strictSpeech = RoviroSoundSettings::defaults(RoviroSound::speech);
    strictSpeech.confidence = 0.99f;
    struct Case {
        const char* name;
        Row row;
        RoviroSoundMap<RoviroSoundSettings> settings;
        RoviroSoundMap<std::int64_t> ages;  // at frame 20, for the bell
    };
    const Case cases[] = {
        {"speech at its default thresholds", loudRow(20).with(RoviroSound::speech, 0.96f), {}, {{RoviroSound::speech, 15}}},
        {"background at its default thresholds", loudRow(20).withBackground(0.96f), {}, {{RoviroSound::background, 15}}},
        {"background below its power", loudRow(19).withBackground(0.96f), {}, {}},
        {"speech from the loudspeaker", loudRow(20).with(RoviroSound::speech, 0.96f).ignoring(RoviroSound::speech), {}, {}},
        {"speech below its own stored threshold, though off",
         loudRow(20).with(RoviroSound::speech, 0.96f),
         settingsOf({{RoviroSound::speech, strictSpeech}}),
         {}},
        {"an unjudged frame", loudRow(15).with(RoviroSound::speech, 0.96f), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(c.settings);
        script.feed(5, c.row);
        EXPECT_EQ(script.matcher.blockerAges(bell, 20), c.ages);
    }
}

TEST(RoviroFrameMatcherGeneric, SettingsWrites) {
    const Row hits = soundRow(bell, 0.99f, 100).with(RoviroSound::gulp, 0.99f);
    const auto both = settingsOf({{bell, unblocked(bell)}, {RoviroSound::gulp, unblocked(RoviroSound::gulp)}});
    struct Case {
        const char* name;
        std::function<void(RoviroFrameMatcher&)> change;  // after two hits
        std::vector<Fired> fired;
    };
    const Case cases[] = {
        {"an equal map changes nothing", [&](RoviroFrameMatcher& m) { m.setSoundSettings(both); },
         {{"gulp", 12}, {"bell", 12}}},
        {"a changed entry restarts only its own sound's run",
         [&](RoviroFrameMatcher& m) {
             auto map = both;
             map.at(bell).power = 49;
             m.setSoundSettings(map);
         },
         {{"gulp", 12}, {"bell", 14}}},
        {"switching a sound off and on again starts it afresh",
         [&](RoviroFrameMatcher& m) {
             auto map = both;
             map.at(bell).enabled = false;
             m.setSoundSettings(map);
             m.setSoundSettings(both);
         },
         {{"gulp", 12}, {"bell", 14}}},
        {"writing the same kinds removes nothing", [](RoviroFrameMatcher& m) { m.setSoundKinds({}); },
         {{"gulp", 12}, {"bell", 12}}},
        {"a kind entry that changes removes the state, also of a built-in sound",
         [](RoviroFrameMatcher& m) { m.setSoundKinds({{bell, false}}); },
         {{"gulp", 12}, {"bell", 14}}},
        {"an interruption restarts every run", [](RoviroFrameMatcher& m) { m.interruptAudio(); },
         {{"gulp", 14}, {"bell", 14}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(both);
        script.run(10, 11, hits);
        c.change(script.matcher);
        script.run(12, 14, hits);
        EXPECT_EQ(script.fired(), c.fired);
    }
}

TEST(RoviroFrameMatcherGeneric, SwitchedBackOnASoundHasNoCooldown) {
    const auto on = settingsOf({{bell, enabledDefaults(bell)}});
    const Row hit = soundRow(bell, 0.99f, 100);
    for (const bool switchOffAndOn : {false, true}) {
        SCOPED_TRACE(switchOffAndOn);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(on);
        script.run(10, 12, hit);
        if (switchOffAndOn) {
            script.matcher.setSoundSettings({});
            script.matcher.setSoundSettings(on);
        }
        script.run(13, 30, quiet);
        script.run(31, 33, hit);
        EXPECT_EQ(script.fired(), switchOffAndOn ? (std::vector<Fired>{{"bell", 12}, {"bell", 33}})
                                                 : (std::vector<Fired>{{"bell", 12}}));
    }
}

TEST(RoviroFrameMatcherGeneric, KindsDecideTheTimingOfOtherSounds) {
    const RoviroSound tone("test_tone_h11");  // a trained label the registry does not know
    auto settings = enabledDefaults(tone);
    settings.startSeconds = 0.1f;  // continuous timing: 7 frames
    const Row hit = soundRow(tone, 0.99f, 100);

    for (const bool continuous : {false, true}) {
        SCOPED_TRACE(continuous);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(settingsOf({{tone, settings}}));
        if (continuous) script.matcher.setSoundKinds({{tone, true}});
        EXPECT_EQ(script.matcher.isContinuous(tone), continuous);
        script.run(10, 20, hit);
        EXPECT_EQ(script.fired(), (std::vector<Fired>{{"test_tone_h11", continuous ? 16 : 12}}));
        EXPECT_EQ(activitiesOf(script).empty(), !continuous);
    }

    // A built-in sound's kind entry does not change its matching.
    FrameMatcherScript script;
    script.matcher.setSoundKinds({{hiss, false}, {bell, true}});
    EXPECT_TRUE(script.matcher.isContinuous(hiss));
    EXPECT_FALSE(script.matcher.isContinuous(bell));
    // Other sounds follow the order of their raw values after the built-ins.
    script.matcher.setSoundSettings(settingsOf({{RoviroSound("zeta_h11"), {}}, {tone, {}}, {hiss, {}}}));
    const auto& matched = script.matcher.matchedSounds();
    ASSERT_EQ(matched.size(), 19u);
    EXPECT_EQ(matched[16], RoviroSound::background);
    EXPECT_EQ(matched[17], tone);
    EXPECT_EQ(matched[18], RoviroSound("zeta_h11"));
}

TEST(RoviroFrameMatcherGeneric, InterruptionKeepsLatchesAndRestartsActivity) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{hiss, enabledDefaults(hiss)}, {bell, unblocked(bell)}}));
    script.run(10, 12, soundRow(hiss, 0.99f, 100).with(bell, 0.99f));
    script.matcher.interruptAudio();
    script.feed(13, soundRow(hiss, 0.9f, 100).with(bell, 0.99f));
    // The held sound reports its start again; the bell counts its run from nothing but is still
    // latched and in its cooldown.
    EXPECT_EQ(script.at(13).activities, std::vector{active(hiss, 13)});
    EXPECT_EQ(script.reasons(bell, 13).rawValue(), (R::stability | R::cooldown).rawValue());
    EXPECT_EQ(script.fired(), (std::vector<Fired>{{"hiss", 12}, {"bell", 12}}));

    // A reset forgets every sound's state: the bell counts from nothing and has no cooldown.
    script.matcher.reset();
    script.run(14, 16, soundRow(bell, 0.99f, 100));
    EXPECT_EQ(script.reasons(bell, 14).rawValue(), R::stability.rawValue());
    EXPECT_EQ(script.fired().back(), (Fired{"bell", 16}));
}

TEST(RoviroFrameMatcherGeneric, PlotCandidatesOfTheVisualisedSound) {
    const Row weak = soundRow(bell, 0.6f, 100);
    const Row hit = soundRow(bell, 0.99f, 100);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::function<void(RoviroFrameMatcher&)> atFrame12 = {};
        std::vector<std::pair<std::int64_t, RoviroSoundCandidate>> expected = {};
    };
    const Case cases[] = {
        {"a rejected candidate is reported a window later",
         {{10, 10, weak}, {11, 17, quiet}},
         {},
         {{17, {bell, {0.6f, 100, 10, R::confidence, false}}}}},
        {"setting the same sound keeps the window",
         {{10, 10, weak}, {11, 17, quiet}},
         [](RoviroFrameMatcher& m) { m.setSoundVisualization(RoviroSound::bell); },
         {{17, {bell, {0.6f, 100, 10, R::confidence, false}}}}},
        {"another sound resets it",
         {{10, 10, weak}, {11, 17, quiet}},
         [](RoviroFrameMatcher& m) {
             m.setSoundVisualization(RoviroSound::gulp);
             m.setSoundVisualization(RoviroSound::bell);
         }},
        {"a firing drops the window and the next 7 frames",
         {{10, 10, weak}, {11, 13, hit}, {14, 14, weak}, {15, 20, quiet}, {21, 21, weak}, {22, 28, quiet}},
         {},
         {{28, {bell, {0.6f, 100, 21, R::confidence | R::cooldown, false}}}}},
        {"quiet frames below the plot's power are not offered", {{10, 10, soundRow(bell, 0.9f, 15)}, {11, 17, quiet}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(settingsOf({{bell, enabledDefaults(bell)}}));
        script.matcher.setSoundVisualization(RoviroSound::bell);
        for (const Step& step : c.steps) {
            if (step.first <= 12 && 12 <= step.last && c.atFrame12) {
                script.run(step.first, 11, step.row);
                c.atFrame12(script.matcher);
                script.run(12, step.last, step.row);
            } else {
                script.run(step.first, step.last, step.row);
            }
        }
        std::vector<std::pair<std::int64_t, RoviroSoundCandidate>> reported;
        for (const auto& [frame, output] : script.outputs) {
            if (output.soundCandidate) reported.emplace_back(frame, *output.soundCandidate);
        }
        EXPECT_EQ(reported, c.expected);
    }
}

TEST(RoviroFrameMatcherGeneric, HeldContinuousSoundsAreOfferedToThePlotBelowHalf) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{hiss, enabledDefaults(hiss)}}));
    script.matcher.setSoundVisualization(hiss);
    script.run(10, 12, soundRow(hiss, 0.99f, 100));
    script.run(13, 25, soundRow(hiss, 0.2f, 100));  // still latched: offered, the weakest kept
    const auto candidate = script.at(20).soundCandidate;
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->candidate, (CluckCandidate{0.2f, 100, 13, R::confidence, false}));
}

}  // namespace
}  // namespace roviro_frame_matcher_generic_tests
}  // namespace burlix
