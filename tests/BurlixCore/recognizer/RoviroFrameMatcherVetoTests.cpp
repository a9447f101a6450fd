#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/RoviroFrameMatcher.h"
#include "BurlixCore/recognizer/FrameMatcherScript.h"

namespace burlix {
namespace roviro_frame_matcher_veto_tests {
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
using Rule = RoviroFrameMatcher::VetoRule;
using Evidence = RoviroFrameMatcher::BlockerEvidence;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const RoviroSound& bell = RoviroSound::bell;
const RoviroSound& cluck = RoviroSound::cluck;
const RoviroSound& pop = RoviroSound::pop;
const RoviroSound& speech = RoviroSound::speech;
const RoviroSound& background = RoviroSound::background;

// The bell on, blocked by exactly `blockers`, filing the given kinds of blocked capture.
RoviroSoundSettings bellBlockedBy(RoviroSoundSet blockers, BlockedCaptureCategorySet filed = {}) {
    auto settings = enabledDefaults(bell);
    settings.blockedBy = std::move(blockers);
    settings.blockedCaptures = std::move(filed);
    return settings;
}

RoviroSoundSettings withRule(RoviroSoundSettings settings, const RoviroSound& blocker, RoviroBlockerRule rule) {
    settings.setBlockerRule(rule, blocker);
    return settings;
}

const Row bellHit = soundRow(bell, 0.99f, 100);

TEST(RoviroFrameMatcherVetoes, BuiltInCluckVetoes) {
    RoviroFrameMatcher matcher({}, 1);
    EXPECT_EQ(matcher.vetoRules(), (std::vector<Rule>{{cluck, background, 0.95f, 20, 6}, {cluck, pop, 0.93f, 0, 13}}));
    EXPECT_FALSE(matcher.vetoPowerFloor());
    EXPECT_EQ(matcher.blockerLabels(), (RoviroSoundSet{pop, cluck, speech, background}));

    // The built-in rules count for the floor only while the cluck has stored settings that are on.
    matcher.setSoundSettings(settingsOf({{cluck, enabledDefaults(cluck)}}));
    EXPECT_EQ(matcher.vetoPowerFloor(), 0.0f);
    matcher.setSoundSettings(settingsOf({{cluck, RoviroSoundSettings::defaults(cluck)}}));
    EXPECT_FALSE(matcher.vetoPowerFloor());
}

TEST(RoviroFrameMatcherVetoes, RulesAreBuiltFromTheSettings) {
    auto hissVetoedByPop = RoviroSoundSettings::defaults(RoviroSound::hiss);
    hissVetoedByPop.blockedBy = RoviroSoundSet{pop, speech, RoviroSound::gulp};
    hissVetoedByPop.blockDurationSeconds = 0.3f;
    hissVetoedByPop.setBlockerRule(RoviroBlockerRule{std::nullopt, 10.0f, std::nullopt, std::nullopt}, pop);
    hissVetoedByPop.setBlockerRule(RoviroBlockerRule{0.5f, std::nullopt, 0.06f, std::nullopt}, speech);
    auto quietSpeech = RoviroSoundSettings::defaults(speech);
    quietSpeech.power = 12;
    hissVetoedByPop.setBlockerRule(RoviroBlockerRule{std::nullopt, std::nullopt, 1.0f, std::nullopt}, RoviroSound::gulp);

    RoviroFrameMatcher matcher({}, 1);
    matcher.setSoundSettings(settingsOf({{RoviroSound::hiss, hissVetoedByPop}, {speech, quietSpeech}}));
    // The cluck's built-in rules first (raw-value order of the owners), then the hiss's: a rule
    // without a confidence or power takes the blocker's own threshold (the recogniser's for the
    // pop, the stored settings' for speech); a rule without a duration takes the owner's block
    // duration. The gulp's rule only sets a duration: a plain blocker, not a veto.
    EXPECT_EQ(matcher.vetoRules(), (std::vector<Rule>{{cluck, background, 0.95f, 20, 6},
                                                      {cluck, pop, 0.93f, 0, 13},
                                                      {RoviroSound::hiss, pop, 0.93f, 10, 20},
                                                      {RoviroSound::hiss, speech, 0.5f, 12, 4}}));
    // The hiss is off: its rules do not lower the floor. The gulp still blocks it from recognition.
    EXPECT_FALSE(matcher.vetoPowerFloor());
    EXPECT_EQ(matcher.blockerLabels(), (RoviroSoundSet{pop, cluck, speech, background}));

    hissVetoedByPop.enabled = true;
    matcher.setSoundSettings(settingsOf({{RoviroSound::hiss, hissVetoedByPop}, {speech, quietSpeech}}));
    EXPECT_EQ(matcher.vetoPowerFloor(), 10.0f);
    EXPECT_EQ(matcher.blockingSounds(), (RoviroSoundSet{RoviroSound::gulp}));
    EXPECT_EQ(matcher.blockerLabels(), (RoviroSoundSet{pop, cluck, RoviroSound::gulp, speech, background}));

    // The recogniser's pop threshold reaches the rule that has none of its own.
    matcher.setSettings([] {
        RoviroRecognizerSettings s;
        s.popProbabilityThreshold = 0.9f;
        return s;
    }());
    EXPECT_EQ(matcher.vetoRules()[2], (Rule{RoviroSound::hiss, pop, 0.9f, 10, 20}));
}

TEST(RoviroFrameMatcherVetoes, VetoPowerFloorSkipsUnusablePowers) {
    struct Case {
        std::vector<std::optional<float>> powers;  // of rules against the bell, one blocker each
        std::optional<float> floor;
    };
    const RoviroSound blockers[] = {RoviroSound::gulp, RoviroSound::hum, RoviroSound::zzh};
    const Case cases[] = {
        {{30.0f, 12.0f, 40.0f}, 12.0f},
        {{-1.0f, 40.0f, std::nullopt}, 40.0f},
        {{kNaN, std::numeric_limits<float>::infinity(), -5.0f}, std::nullopt},
        {{-0.0f, 5.0f, std::nullopt}, 0.0f},
    };
    for (const Case& c : cases) {
        auto settings = bellBlockedBy({});
        for (std::size_t i = 0; i < c.powers.size(); ++i) {
            if (!c.powers[i]) continue;
            settings.blockedBy->insert(blockers[i]);
            settings.setBlockerRule(RoviroBlockerRule{0.5f, *c.powers[i], std::nullopt, std::nullopt}, blockers[i]);
        }
        RoviroFrameMatcher matcher({}, 1);
        matcher.setSoundSettings(settingsOf({{bell, settings}}));
        EXPECT_EQ(matcher.vetoPowerFloor(), c.floor);
    }
}

TEST(RoviroFrameMatcherVetoes, VetoActivityWindows) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int64_t askedFrame;
        std::vector<Evidence> active;
    };
    const Row loudBackground = loudRow(25).withBackground(0.96f);
    const Case cases[] = {
        {"background vetoes the cluck on its frame", {{100, 100, loudBackground}}, 100, {{background, 100, 0.96f}}},
        {"and for 6 frames after", {{100, 100, loudBackground}}, 106, {{background, 100, 0.96f}}},
        {"but not 7", {{100, 100, loudBackground}}, 107, {}},
        {"below the rule's power it records nothing", {{100, 100, loudRow(19).withBackground(0.96f)}}, 100, {}},
        {"an unjudged frame records nothing", {{100, 100, loudRow(15).withBackground(0.99f)}}, 100, {}},
        {"the latest qualifying frame counts", {{100, 100, loudBackground}, {104, 104, loudBackground}}, 110,
         {{background, 104, 0.96f}}},
        {"a pop vetoes the cluck for 13 frames", {{100, 100, test::popRow(0.93f, 16)}}, 113, {{pop, 100, 0.93f}}},
        {"both vetoes in rule order",
         {{100, 100, loudRow(200).withPop(0.95f).withBackground(0.97f)}},
         101,
         {{background, 100, 0.97f}, {pop, 100, 0.95f}}},
        {"a pop while a cluck holds pops records no veto",
         {{100, 100, test::cluckRow(0.99f, 60)}, {110, 110, test::popRow(0.99f, 200)}},
         110,
         {}},
        {"a blocker from the loudspeaker records no veto",
         {{100, 100, loudBackground.ignoring(background)}},
         100,
         {}},
        {"evidence before the loudspeaker frame keeps its effect",
         {{100, 100, loudBackground}, {103, 103, loudBackground.ignoring(background)}},
         106,
         {{background, 100, 0.96f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.play(c.steps);
        EXPECT_EQ(script.matcher.activeVetoes(cluck, c.askedFrame), c.active);
    }
}

TEST(RoviroFrameMatcherVetoes, EvidenceLastsAsLongAsItsRuleSet) {
    // The hiss is vetoed by pops at the recogniser's pop threshold (its rule sets only a power).
    auto hiss = RoviroSoundSettings::defaults(RoviroSound::hiss);
    hiss.blockedBy = RoviroSoundSet{pop};
    hiss.setBlockerRule(RoviroBlockerRule{std::nullopt, 10.0f, std::nullopt, std::nullopt}, pop);
    const auto base = settingsOf({{RoviroSound::hiss, hiss}});
    const auto plus = [&](const RoviroSoundSettings& cluckSettings) {
        auto map = base;
        map.insert_or_assign(cluck, cluckSettings);
        return map;
    };
    auto changedRule = RoviroSoundSettings::defaults(cluck);
    changedRule.setBlockerRule(RoviroBlockerRule{0.9f, 20.0f, 0.09f, std::nullopt}, background);
    const auto recogniser = [](void (*change)(RoviroRecognizerSettings&)) {
        RoviroRecognizerSettings settings;
        change(settings);
        return settings;
    };

    struct Case {
        const char* name;
        std::function<void(RoviroFrameMatcher&)> change;
        bool evidenceSurvives;
    };
    const Case cases[] = {
        {"storing the cluck's defaults", [&](auto& m) { m.setSoundSettings(plus(RoviroSoundSettings::defaults(cluck))); },
         true},
        {"switching the cluck on", [&](auto& m) { m.setSoundSettings(plus(enabledDefaults(cluck))); }, true},
        {"changing one of its rules", [&](auto& m) { m.setSoundSettings(plus(changedRule)); }, false},
        {"changing the pop threshold another rule borrows",
         [&](auto& m) { m.setSettings(recogniser([](auto& s) { s.popProbabilityThreshold = 0.9f; })); }, false},
        {"changing the cluck cooldown, which no rule uses",
         [&](auto& m) { m.setSettings(recogniser([](auto& s) { s.cluckCooldownSeconds = 1; })); }, true},
        {"an interruption", [](auto& m) { m.interruptAudio(); }, true},
        {"a reset", [](auto& m) { m.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(base);
        script.feed(100, loudRow(25).withBackground(0.96f));
        c.change(script.matcher);
        EXPECT_EQ(script.matcher.activeVetoes(cluck, 101).size(), c.evidenceSurvives ? 1u : 0u);
    }
}

TEST(RoviroFrameMatcherVetoes, AVetoHoldsAGenericSoundUntilItEnds) {
    // The background vetoes the bell for 4 frames after a probability of 0.5 at power 10.
    const auto settings = withRule(bellBlockedBy({background}, {BlockedCaptureCategory::background}), background,
                                   RoviroBlockerRule{0.5f, 10.0f, 0.06f, std::nullopt});
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, settings}}));
    script.play({{10, 10, bellHit.withBackground(0.6f)}, {11, 20, bellHit}});

    // Its count goes on under the veto, so it fires on the first frame without one.
    EXPECT_EQ(script.fired(), (std::vector<Fired>{{"bell", 15}}));
    EXPECT_EQ(script.reasons(bell, 11).rawValue(), R::stability.rawValue());
    for (std::int64_t frame = 12; frame <= 14; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(script.reasons(bell, frame).rawValue(), R::otherSound.rawValue());
        EXPECT_EQ(script.at(frame).nearMisses,
                  (std::vector<RoviroBlockedNearMiss>{{bell, 0.99f, 100, frame, background, 0.6f, frame - 10}}));
    }
}

TEST(RoviroFrameMatcherVetoes, RecognitionBlockersHoldBackReadySounds) {
    struct Case {
        const char* name;
        float blockDurationSeconds;
        Row blockerFrame;  // frame 12, where the bell is first ready
        std::optional<std::int64_t> fires;
    };
    const Row withSpeech = bellHit.with(speech, 0.96f);
    const Case cases[] = {
        {"a hold of 0 covers the blocker's own frame", 0, withSpeech, 13},
        {"a hold of 0.3 s covers 20 frames after it", 0.3f, withSpeech, 33},
        {"speech from the loudspeaker holds nothing", 0.3f, withSpeech.ignoring(speech), 12},
        {"speech below its threshold holds nothing", 0.3f, bellHit.with(speech, 0.9f), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = bellBlockedBy({speech}, {BlockedCaptureCategory::speech});
        settings.blockDurationSeconds = c.blockDurationSeconds;
        FrameMatcherScript script;
        script.matcher.setSoundSettings(settingsOf({{bell, settings}}));
        script.play({{10, 11, bellHit}, {12, 12, c.blockerFrame}, {13, 40, bellHit}});
        ASSERT_FALSE(script.fired().empty());
        EXPECT_EQ(script.fired().front(), (Fired{"bell", *c.fires}));
        // Each held frame files a near miss against the speech of frame 12.
        const auto misses = script.nearMisses();
        ASSERT_EQ(misses.size(), static_cast<std::size_t>(*c.fires - 12));
        if (!misses.empty()) {
            EXPECT_EQ(misses.front(), (RoviroBlockedNearMiss{bell, 0.99f, 100, 12, speech, 0.96f, 0}));
            EXPECT_EQ(misses.back().gapFrames, *c.fires - 13);
            EXPECT_EQ(script.reasons(bell, 12).rawValue(), R::otherSound.rawValue());
        }
    }
}

// A held continuous sound has evidence on every frame it goes on, not only where it started.
TEST(RoviroFrameMatcherVetoes, AHeldSoundBlocksWhileItGoesOn) {
    const RoviroSound& hiss = RoviroSound::hiss;
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({hiss})}, {hiss, enabledDefaults(hiss)}}));
    script.play({{10, 12, soundRow(hiss, 0.99f, 100)},
                 {13, 30, soundRow(hiss, 0.9f, 100).with(bell, 0.99f)},  // the hiss goes on
                 {31, 33, bellHit}});
    EXPECT_EQ(script.fired(), (std::vector<Fired>{{"hiss", 12}, {"bell", 31}}));
    EXPECT_EQ(script.reasons(bell, 30).rawValue(), R::otherSound.rawValue());
}

TEST(RoviroFrameMatcherVetoes, NearMissesChooseOneBlocker) {
    struct Case {
        const char* name;
        BlockedCaptureCategorySet filed;
        float speechProbability, backgroundProbability;
        std::optional<RoviroSound> blocker;
    };
    using C = BlockedCaptureCategory;
    const Case cases[] = {
        {"the higher confidence on the same frame", {C::speech, C::background}, 0.96f, 0.98f, background},
        {"the other way round", {C::speech, C::background}, 0.99f, 0.96f, speech},
        {"equal confidences: the first in raw-value order", {C::speech, C::background}, 0.97f, 0.97f, background},
        {"only speech is filed", {C::speech}, 0.96f, 0.98f, speech},
        {"only other sounds are filed", {C::otherSound}, 0.96f, 0.98f, std::nullopt},
        {"nothing is filed", {}, 0.96f, 0.98f, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({speech, background}, c.filed)}}));
        script.play({{10, 11, bellHit},
                     {12, 12, bellHit.with(speech, c.speechProbability).withBackground(c.backgroundProbability)}});
        const auto& misses = script.at(12).nearMisses;
        ASSERT_EQ(misses.size(), c.blocker ? 1u : 0u);
        if (c.blocker) {
            EXPECT_EQ(misses[0].blocker, *c.blocker);
        }
        EXPECT_TRUE(script.fired().empty());
    }
}

TEST(RoviroFrameMatcherVetoes, NoNearMissWithoutStoredSettings) {
    // A cluck vetoed by a pop files nothing without stored cluck settings.
    FrameMatcherScript script;
    script.play({{100, 100, test::popRow(0.95f, 200)}, {105, 105, test::cluckRow(0.99f, 200)}});
    EXPECT_TRUE(script.nearMisses().empty());
}

TEST(RoviroFrameMatcherVetoes, BlockerAges) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({RoviroSound::gulp, speech})},
                                                {RoviroSound::gulp, enabledDefaults(RoviroSound::gulp)}}));
    script.play({{5, 5, loudRow(30).withBackground(0.96f)}, {8, 10, soundRow(RoviroSound::gulp, 0.99f, 100)}});
    // The gulp had evidence on frame 10 (it fired); background on 5, even though the bell does
    // not list it; speech had none.
    EXPECT_EQ(script.matcher.blockerAges(bell, 20), (RoviroSoundMap<std::int64_t>{{background, 15}, {RoviroSound::gulp, 10}}));
    // Asked about an earlier frame than the evidence, the age is 0.
    EXPECT_EQ(script.matcher.blockerAges(bell, 7), (RoviroSoundMap<std::int64_t>{{background, 2}, {RoviroSound::gulp, 0}}));
    // A sound without settings still reports speech and background, never itself.
    EXPECT_EQ(script.matcher.blockerAges(background, 20), (RoviroSoundMap<std::int64_t>{}));
    EXPECT_EQ(script.matcher.blockerAges(RoviroSound::hum, 20), (RoviroSoundMap<std::int64_t>{{background, 15}}));

    // With a hold of 0 the gulp blocks the bell only on the frame of its evidence.
    EXPECT_TRUE(script.matcher.compoundBlockerState(bell, 10).blocked);
    EXPECT_FALSE(script.matcher.compoundBlockerState(bell, 11).blocked);
    EXPECT_EQ(script.matcher.compoundBlockerState(bell, 11).ages, script.matcher.blockerAges(bell, 11));
}

TEST(RoviroFrameMatcherVetoes, BlockedStatesAndRelaxedPartners) {
    auto horse = enabledDefaults(RoviroSound::horseCall);
    horse.blockedBy = RoviroSoundSet{speech, background};
    horse.setBlockerRule(RoviroBlockerRule{0.5f, 10.0f, 0.06f, std::nullopt}, background);
    horse.blockDurationSeconds = 0.03f;  // 2 frames
    auto horseOff = horse;
    horseOff.enabled = false;

    struct Case {
        const char* name;
        RoviroSoundSettings settings;
        Row frame10;
        std::int64_t askedFrame;
        bool blockedByOther, vetoed, relaxed;
    };
    const Case cases[] = {
        {"free", horse, loudRow(100), 10, false, false, true},
        {"speech two frames ago holds it", horse, loudRow(100).with(speech, 0.96f), 12, true, false, false},
        {"three frames ago no longer", horse, loudRow(100).with(speech, 0.96f), 13, false, false, true},
        {"a background veto", horse, loudRow(100).withBackground(0.6f), 14, false, true, false},
        {"the veto has ended", horse, loudRow(100).withBackground(0.6f), 15, false, false, true},
        {"off: blocked alike, but never a relaxed partner", horseOff, loudRow(100).with(speech, 0.96f), 12, true,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        script.matcher.setSoundSettings(settingsOf({{RoviroSound::horseCall, c.settings}}));
        script.feed(10, c.frame10);
        const auto& m = script.matcher;
        EXPECT_EQ(m.blockedByOtherSound(RoviroSound::horseCall, c.askedFrame), c.blockedByOther);
        EXPECT_EQ(!m.activeVetoes(RoviroSound::horseCall, c.askedFrame).empty(), c.vetoed);
        EXPECT_EQ(m.allowsRelaxedPartner(RoviroSound::horseCall, c.askedFrame), c.relaxed);
        EXPECT_EQ(m.compoundBlockerState(RoviroSound::horseCall, c.askedFrame).blocked, c.blockedByOther || c.vetoed);
    }

    // Without stored settings a sound is never blocked by recognition blockers nor a partner.
    FrameMatcherScript bare;
    bare.feed(10, loudRow(100).with(speech, 0.96f));
    EXPECT_FALSE(bare.matcher.blockedByOtherSound(RoviroSound::horseCall, 10));
    EXPECT_FALSE(bare.matcher.allowsRelaxedPartner(RoviroSound::horseCall, 10));
}

TEST(RoviroFrameMatcherVetoes, BlockerSpans) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> evidenceFrames;
        std::vector<std::pair<std::int64_t, RoviroBlockerSpan>> closed;  // frame it closed on, span
        std::int64_t lastFrame = 40;
    };
    const auto span = [](std::int64_t start, std::int64_t end, std::int64_t frames) {
        return RoviroBlockerSpan{speech, start, end, frames, 0.96f, 100};
    };
    const Case cases[] = {
        {"evidence on 10, 11 and 20 is one span, closed on 29", {10, 11, 20}, {{29, span(10, 20, 3)}}},
        {"evidence on 10 and 19 keeps it open", {10, 19}, {}, 27},
        {"evidence on 10 and 20 makes two spans", {10, 20}, {{19, span(10, 10, 1)}, {29, span(20, 20, 1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMatcherScript script;
        // Speech blocks the bell, which is on, so speech evidence makes spans.
        script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({speech})}}));
        for (std::int64_t frame = 0; frame <= c.lastFrame; ++frame) {
            const bool evidence = std::find(c.evidenceFrames.begin(), c.evidenceFrames.end(), frame) != c.evidenceFrames.end();
            script.feed(frame, evidence ? loudRow(100).with(speech, 0.96f) : Row{});
        }
        std::vector<std::pair<std::int64_t, RoviroBlockerSpan>> closed;
        for (const auto& [frame, output] : script.outputs) {
            for (const auto& s : output.spans) closed.emplace_back(frame, s);
        }
        EXPECT_EQ(closed, c.closed);
    }

    // A sound that blocks nothing that is on makes no spans; a span open at a reset is dropped.
    FrameMatcherScript noSpans;
    noSpans.play({{10, 10, loudRow(100).with(speech, 0.96f)}, {11, 30, Row{}}});
    for (const auto& [frame, output] : noSpans.outputs) EXPECT_TRUE(output.spans.empty());

    FrameMatcherScript dropped;
    dropped.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({speech})}}));
    dropped.feed(10, loudRow(100).with(speech, 0.96f));
    dropped.matcher.reset();
    dropped.run(11, 30, Row{});
    for (const auto& [frame, output] : dropped.outputs) EXPECT_TRUE(output.spans.empty());
}

TEST(RoviroFrameMatcherVetoes, SpansClosingTogetherComeInRawValueOrder) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({speech, background})}}));
    script.feed(10, loudRow(100).with(speech, 0.97f).withBackground(0.98f));
    script.run(11, 19, Row{});
    EXPECT_EQ(script.at(19).spans, (std::vector<RoviroBlockerSpan>{{background, 10, 10, 1, 0.98f, 100},
                                                                  {speech, 10, 10, 1, 0.97f, 100}}));
}

TEST(RoviroFrameMatcherVetoes, SpanPeaksAreTheHighestValues) {
    FrameMatcherScript script;
    script.matcher.setSoundSettings(settingsOf({{bell, bellBlockedBy({speech})}}));
    script.feed(10, loudRow(100).with(speech, 0.96f));
    script.feed(11, loudRow(300).with(speech, 0.99f));
    script.feed(12, loudRow(200).with(speech, 0.97f));
    script.run(13, 21, Row{});
    EXPECT_EQ(script.at(21).spans, (std::vector<RoviroBlockerSpan>{{speech, 10, 12, 3, 0.99f, 300}}));
}

}  // namespace
}  // namespace roviro_frame_matcher_veto_tests
}  // namespace burlix
