// The arithmetic of the sound pages without a window: plot clicks and plotted pairs, blocker
// candidates and checkboxes, the per-sound speech gate's options, the blocker rule's texts and
// edits, the "Blocks" summary, and what stored numbers that are not finite or huge show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/BlockerPageModel.h"
#include "Burlix/views/BlockerRuleText.h"
#include "Burlix/views/SoundPageModel.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix {
namespace sound_pages_model_tests {
namespace {

constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
constexpr float infF = std::numeric_limits<float>::infinity();
constexpr double nanD = std::numeric_limits<double>::quiet_NaN();

RoviroSoundSettings tuned(float confidence, float power, float continuationConfidence, float continuationPower) {
    RoviroSoundSettings settings;
    settings.confidence = confidence;
    settings.power = power;
    settings.continuationConfidence = continuationConfidence;
    settings.continuationPower = continuationPower;
    return settings;
}

TEST(SoundPageModel, PlotClicksSetThePairTheUserTunesAndIgnoreClicksOutOfRange) {
    struct Case {
        const char* why;
        RoviroSound sound;
        bool continuation;
        float confidence, power;
        bool stored;
        bool intoContinuation;
    };
    const Case cases[] = {
        {"start pair", RoviroSound::cluck, false, 0.8f, 40, true, false},
        {"lowest confidence", RoviroSound::cluck, false, 0.5f, 0, true, false},
        {"highest confidence", RoviroSound::cluck, false, 1.0f, 10, true, false},
        {"below half", RoviroSound::cluck, false, 0.49f, 40, false, false},
        {"above one", RoviroSound::cluck, false, 1.01f, 40, false, false},
        {"NaN confidence", RoviroSound::cluck, false, nanF, 40, false, false},
        {"NaN power", RoviroSound::cluck, false, 0.8f, nanF, false, false},
        {"infinite power", RoviroSound::cluck, false, 0.8f, infF, false, false},
        {"negative power", RoviroSound::cluck, false, 0.8f, -1, false, false},
        {"negative zero power", RoviroSound::cluck, false, 0.8f, -0.0f, true, false},
        {"continue on a held sound", RoviroSound::hum, true, 0.7f, 20, true, true},
        {"continue on a short sound sets the start pair", RoviroSound::cluck, true, 0.7f, 20, true, false},
        {"pop has no recognition settings", RoviroSound::pop, false, 0.8f, 40, false, false},
    };
    const RoviroSoundSettings before = tuned(0.9f, 50, 0.8f, 25);
    for (const Case& row : cases) {
        const auto after =
            SoundPageModel::thresholdsFromPlot(row.sound, before, row.continuation, row.confidence, row.power);
        ASSERT_EQ(after.has_value(), row.stored) << row.why;
        if (!after) continue;
        if (row.intoContinuation) {
            EXPECT_EQ(after->continuationConfidence, row.confidence) << row.why;
            EXPECT_EQ(after->continuationPower, row.power) << row.why;
            EXPECT_EQ(after->confidence, before.confidence) << row.why;
        } else {
            EXPECT_EQ(after->confidence, row.confidence) << row.why;
            EXPECT_EQ(after->power, row.power) << row.why;
            EXPECT_EQ(after->continuationConfidence, before.continuationConfidence) << row.why;
        }
    }
}

TEST(SoundPageModel, TheContinuationPlotShowsTheLowerOfEachPair) {
    const auto start = SoundPageModel::plottedThresholds(tuned(0.9f, 50, 0.95f, 25), false);
    EXPECT_EQ(start.confidence, 0.9f);
    EXPECT_EQ(start.power, 50);
    const auto held = SoundPageModel::plottedThresholds(tuned(0.9f, 50, 0.95f, 25), true);
    EXPECT_EQ(held.confidence, 0.9f) << "a continuation confidence above the start plots the start";
    EXPECT_EQ(held.power, 25);
}

TEST(SoundPageModel, BlockerCandidatesLeaveOutThePageSoundAndCheckingChangesOnlyTheSet) {
    const std::vector<RoviroSound> offered{RoviroSound::speech, RoviroSound::cluck, RoviroSound::hum};
    EXPECT_EQ(SoundPageModel::blockerCandidates(offered, RoviroSound::cluck),
              (std::vector<RoviroSound>{RoviroSound::speech, RoviroSound::hum}));
    EXPECT_TRUE(SoundPageModel::blockerCandidates({RoviroSound::cluck}, RoviroSound::cluck).empty());

    RoviroSoundSettings settings;
    settings.blockedBy = RoviroSoundSet{};
    RoviroBlockerRule rule;
    rule.durationSeconds = 0.2f;
    settings.setBlockerRule(rule, RoviroSound::hum);
    auto checked = SoundPageModel::withBlocker(settings, RoviroSound::cluck, RoviroSound::speech, true);
    EXPECT_EQ(checked.blockers(RoviroSound::cluck), RoviroSoundSet{RoviroSound::speech});
    auto unchecked = SoundPageModel::withBlocker(checked, RoviroSound::cluck, RoviroSound::speech, false);
    EXPECT_TRUE(unchecked.blockers(RoviroSound::cluck).empty());
    EXPECT_TRUE(unchecked.blockerRule(RoviroSound::hum).has_value()) << "unchecking keeps stored rules";
}

TEST(SoundPageModel, TheSpeechGatePickerNamesTheGlobalGateAndLeavesUnknownValuesUnselected) {
    const auto options = SoundPageModel::speechGateOptions(SpeechGate::silero);
    ASSERT_EQ(options.size(), 5u);
    EXPECT_EQ(options[0].title, "Default (Silero)");
    EXPECT_FALSE(options[0].stored.has_value());
    EXPECT_EQ(options[4].title, "Both");
    EXPECT_EQ(options[4].stored, "both");
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::size_t> index;
    };
    for (const Case& row : {Case{std::nullopt, 0}, Case{"off", 1}, Case{"model", 2}, Case{"both", 4},
                            Case{"Model", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(SoundPageModel::speechGateIndex(row.stored), row.index) << row.stored.value_or("(none)");
    }
}

TEST(SoundPageModel, MillisecondsRoundHalfAwayAndUnshowableNumbersShowADash) {
    struct Case {
        float seconds;
        const char* text;
    };
    for (const Case& row : {Case{0.0125f, "13"}, Case{0.015f, "15"}, Case{0, "0"}, Case{0.3f, "300"},
                            Case{nanF, "—"}, Case{infF, "—"}, Case{-infF, "—"}, Case{3e30f, "—"}}) {
        EXPECT_EQ(SoundPageModel::millisecondsText(row.seconds), row.text) << row.seconds;
    }
    EXPECT_EQ(SoundPageModel::emptyStatusText(RoviroSound::horseCall), "No horse call detected yet");
}

RoviroBlockerRule rule(std::optional<float> confidence, std::optional<float> power, std::optional<float> duration,
                       std::optional<bool> hold = std::nullopt) {
    RoviroBlockerRule made;
    made.confidence = confidence;
    made.power = power;
    made.durationSeconds = duration;
    made.recognitionHold = hold;
    return made;
}

TEST(BlockerRuleText, PercentAndSummaryFollowTheRuleAndShowADashForUnshowableNumbers) {
    struct PercentCase {
        float value;
        const char* text;
    };
    for (const PercentCase& row : {PercentCase{0.5f, "50%"}, PercentCase{0.93f, "93%"}, PercentCase{1, "100%"},
                                   PercentCase{0.935f, "93.5%"}, PercentCase{nanF, "—"}, PercentCase{3e30f, "—"}}) {
        EXPECT_EQ(BlockerRuleText::percent(row.value), row.text) << row.value;
    }
    struct Case {
        RoviroBlockerRule rule;
        const char* summary;
        BlockerRuleText::Look look;
    };
    using Look = BlockerRuleText::Look;
    const Case cases[] = {
        {rule(0.935f, 0, 0.2f), "≥93.5% any 200ms", Look::veto},
        {rule(0.5f, 150, std::nullopt), "≥50% ≥150", Look::veto},
        {rule(std::nullopt, std::nullopt, 0.195f), "195ms", Look::durationOnly},
        {rule(0.75f, 20.4f, 0.09f, true), "≥75% ≥20 90ms + starts", Look::veto},
        {rule(std::nullopt, 0.4f, std::nullopt), "≥0", Look::veto},
        {rule(std::nullopt, std::nullopt, 0.2f, true), "200ms", Look::durationOnly},  // a hold needs a veto
        {rule(nanF, infF, nanF), "≥— ≥— —ms", Look::veto},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(BlockerRuleText::summary(row.rule), row.summary);
        EXPECT_EQ(BlockerRuleText::look(row.rule), row.look) << row.summary;
    }
    EXPECT_EQ(BlockerRuleText::look(std::nullopt), Look::symbol);
}

TEST(BlockerRuleText, HelpSaysWhatTheRuleDoesWithThePageSoundsBlockDuration) {
    const RoviroSound& b = RoviroSound::speech;
    const RoviroSound& s = RoviroSound::horseCall;
    EXPECT_EQ(BlockerRuleText::help(std::nullopt, b, s, 0.3f),
              "Speech blocks Horse call from its recognized starts, for the Block duration.");
    EXPECT_EQ(BlockerRuleText::help(rule(std::nullopt, std::nullopt, 0.195f), b, s, 0.3f), "Own block duration.");
    EXPECT_EQ(BlockerRuleText::help(rule(0.9f, std::nullopt, std::nullopt, true), b, s, 0.3f),
              "Veto: Speech's raw score blocks Horse call itself, so a blocked horse call counts as not heard. Vetoes "
              "apply with Sound blockers off. Also blocks from Speech's recognized starts for the Block duration "
              "(300 ms) while Sound blockers is on.");
    EXPECT_EQ(BlockerRuleText::durationPrompt(nanF), "—");
    EXPECT_EQ(BlockerRuleText::powerPrompt(49.5f), "50");
}

TEST(BlockerRuleText, EntriesStoreScaledValuesClampConfidenceAndUnsetOnBadInput) {
    using Field = BlockerRuleText::Field;
    const RoviroSound& b = RoviroSound::background;
    RoviroSoundSettings start;
    start.blockedBy = RoviroSoundSet{b};
    struct Case {
        const char* why;
        Field field;
        std::optional<double> entered;
        std::optional<RoviroBlockerRule> after;
    };
    const Case cases[] = {
        {"150 % stores 100 %", Field::confidence, 150, rule(1.0f, std::nullopt, std::nullopt)},
        {"93.5 %", Field::confidence, 93.5, rule(0.935f, std::nullopt, std::nullopt)},
        {"power 0", Field::power, 0, rule(std::nullopt, 0, std::nullopt)},
        {"-5 unsets and the empty rule goes", Field::power, -5, std::nullopt},
        {"NaN unsets", Field::duration, nanD, std::nullopt},
        {"empty field", Field::duration, std::nullopt, std::nullopt},
        {"a huge entry overflows and unsets", Field::power, 1e300, std::nullopt},
        {"200 ms", Field::duration, 200, rule(std::nullopt, std::nullopt, 0.2f)},
    };
    for (const Case& row : cases) {
        const auto after = BlockerRuleText::withField(start, b, row.field, row.entered);
        EXPECT_EQ(after.blockerRule(b), row.after) << row.why;
        EXPECT_EQ(after.blockers(RoviroSound::cluck), RoviroSoundSet{b}) << row.why;
    }
    // Emptying the last field of a rule removes it; the blocker stays checked.
    auto settings = BlockerRuleText::withField(start, b, Field::power, 0);
    settings = BlockerRuleText::withField(settings, b, Field::power, -5);
    EXPECT_FALSE(settings.blockerRule(b).has_value());
    EXPECT_EQ(BlockerRuleText::shown(rule(1.0f, std::nullopt, 0.2f), Field::confidence), 100.0);
    EXPECT_FALSE(BlockerRuleText::shown(std::nullopt, Field::power).has_value());
}

TEST(BlockerRuleText, TheHoldIsStoredTrueOrNotAtAllAndUseDefaultsRemovesTheRule) {
    const RoviroSound& b = RoviroSound::speech;
    RoviroSoundSettings settings;
    settings.setBlockerRule(rule(1.5f, 10, std::nullopt), b);  // a stored confidence above 1
    settings = BlockerRuleText::withHold(settings, b, true);
    EXPECT_EQ(settings.blockerRule(b), rule(1.0f, 10, std::nullopt, true));
    settings = BlockerRuleText::withHold(settings, b, false);
    ASSERT_TRUE(settings.blockerRule(b).has_value());
    EXPECT_FALSE(settings.blockerRule(b)->recognitionHold.has_value()) << "false is never stored";
    EXPECT_EQ(BlockerRuleText::summary(*settings.blockerRule(b)), "≥100% ≥10");
    settings = BlockerRuleText::withoutRule(settings, b);
    EXPECT_FALSE(settings.blockerRule(b).has_value());
}

BlockerPageModel::ModelSound modelSound(const RoviroSound& sound, bool recognizing, float blockSeconds,
                                        std::vector<RoviroSound> blockers, std::optional<std::string> gate = {},
                                        RoviroSoundAction action = RoviroSoundAction::none) {
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(sound);
    settings.blockDurationSeconds = blockSeconds;
    settings.blockedBy = RoviroSoundSet(blockers.begin(), blockers.end());
    settings.blockerRules.reset();
    settings.speechGate = std::move(gate);
    settings.action = action;
    return {sound, settings, recognizing};
}

TEST(BlockerPageModel, TheBlocksSummaryListsRecognisedSoundsThePageBlocksWithTheirDurationsAndGates) {
    using BlockerPageModel::SummaryInputs;
    const RoviroSound& speech = RoviroSound::speech;
    const RoviroSound& background = RoviroSound::background;
    struct Case {
        const char* why;
        RoviroSound page;
        SummaryInputs inputs;
        const char* text;
    };
    const auto typing = RoviroSoundAction::none;
    const Case cases[] = {
        {"nothing blocked", speech, {{modelSound(RoviroSound::hum, true, 0.3f, {})}, SpeechGate::model, true, false}, "None"},
        {"gate note only where it differs",
         speech,
         {{modelSound(RoviroSound::cluck, true, 0.3f, {speech}, "silero"), modelSound(RoviroSound::hum, true, 0.0125f, {speech})},
          SpeechGate::model,
          true,
          false},
         "Cluck 300 ms (Silero) · Hum 13 ms"},
        {"not recognised", speech, {{modelSound(RoviroSound::hum, false, 0.3f, {speech})}, SpeechGate::model, true, false}, "None"},
        {"own gate off", speech, {{modelSound(RoviroSound::hum, true, 0.3f, {speech}, "off")}, SpeechGate::model, true, false}, "None"},
        {"global gate off", speech, {{modelSound(RoviroSound::hum, true, 0.3f, {speech})}, SpeechGate::off, true, false}, "None"},
        {"an unknown gate follows the global one",
         speech,
         {{modelSound(RoviroSound::hum, true, 0.015f, {speech}, "loud", typing)}, SpeechGate::both, true, false},
         "Hum 15 ms"},
        {"a non-finite duration", speech, {{modelSound(RoviroSound::hum, true, nanF, {speech})}, SpeechGate::model, true, false}, "Hum — ms"},
        {"cluck veto on background",
         background,
         {{modelSound(RoviroSound::hum, true, 0, {background})}, SpeechGate::model, true, true},
         "Hum 0 ms · Cluck (veto)"},
        {"no veto entry when cluck is listed",
         background,
         {{modelSound(RoviroSound::cluck, true, 0.1f, {background})}, SpeechGate::model, true, true},
         "Cluck 100 ms"},
        {"no veto without a recognised cluck", background, {{}, SpeechGate::model, true, false}, "None"},
        {"sound blockers off", background, {{modelSound(RoviroSound::hum, true, 0.1f, {background})}, SpeechGate::model, false, false}, "None"},
        {"no gate note on background",
         background,
         {{modelSound(RoviroSound::hum, true, 0.1f, {background}, "silero")}, SpeechGate::model, true, false},
         "Hum 100 ms"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(BlockerPageModel::blockedSummary(row.page, row.inputs), row.text) << row.why;
    }
}

TEST(BlockerPageModel, SpeechThatAnActionHandlesNeverBlocksIt) {
    for (const RoviroSoundAction action : allCases<RoviroSoundAction>()) {
        RoviroSoundSettings settings;
        settings.action = action;
        EXPECT_EQ(BlockerPageModel::speechBlocks(settings, SpeechGate::model), !SoundAction::handlesSpeech(action));
    }
    EXPECT_EQ(BlockerPageModel::windowsAsMilliseconds(3), "45 ms");
    EXPECT_EQ(BlockerPageModel::windowsAsMilliseconds(40), "600 ms");
    EXPECT_EQ(BlockerPageModel::windowsText(3), "3 windows");
}

}  // namespace
}  // namespace sound_pages_model_tests
}  // namespace burlix
