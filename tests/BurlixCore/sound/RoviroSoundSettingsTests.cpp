#include "BurlixCore/sound/RoviroSoundSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace roviro_sound_settings_tests {
namespace {

using A = RoviroSoundAction;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RoviroSoundSet soundsNamed(std::initializer_list<const char*> labels) {
    RoviroSoundSet sounds;
    for (const char* label : labels) sounds.emplace(label);
    return sounds;
}

RoviroSoundSettings genericRow() { return RoviroSoundSettings{}; }

TEST(RoviroSoundSettings, DefaultsPerSound) {
    struct Row {
        const char* sound;
        bool enabled;
        A action;
        float confidence, power, continuationPower, repeatCooldown;
        std::optional<RoviroSoundSet> blockedBy;
        bool cluckRules;
    };
    const Row rows[] = {
        {"pop", false, A::none, 0.97f, 50, 25, 0.6f, std::nullopt, false},
        {"hiss", false, A::none, 0.97f, 50, 25, 0.6f, std::nullopt, false},
        {"my_trained_label", false, A::none, 0.97f, 50, 25, 0.6f, std::nullopt, false},
        {"speech", false, A::none, 0.95f, 15, 7.5f, 0.6f, RoviroSoundSet{}, false},
        {"background", false, A::none, 0.95f, 20, 10, 0.6f, RoviroSoundSet{}, false},
        {"horse_call", true, A::cancelQuennivarUtterance, 0.97f, 50, 25, 0.6f, std::nullopt, false},
        {"gulp", false, A::insertQuennivarUtterance, 0.97f, 50, 25, 0.6f, std::nullopt, false},
        {"cluck", false, A::none, 0.965f, 150, 25, 0.3f, soundsNamed({"pop", "background"}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sound);
        RoviroSoundSettings expected;
        expected.enabled = row.enabled;
        expected.action = row.action;
        expected.confidence = row.confidence;
        expected.power = row.power;
        expected.continuationPower = row.continuationPower;
        expected.repeatCooldownSeconds = row.repeatCooldown;
        expected.blockedBy = row.blockedBy;
        if (row.cluckRules) {
            expected.blockerRules = std::map<std::string, RoviroBlockerRule>{
                {"pop", {0.93f, 0.0f, 0.195f, std::nullopt}}, {"background", {0.95f, 20.0f, 0.09f, std::nullopt}}};
        }
        EXPECT_EQ(RoviroSoundSettings::defaults(RoviroSound(row.sound)), expected);
    }
    // The fields every row shares.
    const auto generic = genericRow();
    EXPECT_FALSE(generic.secondInsertSends);
    EXPECT_EQ(generic.secondInsertWindowSeconds, 3.0f);
    EXPECT_EQ(generic.continuationConfidence, 0.85f);
    EXPECT_EQ(generic.startSeconds, 0.045f);
    EXPECT_EQ(generic.releaseSeconds, 0.12f);
    EXPECT_EQ(generic.restartCooldownSeconds, 0.0f);
    EXPECT_EQ(generic.blockDurationSeconds, 0.0f);
    EXPECT_EQ(generic.requiredCalls, 1);
    EXPECT_EQ(generic.callWindowSeconds, 0.8f);
    EXPECT_TRUE(generic.showsCards);
    EXPECT_FALSE(generic.minimumDurationSeconds || generic.releaseGapSeconds || generic.speechGate ||
                 generic.targetRecall || generic.blockedCaptures || generic.blockerRules || generic.composite ||
                 generic.minFrames || generic.rearmMs || generic.refractoryMs);
}

TEST(RoviroSoundSettings, DerivedValuesAreBounded) {
    struct Row {
        std::int64_t requiredCalls;
        float callWindowSeconds, insertWindowSeconds;
        std::int64_t callCount;
        double callWindow, insertSendWindow;
    };
    const Row rows[] = {
        {1, 0.8f, 3.0f, 1, 0.800000011920929, 3.0},
        {0, 5, 0.2f, 1, 2.0, 0.5},
        {-4, 0.1f, 20, 1, 0.2, 10},
        {7, kInfinity, kNaN, 3, 0.8, 3.0},
        {2, kNaN, -kInfinity, 2, 0.8, 3.0},
        {std::numeric_limits<std::int64_t>::min(), 1.5f, 7, 1, 1.5, 7},
    };
    for (const auto& row : rows) {
        RoviroSoundSettings settings;
        settings.requiredCalls = row.requiredCalls;
        settings.callWindowSeconds = row.callWindowSeconds;
        settings.secondInsertWindowSeconds = row.insertWindowSeconds;
        EXPECT_EQ(settings.callCount(), row.callCount) << row.requiredCalls;
        EXPECT_EQ(settings.callWindow(), row.callWindow) << row.callWindowSeconds;
        EXPECT_EQ(settings.insertSendWindow(), row.insertSendWindow) << row.insertWindowSeconds;
    }
    RoviroSoundSettings settings;
    settings.continuationConfidence = 0.95f;
    settings.confidence = 0.9f;
    settings.continuationPower = 25;
    settings.power = 50;
    EXPECT_EQ(settings.effectiveContinuationConfidence(), 0.9f);
    EXPECT_EQ(settings.effectiveContinuationPower(), 25.0f);
}

TEST(RoviroSoundSettings, StartAndReleaseDurations) {
    struct Row {
        const char* name;
        RoviroSound sound;
        std::int64_t requiredCalls;
        std::optional<float> minimum, releaseGap;
        float start, release;
    };
    const Row rows[] = {
        {"single horse call", RoviroSound::horseCall, 1, std::nullopt, std::nullopt, 0.045f, 0.12f},
        {"counted horse calls", RoviroSound::horseCall, 2, std::nullopt, std::nullopt, 0.03f, 0.06f},
        {"set durations win", RoviroSound::horseCall, 2, 0.2f, 0.3f, 0.2f, 0.3f},
        {"other sound with counted calls", RoviroSound::gulp, 3, std::nullopt, std::nullopt, 0.045f, 0.12f},
        {"continuous sound", RoviroSound::hiss, 2, 0.2f, 0.3f, 0.5f, 0.7f},
    };
    for (const auto& row : rows) {
        RoviroSoundSettings settings;
        settings.requiredCalls = row.requiredCalls;
        settings.minimumDurationSeconds = row.minimum;
        settings.releaseGapSeconds = row.releaseGap;
        settings.startSeconds = 0.5f;
        settings.releaseSeconds = 0.7f;
        EXPECT_EQ(settings.startDuration(row.sound), row.start) << row.name;
        EXPECT_EQ(settings.releaseDuration(row.sound), row.release) << row.name;
    }
}

TEST(RoviroSoundSettings, DefaultBlockersFollowTheCatalogueOrder) {
    const RoviroSoundSettings settings;  // blockedBy absent
    EXPECT_EQ(settings.blockers(RoviroSound::pop), RoviroSoundSet{});
    EXPECT_EQ(settings.blockers(RoviroSound::cluck), soundsNamed({"pop"}));
    EXPECT_EQ(settings.blockers(RoviroSound::hiss), soundsNamed({"pop", "cluck"}));

    RoviroSoundSet beforeSpeech(RoviroSound::builtIn().begin(), RoviroSound::builtIn().begin() + 15);
    EXPECT_EQ(settings.blockers(RoviroSound::speech), beforeSpeech);
    EXPECT_EQ(settings.blockers(RoviroSound::background), beforeSpeech);

    // Registered labels are blocked by everything listed before them, and a sound found in
    // neither list by every sound but speech and background.
    RoviroSoundRegistry::shared().registerLabels({"first_extra", "second_extra"});
    RoviroSoundSet everything;
    for (const auto& sound : RoviroSound::allCases()) {
        if (sound == RoviroSound("second_extra")) {
            EXPECT_EQ(settings.blockers(sound), everything);
        }
        if (sound != RoviroSound::speech && sound != RoviroSound::background) everything.insert(sound);
    }
    EXPECT_TRUE(everything.contains(RoviroSound("first_extra")));
    EXPECT_EQ(settings.blockers(RoviroSound("unregistered")), everything);

    // Speech and background block nothing by default: their own settings say so.
    for (const auto& sound : {RoviroSound::speech, RoviroSound::background}) {
        EXPECT_TRUE(RoviroSoundSettings::defaults(sound).blockers(sound).empty());
    }
    RoviroSoundSettings self;
    self.blockedBy = soundsNamed({"hiss", "pop"});
    EXPECT_EQ(self.blockers(RoviroSound::hiss), soundsNamed({"pop"}));
}

TEST(RoviroSoundSettings, CluckDefaultsVetoWithoutHoldingRecognition) {
    auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    EXPECT_EQ(cluck.blockers(RoviroSound::cluck), soundsNamed({"pop", "background"}));
    EXPECT_EQ(cluck.vetoBlockers(RoviroSound::cluck), soundsNamed({"pop", "background"}));
    EXPECT_TRUE(cluck.recognitionBlockers(RoviroSound::cluck).empty());
    EXPECT_EQ(cluck.blockDuration(RoviroSound::pop), 0.195f);
    EXPECT_EQ(cluck.recognitionBlockDuration(RoviroSound::pop), 0.0f);
    EXPECT_EQ(cluck.blockerRule(RoviroSound::background), RoviroBlockerRule::cluckBackgroundVeto);
    EXPECT_EQ(cluck.blockerRule(RoviroSound::hiss), std::nullopt);

    const auto unchanged = cluck;
    cluck.applySoundBlockersSwitch(false);
    EXPECT_EQ(cluck, unchanged);
}

TEST(RoviroSoundSettings, ActiveBlockersFollowTheGlobalSwitches) {
    RoviroSoundSettings settings;
    settings.blockedBy = soundsNamed({"speech", "pop", "cluck", "background"});
    settings.setBlockerRule(RoviroBlockerRule{0.9f, std::nullopt, std::nullopt, std::nullopt}, RoviroSound::cluck);
    settings.setBlockerRule(RoviroBlockerRule{std::nullopt, std::nullopt, 0.5f, std::nullopt}, RoviroSound::pop);
    const RoviroSound owner("whistle");
    struct Row {
        bool speechBlocks, soundBlockersOn;
        RoviroSoundSet active;
    };
    const Row rows[] = {
        {true, true, soundsNamed({"speech", "pop", "cluck", "background"})},
        {false, true, soundsNamed({"pop", "cluck", "background"})},
        {true, false, soundsNamed({"speech", "cluck"})},
        {false, false, soundsNamed({"cluck"})},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(settings.activeBlockers(owner, row.speechBlocks, row.soundBlockersOn), row.active)
            << row.speechBlocks << row.soundBlockersOn;
    }
}

TEST(RoviroSoundSettings, BlockerRulesAreSetReadAndRemoved) {
    RoviroSoundSettings settings;
    settings.blockDurationSeconds = 0.25f;
    const RoviroBlockerRule holdOnly{std::nullopt, std::nullopt, std::nullopt, true};
    const RoviroBlockerRule durationOnly{std::nullopt, std::nullopt, 0.4f, std::nullopt};
    const RoviroBlockerRule vetoWithHold{0.9f, 40.0f, 0.1f, true};

    settings.setBlockerRule(holdOnly, RoviroSound::pop);
    EXPECT_EQ(settings.blockerRules, std::nullopt);  // an empty rule is no rule

    settings.setBlockerRule(durationOnly, RoviroSound::pop);
    settings.setBlockerRule(vetoWithHold, RoviroSound::cluck);
    EXPECT_EQ(settings.blockerRule(RoviroSound::pop), durationOnly);
    EXPECT_EQ(settings.blockDuration(RoviroSound::pop), 0.4f);
    EXPECT_EQ(settings.recognitionBlockDuration(RoviroSound::pop), 0.4f);
    EXPECT_EQ(settings.blockDuration(RoviroSound::cluck), 0.1f);
    EXPECT_EQ(settings.recognitionBlockDuration(RoviroSound::cluck), 0.25f);
    EXPECT_EQ(settings.blockDuration(RoviroSound::hiss), 0.25f);
    EXPECT_TRUE(settings.blocksFromRecognition(RoviroSound::cluck));
    EXPECT_TRUE(settings.blocksFromRecognition(RoviroSound::pop));

    settings.applySoundBlockersSwitch(true);
    EXPECT_EQ(settings.blockerRule(RoviroSound::cluck), vetoWithHold);
    settings.applySoundBlockersSwitch(false);
    EXPECT_EQ(settings.blockerRule(RoviroSound::cluck), (RoviroBlockerRule{0.9f, 40.0f, 0.1f, std::nullopt}));
    EXPECT_FALSE(settings.blocksFromRecognition(RoviroSound::cluck));
    EXPECT_EQ(settings.blockerRule(RoviroSound::pop), durationOnly);

    settings.setBlockerRule(std::nullopt, RoviroSound::cluck);
    settings.setBlockerRule(holdOnly, RoviroSound::pop);
    EXPECT_EQ(settings.blockerRules, std::nullopt);
    for (const auto& blocker : RoviroSound::builtIn()) EXPECT_EQ(settings.blockerRule(blocker), std::nullopt);
}

TEST(RoviroSoundSettings, AStoredHoldOnlyRuleReadsAsNoRuleButStillHoldsRecognition) {
    auto decoded = RoviroSoundSettings::fromJSON(test::parseJSON(
        R"({"enabled":true,"action":"none","confidence":0.9,"power":40,"blockedBy":["pop"],
            "blockerRules":{"pop":{"recognitionHold":false}}})"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
    EXPECT_EQ(decoded->blockerRule(RoviroSound::pop), std::nullopt);
    EXPECT_TRUE(decoded->blocksFromRecognition(RoviroSound::pop));
    EXPECT_EQ(decoded->recognitionBlockers(RoviroSound::hiss), soundsNamed({"pop"}));
    EXPECT_TRUE(decoded->vetoBlockers(RoviroSound::hiss).empty());
}

TEST(RoviroSoundSettings, BlockedCaptureCategories) {
    const RoviroSoundSettings absent;
    EXPECT_EQ(absent.blockedCaptureCategories(RoviroSound::pop),
              (BlockedCaptureCategorySet{BlockedCaptureCategory::speech, BlockedCaptureCategory::typing}));
    EXPECT_EQ(absent.blockedCaptureCategories(RoviroSound::gulp), BlockedCaptureCategorySet{BlockedCaptureCategory::speech});
    EXPECT_TRUE(absent.blockedCaptureCategories(RoviroSound::hiss).empty());
    RoviroSoundSettings empty;
    empty.blockedCaptures = BlockedCaptureCategorySet{};
    for (const auto& sound : {RoviroSound::pop, RoviroSound::gulp, RoviroSound::hiss}) {
        EXPECT_TRUE(empty.blockedCaptureCategories(sound).empty()) << sound.rawValue();
    }
}

TEST(RoviroSoundSettings, DecodingFillsMissingKeysFromTheCodingTable) {
    auto minimal = RoviroSoundSettings::fromJSON(
        test::parseJSON(R"({"enabled":false,"action":"none","confidence":0.9,"power":40})"));
    ASSERT_TRUE(minimal.has_value());
    RoviroSoundSettings expected;
    expected.confidence = 0.9f;
    expected.power = 40;
    expected.continuationConfidence = 0.85f;
    expected.continuationPower = 20;
    EXPECT_EQ(*minimal, expected);

    // Not the sound's defaults: a decoded cluck has no blockers or rules unless stored.
    auto lowConfidence = RoviroSoundSettings::fromJSON(
        test::parseJSON(R"({"enabled":true,"action":"enter","confidence":0.8,"power":150,"continuationPower":null})"));
    ASSERT_TRUE(lowConfidence.has_value());
    EXPECT_EQ(lowConfidence->continuationConfidence, 0.8f);
    EXPECT_EQ(lowConfidence->continuationPower, 75.0f);
    EXPECT_EQ(lowConfidence->blockedBy, std::nullopt);
    EXPECT_EQ(lowConfidence->action, A::enter);

    auto renamed = RoviroSoundSettings::fromJSON(test::parseJSON(
        R"({"enabled":true,"action":"none","confidence":0.9,"power":40,"requiredHorseCalls":2.0,
            "horseCallWindowSeconds":1.5,"cards":false,"blockedCaptures":["other","other"],
            "blockedBy":["Pop","whatever text"],"unknownKey":[1,2]})"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().describe();
    EXPECT_EQ(renamed->requiredCalls, 2);
    EXPECT_EQ(renamed->callWindowSeconds, 1.5f);
    EXPECT_FALSE(renamed->showsCards);
    EXPECT_EQ(renamed->blockedCaptures, BlockedCaptureCategorySet{BlockedCaptureCategory::otherSound});
    EXPECT_EQ(renamed->blockedBy, soundsNamed({"Pop", "whatever text"}));
}

TEST(RoviroSoundSettings, DecodingFailsAsAWhole) {
    const std::string base = R"("enabled":true,"action":"none","confidence":0.9,"power":40)";
    const std::string failing[] = {
        R"({"enabled":true,"action":"none","confidence":0.9})",
        R"({"enabled":true,"action":"none","confidence":0.9,"power":null})",
        R"({"action":"none","confidence":0.9,"power":40})",
        R"({"enabled":1,"action":"none","confidence":0.9,"power":40})",
        R"({"enabled":true,"action":"Enter","confidence":0.9,"power":40})",
        R"({"enabled":true,"action":"none","confidence":"0.9","power":40})",
        "{" + base + R"(,"requiredHorseCalls":1.5})",
        "{" + base + R"(,"requiredHorseCalls":true})",
        "{" + base + R"(,"minFrames":2.5})",
        "{" + base + R"(,"blockedCaptures":["Typing"]})",
        "{" + base + R"(,"blockedCaptures":"speech"})",
        "{" + base + R"(,"blockedBy":[1]})",
        "{" + base + R"(,"blockerRules":{"pop":{"confidence":"high"}}})",
        "{" + base + R"(,"blockerRules":[]})",
        "{" + base + R"(,"composite":{"name":"x"}})",
        "{" + base + R"(,"speechGate":false})",
        "{" + base + R"(,"rearmMs":"5"})",
        "[]",
    };
    for (const auto& text : failing) {
        EXPECT_FALSE(RoviroSoundSettings::fromJSON(test::parseJSON(text)).has_value()) << text;
    }
}

TEST(RoviroSoundSettings, EncodingWritesOptionalsOnlyWhenPresent) {
    const auto encoded = genericRow().toJSON();
    EXPECT_EQ(test::keysOf(encoded),
              (std::vector<std::string>{"action", "blockDurationSeconds", "cards", "confidence", "continuationConfidence",
                                        "continuationPower", "enabled", "horseCallWindowSeconds", "power",
                                        "releaseSeconds", "repeatCooldownSeconds", "requiredHorseCalls",
                                        "restartCooldownSeconds", "secondInsertSends", "secondInsertWindowSeconds",
                                        "startSeconds"}));
    EXPECT_EQ(test::throughJSON(genericRow()), genericRow());

    RoviroSoundSettings full = RoviroSoundSettings::defaults(RoviroSound::cluck);
    full.secondInsertSends = true;
    full.minimumDurationSeconds = 0.05f;
    full.releaseGapSeconds = 0.1f;
    full.speechGate = "silero";
    full.requiredCalls = 3;
    full.targetRecall = 0.8f;
    full.blockedCaptures = BlockedCaptureCategorySet{BlockedCaptureCategory::otherSound, BlockedCaptureCategory::typing};
    full.composite = ShadowCompositeDefinition{"double_cluck", {"cluck", "cluck"}, true, {0, 400}, 100,
                                               std::map<std::string, CompoundComponentAction>{
                                                   {"cluck", CompoundComponentAction::deferToCompound}}};
    full.minFrames = 2;
    full.rearmMs = 120.5;
    full.refractoryMs = 80;
    const auto fullJSON = full.toJSON();
    EXPECT_EQ(fullJSON.size(), 27u);
    EXPECT_EQ(fullJSON["blockedCaptures"], test::parseJSON(R"(["other","typing"])"));
    EXPECT_EQ(fullJSON["blockedBy"], test::parseJSON(R"(["background","pop"])"));
    EXPECT_EQ(test::throughJSON(full), full);
}

TEST(RoviroSoundSettings, EqualityComparesFloatsNumerically) {
    RoviroSoundSettings a;
    RoviroSoundSettings b;
    a.blockDurationSeconds = 0.0f;
    b.blockDurationSeconds = -0.0f;
    EXPECT_EQ(a, b);
    a.power = kNaN;
    EXPECT_NE(a, a);
    // A non-finite value cannot be stored as JSON: the writer refuses it rather than writing null.
    EXPECT_FALSE(json::compact(a.toJSON()).has_value());
}

}  // namespace
}  // namespace roviro_sound_settings_tests
}  // namespace burlix
