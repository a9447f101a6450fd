#include "BurlixCore/clips/ClipMetadataPrivacy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BurlixCore/sound/RoviroSoundRegistry.h"

namespace burlix {
namespace clip_metadata_privacy_tests {
namespace {

using ClipMetadataPrivacy::Rule;
using ClipMetadataPrivacy::Shape;
using json::Value;

std::string describe(const Rule& rule) { return std::to_string(static_cast<int>(rule.kind)); }

TEST(ClipMetadataPrivacy, EachRuleAcceptsExactlyItsForm) {
    struct Case {
        std::string text;
        Rule rule;
        bool allowed;
    };
    const std::string digest(64, 'a');
    const std::vector<Case> cases = {
        {"2026-03-01", Rule::day, true},
        {"9999-99-99", Rule::day, true},  // the form only, no calendar check
        {"2026-3-01", Rule::day, false},
        {"2026-03-01 ", Rule::day, false},
        {"2026-03-01\n", Rule::day, false},
        {"2026/03/01", Rule::day, false},
        {"２０２６-03-01", Rule::day, false},  // full-width digits are not ASCII digits
        {digest, Rule::sha256, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", Rule::sha256, true},
        {std::string(63, 'a'), Rule::sha256, false},
        {std::string(65, 'a'), Rule::sha256, false},
        {std::string(64, 'A'), Rule::sha256, false},
        {std::string(63, 'a') + "g", Rule::sha256, false},
        {"pop", Rule::sound, true},
        {"horse_call-2", Rule::sound, true},
        {"a" + std::string(63, 'b'), Rule::sound, true},
        {"a" + std::string(64, 'b'), Rule::sound, false},
        {"take12345678", Rule::sound, false},  // a digit run that could be a date stamp
        {"Pop", Rule::sound, false},
        {"2pop", Rule::sound, false},
        {"", Rule::sound, false},
        {"pop.flac", Rule::sound, false},
        {"pop\n", Rule::sound, false},
        {"2026-03-01", Rule::sound, false},
        {"pop", Rule::day, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipMetadataPrivacy::allows(c.text, c.rule), c.allowed)
            << "\"" << c.text << "\" rule " << describe(c.rule);
        if (c.rule == Rule::sound) {
            EXPECT_EQ(ClipMetadataPrivacy::isSound(c.text), c.allowed) << c.text;
        }
    }
}

TEST(ClipMetadataPrivacy, FieldsAreExactlyTheSeventyOneAllowedKeys) {
    const std::set<std::string> expected = {
        "schemaVersion", "detectedAt", "detectedAtSeconds", "source", "detector", "recognition", "distance",
        "powerDBFS", "sampleRate", "preTriggerSeconds", "postTriggerSeconds", "settings", "analysis", "scores",
        "sound", "model", "modelName", "confidence", "inputSampleRate", "inputDevice", "detectionID", "audioSHA256",
        "node", "audioOnset", "audioStart", "audioEnd", "triggered", "korvathMiss", "roviroMiss", "blocked",
        "dropout", "pairedRoviro", "sequence", "sequenceAction", "action", "card", "detection", "shadowOnly",
        "shadowModel", "shadowCardDigest", "shadowComponent", "outcome", "shadow", "shadowDouble", "speechVeto",
        "speechDropout", "extended", "trimmed", "missed", "alignment", "siblingOf", "category", "originalName",
        "day", "fromRoutine", "soundArea", "soundAreas", "soundAreaSource", "soundAreaModel",
        "soundAreaNoBackground", "soundAreaGuessed", "soundAreaMarkedAt", "soundAreasBeforeZarnMarks",
        "tagHistory", "appVersion", "appGitCommit", "appChangeID", "appBaseCommit", "appBaseDistance", "appDirty",
        "appBuiltAt"};
    ASSERT_EQ(expected.size(), 71u);
    std::set<std::string> actual;
    for (const auto& [key, shape] : ClipMetadataPrivacy::fields()) actual.insert(key);
    EXPECT_EQ(actual, expected);
}

TEST(ClipMetadataPrivacy, EmbeddedSchemaRepeatsPrimaryFieldsInsidePrimary) {
    const auto schema = ClipMetadataPrivacy::embeddedSchema({});
    EXPECT_EQ(schema.size(), 75u);
    for (const char* key : {"verdictTags", "speechDetected", "embedVersion", "primary"}) {
        EXPECT_TRUE(schema.contains(key)) << key;
    }
    const Shape& primary = schema.at("primary");
    ASSERT_EQ(primary.kind, Shape::Kind::object);
    std::set<std::string> primaryKeys;
    for (const auto& [key, shape] : *primary.members) primaryKeys.insert(key);
    EXPECT_EQ(primaryKeys, (std::set<std::string>{"soundArea", "soundAreas", "soundAreaSource", "soundAreaModel",
                                                  "soundAreaNoBackground", "soundAreaGuessed", "soundAreaMarkedAt",
                                                  "soundAreasBeforeZarnMarks", "verdictTags", "speechDetected"}));

    const auto withSound = ClipMetadataPrivacy::embeddedSchema({"sound", "notAField"});
    EXPECT_EQ(withSound.size(), 75u);
    const auto& members = *withSound.at("primary").members;
    EXPECT_EQ(members.size(), 11u);
    ASSERT_TRUE(members.contains("sound"));
    EXPECT_FALSE(members.contains("notAField"));
    // The same shape both places: a sound name passes inside primary as it does at the top.
    const Value embedded = {{"sound", "pop"}, {"primary", {{"sound", "pop"}, {"verdictTags", {"Red", "Nope"}}}}};
    EXPECT_EQ(ClipMetadataPrivacy::sanitize(embedded, withSound),
              (Value{{"sound", "pop"}, {"primary", {{"sound", "pop"}, {"verdictTags", {"Red"}}}}}));
}

TEST(ClipMetadataPrivacy, LooksPrivateFlagsPathsEscapesLongTextAndAudioNames) {
    struct Case {
        std::string text;
        bool isPrivate;
    };
    std::string accented96;
    for (int i = 0; i < 96; ++i) accented96 += "é";  // 192 bytes, 96 characters
    const std::vector<Case> cases = {
        {"", false},
        {std::string(96, 'a'), false},
        {std::string(97, 'a'), true},
        {accented96, false},
        {accented96 + "e", true},
        {"50%41", true},
        {"50%", false},
        {"%zz%41", true},  // an escape counts even where decoding the whole fails
        {"Loop.WAV", true},
        {"take.mp3x", true},
        {"mp3", false},
        {"a\tb", true},
        {"a\x7f" "b", false},
        {"a\u2028b", true},
        {"a\u0085b", true},
        {"a/b", true},
        {"a\\b", true},
        {"~me", true},
        {"see FiLe:here", true},
        {"Desk Mic (2)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipMetadataPrivacy::looksPrivate(c.text), c.isPrivate) << c.text;
}

TEST(ClipMetadataPrivacy, RulesJudgeEveryForm) {
    struct Case {
        std::string text;
        Rule rule;
        bool allowed;
    };
    const std::string engine = "AppleUSBAudioEngine:0d8c:0014:14200000:1,2";
    const std::string name = "pop-20240105-101530-123-0A1B2C3D.flac";
    const std::vector<Case> cases = {
        {"", Rule::oneOf({"a"}), false},
        {"", Rule::oneOf({"", "a"}), true},
        {"A", Rule::oneOf({"a"}), false},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", Rule::uuid, true},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", Rule::uuid, false},
        {"2024-01-05T10:15:30Z", Rule::isoDate, true},
        {"2024-01-05T10:15:30.123456789+0100", Rule::isoDate, true},
        {"2024-01-05T10:15:30", Rule::isoDate, true},
        {"2024-01-05 10:15:30", Rule::isoDate, false},
        {"20240105-101530", Rule::compactStamp, true},
        {"2024015-101530", Rule::compactStamp, false},
        {"abcdef0", Rule::hex, true},
        {"abcdef", Rule::hex, false},
        {"ABCDEF0", Rule::hex, false},
        {"klmnopqr", Rule::changeID, true},
        {"abcdefgh", Rule::changeID, false},
        {"1.2.3 (45)", Rule::appVersion, true},
        {"1.2.3.4", Rule::appVersion, true},
        {"1.2.3.4.5", Rule::appVersion, false},
        {"v1", Rule::appVersion, false},
        {"standard", Rule::model, true},
        {"Private Voice Model", Rule::model, false},
        {"shadow:standard", Rule::detector, true},
        {"shadow:Private Voice Model", Rule::detector, false},
        {"manual-missed (⌘E)", Rule::detector, true},
        {"native-roviro", Rule::detector, true},
        {"native", Rule::detector, false},
        {"BuiltInMicrophoneDevice", Rule::deviceUID, true},
        {"00:1a:2B:3c:4d:5e", Rule::deviceUID, true},
        {"00-1a-2B-3c-4d-5e:input", Rule::deviceUID, true},
        {"00:1a:2B:3c:4d:5e:output", Rule::deviceUID, true},
        {"00:1a:2B:3c:4d", Rule::deviceUID, false},
        {"00:1a:2B:3c:4d:5e:both", Rule::deviceUID, false},
        {engine, Rule::deviceUID, true},
        {"AppleUSBAudioEngine:" + std::string(80, 'a') + ":1:2:1,2", Rule::deviceUID, false},  // > 96 characters
        {"Desk Mic", Rule::deviceUID, false},
        {"zarn-marks", Rule::areaSource, true},
        {"auto:guess-1", Rule::areaSource, true},
        {"auto:", Rule::areaSource, false},
        {"Canceled speech", Rule::tag, true},
        {"canceled speech", Rule::tag, false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", Rule::trimBackupRunID, true},
        {"run-1", Rule::trimBackupRunID, false},
        {name, Rule::trimBackupPath, true},
        {"Routine/Horse Singles/Speech/Rejected/Blocked/" + name, Rule::trimBackupPath, true},
        {"Routine/Horse Singles/Speech/Rejected/Blocked/Siblings/" + name, Rule::trimBackupPath, false},
        {"/" + name, Rule::trimBackupPath, false},
        {"Routine//" + name, Rule::trimBackupPath, false},
        {"2024-01-05/" + name, Rule::trimBackupPath, false},
        {"Routine/notes.txt", Rule::trimBackupPath, false},
        {name, Rule::captureStem, true},
        {"pop.flac", Rule::captureStem, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipMetadataPrivacy::allows(c.text, c.rule), c.allowed)
            << "\"" << c.text << "\" rule " << describe(c.rule);
    }
}

TEST(ClipMetadataPrivacy, CaptureNamesHaveOneOfTwoSafeForms) {
    struct Case {
        std::string name;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"pop-20240105-101530-123-0A1B2C3D.flac", true},
        {"horse_call-20240105-101530-123-0A1B2C3D.flac", true},
        {"pop-20240105-101530-123-0A1B2C3D (2).flac", true},
        {"pop-20240105-101530-123-0A1B2C3D (10).flac", true},
        {"pop-20240105-101530-123-0A1B2C3D (1).flac", false},
        {"pop-20240105-101530-123-0A1B2C3D (01).flac", false},
        {"pop-20240105-101530-123-0a1b2c3d.flac", false},
        {"Pop-20240105-101530-123-0A1B2C3D.flac", false},
        {"3.04.05pm pop 87.5%.flac", true},
        {"3.04.05pm pop 100%.flac", true},
        {"3.04.05pm pop 99.9999%.flac", true},
        {"3.04.05pm horse call korvath.flac", true},
        {"12.59.59am pop.flac", true},
        {"3.04.05pm pop 87.5% (3).flac", true},
        {"3.04.05pm pop 100.01%.flac", false},
        {"3.04.05pm pop 87.55555%.flac", false},
        {"3.04.05pm pop 87.5% korvath.flac", false},
        {"13.04.05pm pop.flac", false},
        {"03.04.05pm pop.flac", false},
        {"3.04.05PM pop.flac", false},
        {"3.4.05pm pop.flac", false},
        {"3.04.65pm pop.flac", false},
        {"3.04.05pm Pop.flac", false},
        {"3.04.05pm pop · x.flac", false},
        {"3.04.05pm .flac", false},
        {"3.04.05pm pop.FLAC", false},
        {"x.FLAC", false},
        {"pop.flac", false},
        {std::string(188, 'a') + ".flac", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipMetadataPrivacy::allowsCaptureName(c.name), c.allowed) << c.name;
}

TEST(ClipMetadataPrivacy, CleanKeepsOnlyWhatTheShapePermits) {
    struct Case {
        const char* what;
        Shape shape;
        Value value;
        std::optional<Value> expected;
    };
    const Shape number = Shape::number();
    const std::string runID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string path = "Routine/pop-20240105-101530-123-0A1B2C3D.flac";
    const std::vector<Case> cases = {
        {"null", Shape::boolean(), Value(nullptr), std::nullopt},
        {"Boolean as number", number, Value(true), std::nullopt},
        {"number as Boolean", Shape::boolean(), Value(1), std::nullopt},
        {"text as number", number, Value("5"), std::nullopt},
        {"NaN", number, Value(std::nan("")), std::nullopt},
        {"fraction", number, Value(2.5), Value(2.5)},
        {"Boolean", Shape::boolean(), Value(false), Value(false)},
        {"numbers with a text", Shape::array(number), Value::parse(R"([1,"x",2])"), std::nullopt},
        {"numbers", Shape::array(number), Value::parse("[1,2.5]"), Value::parse("[1,2.5]")},
        {"no numbers", Shape::array(number), Value::array(), Value::array()},
        {"tags", Shape::array(Shape::string(Rule::tag)), Value::parse(R"(["Red","Nope","Blue"])"),
         Value::parse(R"(["Red","Blue"])")},
        {"no tag passes", Shape::array(Shape::string(Rule::tag)), Value::parse(R"(["Nope"])"), Value::array()},
        {"equal interval", Shape::interval(), Value::parse("[1,1]"), Value::parse("[1,1]")},
        {"reversed interval", Shape::interval(), Value::parse("[2,1]"), std::nullopt},
        {"three ends", Shape::interval(), Value::parse("[1,2,3]"), std::nullopt},
        {"Boolean end", Shape::interval(), Value::parse("[0,true]"), std::nullopt},
        {"areas with a bad one", Shape::array(Shape::interval()), Value::parse("[[0,1],[3,2]]"), std::nullopt},
        {"trim backup", Shape::trimBackup(), Value{{"runID", runID}, {"relativePath", path}},
         Value{{"runID", runID}, {"relativePath", path}}},
        {"trim backup with a third key", Shape::trimBackup(),
         Value{{"runID", runID}, {"relativePath", path}, {"note", "x"}}, std::nullopt},
        {"trim backup of a private path", Shape::trimBackup(),
         Value{{"runID", runID}, {"relativePath", "Users/me/pop.flac"}}, std::nullopt},
        {"object whose members all fail", Shape::object({{"a", number}}), Value{{"a", "x"}, {"b", 1}},
         Value::object()},
        {"array as object", Shape::object({{"a", number}}), Value::parse("[1]"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto cleaned = ClipMetadataPrivacy::clean(c.value, c.shape);
        EXPECT_EQ(cleaned, c.expected) << c.what;
    }
    // An integer stays an integer.
    const auto five = ClipMetadataPrivacy::clean(Value(5), number);
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->is_number_integer());
}

TEST(ClipMetadataPrivacy, SanitizeCutsASidecarToTheAllowList) {
    const auto& fields = ClipMetadataPrivacy::fields();
    const Value sidecar = Value::parse(R"({
        "sound": "pop", "userName": "me", "confidence": 0.93, "outcome": "accepted",
        "inputDevice": {"name": "Jo's Mic", "uid": "00:1a:2b:3c:4d:5e", "transport": "usb"},
        "missed": {"heard": {"folder": "", "tags": ["Red", "Secret"], "acted": 1}},
        "settings": {"sensitivity": "high"},
        "triggered": [{"sound": "pop", "onset": "/tmp/x"}]
    })");
    const Value expected = Value::parse(R"({
        "sound": "pop", "confidence": 0.93,
        "inputDevice": {"uid": "00:1a:2b:3c:4d:5e", "transport": "usb"},
        "missed": {"heard": {"folder": "", "tags": ["Red"]}},
        "settings": {},
        "triggered": [{"sound": "pop"}]
    })");
    EXPECT_EQ(ClipMetadataPrivacy::sanitize(sidecar, fields), expected);
    EXPECT_EQ(ClipMetadataPrivacy::sanitize(Value{{"userName", "me"}}, fields), Value::object());
    EXPECT_EQ(ClipMetadataPrivacy::sanitize(Value::parse("[1]"), fields), Value::object());
    EXPECT_EQ(ClipMetadataPrivacy::sanitize(Value{{"outcome", "shadowSound"}}, fields), (Value{{"outcome", "shadowSound"}}));
}

TEST(ClipMetadataPrivacy, ApprovedTagsAreUniqueAndSorted) {
    EXPECT_EQ(ClipMetadataPrivacy::approved({"Red", "Bogus", "Canceled speech", "Red", "Disagree", "red"}),
              (std::vector<std::string>{"Canceled speech", "Disagree", "Red"}));
    EXPECT_TRUE(ClipMetadataPrivacy::approved({}).empty());
    EXPECT_EQ(ClipMetadataPrivacy::approvedTags().size(), 18u);
}

TEST(ClipMetadataPrivacy, SoundNamesFollowTheRegistry) {
    EXPECT_EQ(ClipMetadataPrivacy::soundSuffixes.front(), "");
    auto names = ClipMetadataPrivacy::soundNames();
    EXPECT_TRUE(names.contains("pop"));
    EXPECT_TRUE(names.contains("missed"));
    EXPECT_FALSE(names.contains("whistle"));
    RoviroSoundRegistry::shared().registerLabels({"whistle"});
    EXPECT_TRUE(ClipMetadataPrivacy::soundNames().contains("whistle"));
}

// A worker may still be judging a clip's fields when the program exits: the patterns it matches
// with must outlive the exit's destructors, or the process crashes on its way out.
TEST(ClipMetadataPrivacy, AWorkerStillMatchingAtExitLetsTheProcessEndCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> matching = false;
            std::thread([] {
                for (;;) {
                    (void)ClipMetadataPrivacy::allows("2026-03-01", ClipMetadataPrivacy::Rule::day);
                    (void)ClipMetadataPrivacy::allowsCaptureName("pop-20240105-101530-123-0A1B2C3D.flac");
                    matching = true;
                }
            }).detach();
            while (!matching) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace clip_metadata_privacy_tests
}  // namespace burlix
