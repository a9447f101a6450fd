#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "BurlixCore/sound/RoviroBlockerRule.h"
#include "support/CheckoutPaths.h"
#include "tests/Burlix/settings/SettingsFixtures.h"

namespace burlix {
namespace settings_snapshot_tests {
namespace {

using testing::jsonData;
using testing::validDomain;
using Value = UserDefaults::Value;
using Preferences = SettingsSnapshot::Preferences;

std::string failureOf(const std::expected<void, SettingsSnapshot::Failure>& result) {
    return result ? std::string("(passed)") : result.error().message;
}

std::string validated(const std::string& key, Value value) {
    return failureOf(SettingsSnapshot::validateNativePreferences(Preferences{{key, std::move(value)}}));
}

std::string decodeFailure(const nlohmann::json& document) {
    auto result = SettingsSnapshot::decode(document.dump());
    return result ? std::string("(passed)") : result.error().message;
}

nlohmann::json snapshot(nlohmann::json preferences, nlohmann::json markers = nlohmann::json::array()) {
    return {{"schemaVersion", 1},
            {"bundleIdentifier", SettingsSnapshot::bundleIdentifier()},
            {"jsonEncodedPreferenceKeys", std::move(markers)},
            {"preferences", std::move(preferences)}};
}

nlohmann::json compoundSettings(const std::string& name, double windowMs) {
    RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound(name));
    settings.composite = ShadowCompositeDefinition{name, {"cluck", "gulp"}, false, {0, windowMs}, 350, std::nullopt};
    return settings.toJSON();
}

TEST(SettingsSnapshotKeyTests, ClassesAreDisjointAndComplete) {
    EXPECT_EQ(SettingsSnapshot::booleanKeys().size(), 40u);
    EXPECT_EQ(SettingsSnapshot::numberKeys().size(), 21u);
    EXPECT_EQ(SettingsSnapshot::jsonKeys().size(), 14u);
    EXPECT_EQ(SettingsSnapshot::specialPreferenceKeys().size(), 23u);
    EXPECT_EQ(SettingsSnapshot::machineLocalKeys().size(), 24u);
    EXPECT_EQ(SettingsSnapshot::knownPreferenceKeys().size(), 98u);
    for (const auto& key : SettingsSnapshot::machineLocalKeys()) {
        EXPECT_FALSE(SettingsSnapshot::knownPreferenceKeys().contains(key)) << key;
        EXPECT_FALSE(SettingsSnapshot::isSystemKey(key)) << key;
    }
    for (const auto& key : SettingsSnapshot::knownPreferenceKeys()) EXPECT_FALSE(SettingsSnapshot::isSystemKey(key)) << key;
    // Keys written under other components' own constants.
    for (const char* key : {"quietBoostEnabled", "quietBoostFloor", "partnerLookbackSettings", "roviroSoundSettings",
                            "popRunawaySettings", "roviroGuardSettings", "roviroModel"}) {
        EXPECT_TRUE(SettingsSnapshot::knownPreferenceKeys().contains(key)) << key;
    }
}

// Every user-defaults key the program's code writes, with one place that writes it: the first
// argument of each two-argument `set(` that is a text or a key constant (a name ending in "Key" or
// "Marker" given a text where it is defined; a name defined more than once counts with each text).
// Keys made at run time are not seen.
std::map<std::string, std::string> keysTheProgramWrites() {
    namespace fs = std::filesystem;
    const std::regex definition(R"re(\b(\w+(?:Key|Marker))\s*(?:=|\{|\()\s*"([^"\\]*)")re");
    const std::regex write(R"re((?:\.|->)set\(\s*(?:std::string\(\s*)?(?:"([^"\\]*)"|([A-Za-z_][\w:]*))\s*\)?\s*,)re");
    std::multimap<std::string, std::string> constants;     // name -> text
    std::vector<std::pair<std::string, std::string>> uses;  // name -> where
    std::map<std::string, std::string> written;
    for (const char* folder : {"Burlix", "BurlixCore", "Platform"}) {
        for (const auto& entry : fs::recursive_directory_iterator(test::sourceFolder() / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            std::ifstream file(entry.path());
            const std::string where = entry.path().lexically_relative(test::sourceFolder()).string();
            std::string line;
            // Only lines that can hold either form go through the (slow) expressions.
            while (std::getline(file, line)) {
                if ((line.find("Key") != std::string::npos || line.find("Marker") != std::string::npos) &&
                    line.find('"') != std::string::npos) {
                    for (std::sregex_iterator it(line.begin(), line.end(), definition), end; it != end; ++it) {
                        constants.emplace((*it)[1].str(), (*it)[2].str());
                    }
                }
                if (line.find("set(") == std::string::npos) continue;
                for (std::sregex_iterator it(line.begin(), line.end(), write), end; it != end; ++it) {
                    if ((*it)[1].matched) {
                        written.emplace((*it)[1].str(), where);
                    } else {
                        const std::string name = (*it)[2].str();
                        uses.emplace_back(name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1), where);
                    }
                }
            }
        }
    }
    for (const auto& [name, where] : uses) {
        const auto [first, last] = constants.equal_range(name);
        for (auto it = first; it != last; ++it) written.emplace(it->second, where);
    }
    return written;
}

// A key the program writes that no class knows would make every later export and import fail.
TEST(SettingsSnapshotKeyTests, EveryKeyTheProgramWritesHasAClass) {
    const std::map<std::string, std::string> written = keysTheProgramWrites();
    // The scan sees writes through texts and through constants of other components.
    for (const char* key : {"inputDeviceUID", "triggerLogVerdictsResent", "modelAutoLatest", "quietBoostFloor"}) {
        EXPECT_TRUE(written.contains(key)) << key;
    }
    for (const auto& [key, where] : written) {
        const bool classified = SettingsSnapshot::knownPreferenceKeys().contains(key) ||
                                SettingsSnapshot::machineLocalKeys().contains(key) || SettingsSnapshot::isSystemKey(key);
        EXPECT_TRUE(classified) << "\"" << key << "\", written in " << where << ", has no snapshot class";
    }
}

TEST(SettingsSnapshotValueTests, Rules) {
    struct Case {
        const char* key;
        Value value;
        const char* expected;
    };
    const Case cases[] = {
        {"cluckEnabled", Value(1), "cluckEnabled must be a boolean."},
        {"cluckEnabled", Value(false), "(passed)"},
        {"falsePositiveBadgeSeconds", Value(true), "falsePositiveBadgeSeconds must be a non-negative number."},
        {"falsePositiveBadgeSeconds", Value(-1), "falsePositiveBadgeSeconds must be a non-negative number."},
        {"falsePositiveBadgeSeconds", Value(std::numeric_limits<double>::infinity()),
         "falsePositiveBadgeSeconds must be a non-negative number."},
        {"falsePositiveBadgeSeconds", Value(1e9), "(passed)"},
        {"horseSingleExtensionSeconds", Value(2), "(passed)"},
        {"horseSingleExtensionSeconds", Value(2.5), "horseSingleExtensionSeconds is outside its valid range."},
        {"audioBufferFrames", Value(512), "(passed)"},
        {"audioBufferFrames", Value(512.0), "(passed)"},
        {"audioBufferFrames", Value(512.5), "audioBufferFrames has an unsupported value or type."},
        {"audioBufferFrames", Value(2048), "audioBufferFrames has an unsupported value or type."},
        {"audioBufferFrames", Value(true), "audioBufferFrames has an unsupported value or type."},
        {"outputEchoMaximumHoldSeconds", Value(0.1), "(passed)"},
        {"outputEchoMaximumHoldSeconds", Value(0.2), "outputEchoMaximumHoldSeconds has an unsupported value or type."},
        {"quickLookSilenceFloorDBFS", Value(-30), "(passed)"},
        {"quickLookSilenceFloorDBFS", Value(-20), "quickLookSilenceFloorDBFS has an unsupported value or type."},
        {"modelCatalogURL", Value("HTTPS://example.invalid/"), "modelCatalogURL has an unsupported value or type."},
        {"modelCatalogURL", Value(""), "modelCatalogURL has an unsupported value or type."},
        {"modelCatalogURL", Value("example.invalid/models"), "modelCatalogURL has an unsupported value or type."},
        {"modelCatalogURL", Value("http://localhost:8080/"), "(passed)"},
        {"transcriptionModel", Value("base "), "transcriptionModel has an unsupported value or type."},
        {"transcriptionModel", Value("base\n"), "transcriptionModel has an unsupported value or type."},
        {"transcriptionModel", Value("base\u00a0en"), "transcriptionModel has an unsupported value or type."},
        {"heldSoundCueStyles", Value(Value::Dictionary{{"hiss", Value("pulse")}}),
         "heldSoundCueStyles has an unsupported value or type."},
        {"actionCursorStyles", Value(Value::Dictionary{{"x", Value(3)}}),
         "actionCursorStyles has an unsupported value or type."},
        {"actionCursorStyles", Value(Value::Dictionary{}), "(passed)"},
        {"selectedBurlixTab", Value("sound:"), "selectedBurlixTab has an unsupported value or type."},
        {"selectedBurlixTab", Value("Roviro Hiss"), "(passed)"},
        {"settingsPage", Value("audio"), "settingsPage has an unsupported value or type."},
        {"catchUpCorner", Value("bottomLeft"), "(passed)"},
        {"inputGateOffsetsDB", Value(Value::Dictionary{{"mic", Value(41)}}),
         "inputGateOffsetsDB has an unsupported value or type."},
        {"warnedMicrophones", Value(Value::Array{Value(1)}), "warnedMicrophones has an unsupported value or type."},
        {"shadowModel", Value(""), "shadowModel has an unsupported value or type."},
        {"detectorSettings", Value("{}"), "detectorSettings must be stored as JSON data."},
        {"detectorSettings", jsonData({{"sensitivity", "high"}}), "detectorSettings could not be decoded."},
        {"hissScrollSettings", jsonData({{"direction", "up"}}), "hissScrollSettings could not be decoded."},
        {"hissScrollSettings", jsonData({{"direction", "up"}, {"maximumPixelsPerSecond", 300}}), "(passed)"},
        // Each guard switch is optional (a missing one reads as on); a switch of the wrong type is not.
        {"roviroGuardSettings", jsonData({{"typing", true}}), "(passed)"},
        {"roviroGuardSettings", jsonData({{"typing", "yes"}}), "roviroGuardSettings could not be decoded."},
        {"someNewKey", Value(true), "someNewKey has an unsupported value or type."},
    };
    for (const auto& c : cases) EXPECT_EQ(validated(c.key, c.value), c.expected) << c.key;
}

TEST(SettingsSnapshotValueTests, PerSoundChecks) {
    const RoviroSoundSettings cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    auto loudCluck = cluck.toJSON();
    loudCluck["power"] = 40000;
    auto slowComponent = RoviroSoundSettings::defaults(RoviroSound::gulp).toJSON();
    // 1.5 s of component delay: the longest the registry's ranges allow through minFrames is
    // 100 frames, so the refractory time carries it.
    slowComponent["refractoryMs"] = 1500;
    auto tooManyFrames = RoviroSoundSettings::defaults(RoviroSound::gulp).toJSON();
    tooManyFrames["minFrames"] = 101;
    const std::string prefix = "roviroSoundSettings: ";
    struct Case {
        const char* name;
        nlohmann::json array;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", nlohmann::json::array(), "(passed)"},
        {"three elements", {"cluck", cluck.toJSON(), "gulp"}, prefix + "sound settings must contain label/settings pairs."},
        {"not an array", nlohmann::json::object(), prefix + "sound settings must contain label/settings pairs."},
        {"capital label", {"Cluck", cluck.toJSON()}, prefix + "sound settings contain an unsafe sound key."},
        {"label with a space", {"my sound", cluck.toJSON()}, prefix + "sound settings contain an unsafe sound key."},
        {"settings that do not decode", {"cluck", {{"enabled", 1}}}, "roviroSoundSettings could not be decoded."},
        {"registry refusal", {"cluck", loudCluck}, prefix + "cluck: power is 0\u202632768"},
        {"compound named after another sound", {"mix", compoundSettings("other", 600)},
         prefix + "compound name must match its sound settings key."},
        {"window of one number",
         {"mix", [] {
              auto s = compoundSettings("mix", 600);
              s["composite"]["pairWindowMs"] = {600};
              return s;
          }()},
         prefix + "mix: invalid compound definition"},
        {"5000 ms with default timing", {"mix", compoundSettings("mix", 5000)}, "(passed)"},
        {"7000 ms with default timing", {"mix", compoundSettings("mix", 7000)},
         prefix + "compound window and component timing exceed capture history."},
        {"101 frames are refused before the timing", {"mix", compoundSettings("mix", 4000), "gulp", tooManyFrames},
         prefix + "gulp: minFrames is 1\u2026100"},
        {"4000 ms with 1.5 s refractory", {"mix", compoundSettings("mix", 4000), "gulp", slowComponent}, "(passed)"},
        {"4100 ms with 1.5 s refractory", {"mix", compoundSettings("mix", 4100), "gulp", slowComponent},
         prefix + "compound window and component timing exceed capture history."},
    };
    ::setenv("LC_ALL", "C", 1);
    for (const auto& c : cases) EXPECT_EQ(validated("roviroSoundSettings", jsonData(c.array)), c.expected) << c.name;
}

// A recogniser record decodes with any numbers at all; a snapshot must still not bring in one
// that no recogniser can match with. Every model choice's record takes the same ranges.
TEST(SettingsSnapshotValueTests, RecognizerRanges) {
    const auto with = [](const char* field, nlohmann::json value) {
        nlohmann::json record = RoviroRecognizerSettings{}.toJSON();
        record[field] = std::move(value);
        return jsonData(record);
    };
    struct Case {
        const char* key;
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {"nativeRoviroRecognizerSettings", with("popProbabilityThreshold", 0.5), "(passed)"},
        {"nativeRoviroRecognizerSettings", with("popProbabilityThreshold", 7),
         "nativeRoviroRecognizerSettings: popProbabilityThreshold is 0\u20261"},
        {"trainedRoviroRecognizerSettings", with("popPowerThreshold", -150),
         "trainedRoviroRecognizerSettings: popPowerThreshold is 0\u202632768"},
        {"expandedRoviroRecognizerSettings", with("cluckCooldownSeconds", 1e9),
         "expandedRoviroRecognizerSettings: cluckCooldownSeconds is 0\u202610"},
        {"gutturalRoviroRecognizerSettings", with("popTargetRecall", 2),
         "gutturalRoviroRecognizerSettings: popTargetRecall is 0\u20261"},
        {"experimentalRoviroRecognizerSettings", with("popSuppressesCluckSeconds", 0.2), "(passed)"},
    };
    ::setenv("LC_ALL", "C", 1);
    for (const auto& c : cases) EXPECT_EQ(validated(c.key, c.value), c.expected) << c.key;

    // The whole import path refuses it too, with the field and its range.
    nlohmann::json record = RoviroRecognizerSettings{}.toJSON();
    record["popProbabilityThreshold"] = 42;
    EXPECT_EQ(decodeFailure(snapshot({{"nativeRoviroRecognizerSettings", record}}, {"nativeRoviroRecognizerSettings"})),
              "nativeRoviroRecognizerSettings: popProbabilityThreshold is 0\u20261");
}

// A catch rate of nothing, or below every one the model's calibration measured, takes a cutoff
// that lets next to nothing through: an import would end the sound's actions without a word. The
// per-sound settings serve the snapshot's own live model, each recogniser record its model.
TEST(SettingsSnapshotCodingTests, DecodeRefusesACatchRateTheModelCannotMeet) {
    const auto standard = RoviroCalibration::load(RoviroModelChoice::standard);
    ASSERT_TRUE(standard) << "the standard model ships no calibration";
    const auto points = standard->points("pop");
    ASSERT_FALSE(points.empty());
    const double belowPop = points.front().recall / 2;
    const auto sounds = [](double recall) {
        nlohmann::json cluck = RoviroSoundSettings::defaults(RoviroSound::cluck).toJSON();
        cluck["targetRecall"] = recall;
        return nlohmann::json::array({"cluck", cluck});
    };
    const auto recognizer = [](double recall) {
        nlohmann::json record = RoviroRecognizerSettings{}.toJSON();
        record["popTargetRecall"] = recall;
        return record;
    };
    const std::string fraction = "recall is a fraction above 0, at most 1.";
    struct Case {
        const char* name;
        nlohmann::json preferences;
        std::string expected;
    };
    const Case cases[] = {
        {"a cluck's catch rate of 0", {{"roviroSoundSettings", sounds(0)}}, "roviroSoundSettings: cluck: " + fraction},
        {"a cluck's catch rate that is 0 as a float", {{"roviroSoundSettings", sounds(5e-324)}},
         "roviroSoundSettings: cluck: " + fraction},
        {"a cluck's usual catch rate", {{"roviroSoundSettings", sounds(0.5)}}, "(passed)"},
        {"a pop's catch rate of 0", {{"nativeRoviroRecognizerSettings", recognizer(0)}},
         "nativeRoviroRecognizerSettings: pop: " + fraction},
        {"a pop's catch rate below the standard model's curve", {{"nativeRoviroRecognizerSettings", recognizer(belowPop)}},
         "nativeRoviroRecognizerSettings: pop: recall for pop is " + fmt::format("{:g}", points.front().recall) +
             " to 1 on this model: its calibration measured no lower catch rate."},
        {"a pop's usual catch rate", {{"nativeRoviroRecognizerSettings", recognizer(0.5)}}, "(passed)"},
        {"a pop's full catch rate", {{"nativeRoviroRecognizerSettings", recognizer(1)}}, "(passed)"},
    };
    for (const Case& c : cases) {
        nlohmann::json markers = nlohmann::json::array();
        for (const auto& [key, value] : c.preferences.items()) markers.push_back(key);
        EXPECT_EQ(decodeFailure(snapshot(c.preferences, markers)), c.expected) << c.name;
    }
}

TEST(SettingsSnapshotFilterTests, UnrecognisedKeys) {
    EXPECT_EQ(SettingsSnapshot::encodedSnapshot({{"mystery", Value(true)}}).error().message,
              "1 unrecognized preference key. This file may require a newer Burlix.");
    EXPECT_EQ(SettingsSnapshot::encodedSnapshot(
                  {{"a", Value(1)}, {"b", Value(2)}, {"nsWindow", Value(3)}, {"NSWindow", Value(4)}})
                  .error()
                  .message,
              "3 unrecognized preference keys. This file may require a newer Burlix.");
    auto filtered = SettingsSnapshot::portablePreferences(
        {{"NSWindowFrame", Value("x")}, {"AppleLanguages", Value(1)}, {"com.apple.x", Value(1)},
         {"SUEnableAutomaticChecks", Value(true)}, {"catchUpNudgeX", Value(3.0)}, {"cluckEnabled", Value(true)}});
    ASSERT_TRUE(filtered);
    EXPECT_EQ(*filtered, (Preferences{{"cluckEnabled", Value(true)}}));
}

TEST(SettingsSnapshotCodingTests, OnlyLocalKeysGiveAnEmptySnapshot) {
    auto encoded = SettingsSnapshot::encodedSnapshot({{"triggerLogNode", Value("n")}, {"NSFoo", Value(1)}});
    ASSERT_TRUE(encoded) << encoded.error().message;
    const auto document = nlohmann::json::parse(*encoded);
    EXPECT_EQ(document["preferences"], nlohmann::json::object());
    EXPECT_EQ(document["jsonEncodedPreferenceKeys"], nlohmann::json::array());
    EXPECT_EQ(document["schemaVersion"], 1);
    auto decoded = SettingsSnapshot::decode(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->empty());
}

TEST(SettingsSnapshotCodingTests, RoundTripOfEveryKnownKey) {
    const Preferences domain = validDomain();
    ASSERT_EQ(domain.size(), 98u);
    Preferences withLocal = domain;
    withLocal.emplace("catchUpNudgeY", Value(4.0));
    withLocal.emplace("NSNavLastRootDirectory", Value("~"));
    auto encoded = SettingsSnapshot::encodedSnapshot(withLocal);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_NE(encoded->find("\"jsonEncodedPreferenceKeys\" : ["), std::string::npos);
    auto decoded = SettingsSnapshot::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->size(), 98u);
    for (const auto& [key, value] : domain) {
        const auto& back = decoded->at(key);
        if (SettingsSnapshot::jsonKeys().contains(key)) {
            const auto* original = value.data();
            const auto* returned = back.data();
            ASSERT_NE(returned, nullptr) << key;
            EXPECT_EQ(nlohmann::json::parse(original->begin(), original->end()),
                      nlohmann::json::parse(returned->begin(), returned->end()))
                << key;
        } else {
            EXPECT_TRUE(back == value || back.doubleValue() == value.doubleValue()) << key;
        }
    }
}

TEST(SettingsSnapshotCodingTests, DecodeFailuresInStepOrder) {
    const std::string id = SettingsSnapshot::bundleIdentifier();
    const auto soundArray = testing::soundSettingsArray({{RoviroSound::cluck, RoviroSoundSettings{}}});
    const nlohmann::json detector = PopDetectorSettings{}.toJSON();
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const auto text = [](const nlohmann::json& document) { return document.dump(); };
    const Case cases[] = {
        {"not JSON", "{", "the file must contain valid JSON."},
        {"duplicate key", R"({"preferences":{},"preferences":{}})", "the file must contain valid JSON."},
        {"array", "[]", "the file must contain a JSON object."},
        {"no identifier", text({{"preferences", nlohmann::json::object()}}), "bundleIdentifier must be " + id + "."},
        {"other identifier", text({{"bundleIdentifier", "x"}}), "bundleIdentifier must be " + id + "."},
        {"no preferences", text({{"bundleIdentifier", id}, {"jsonEncodedPreferenceKeys", nlohmann::json::array()}}),
         "preferences must be an object."},
        {"no markers", text({{"bundleIdentifier", id}, {"preferences", nlohmann::json::object()}}),
         "jsonEncodedPreferenceKeys must be an array of unique key names."},
        {"repeated marker", text(snapshot(nlohmann::json::object(), {"detectorSettings", "detectorSettings"})),
         "jsonEncodedPreferenceKeys must be an array of unique key names."},
        {"marker not a string", text(snapshot(nlohmann::json::object(), {1})),
         "jsonEncodedPreferenceKeys must be an array of unique key names."},
        {"unknown key", text(snapshot({{"mystery", 1}})),
         "1 unrecognized preference key. This file may require a newer Burlix."},
        {"missing marker", text(snapshot({{"roviroSoundSettings", soundArray}})),
         "incorrect JSON storage markers (missing markers: roviroSoundSettings)."},
        {"missing and unexpected markers",
         text(snapshot({{"roviroSoundSettings", soundArray}, {"detectorSettings", detector}},
                       {"hissScrollSettings", "catchUpNudgeX"})),
         "incorrect JSON storage markers (missing markers: detectorSettings, roviroSoundSettings; unexpected "
         "markers: 2)."},
        {"embedded string", text(snapshot({{"detectorSettings", "{}"}}, {"detectorSettings"})),
         "detectorSettings must contain a JSON object or array."},
        {"embedded number", text(snapshot({{"detectorSettings", 3}}, {"detectorSettings"})),
         "detectorSettings must contain a JSON object or array."},
        {"null boolean", text(snapshot({{"cluckEnabled", nullptr}})), "cluckEnabled must be a boolean."},
        {"null list", text(snapshot({{"warnedMicrophones", nullptr}})),
         "warnedMicrophones has an unsupported value or type."},
    };
    for (const auto& c : cases) {
        auto result = SettingsSnapshot::decode(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, SettingsSnapshot::Failure::Kind::invalid) << c.name;
        EXPECT_EQ(result.error().message, c.expected) << c.name;
    }
}

TEST(SettingsSnapshotCodingTests, SchemaVersion) {
    const std::string unsupported = "unsupported schemaVersion; expected 1.";
    auto without = snapshot(nlohmann::json::object());
    without.erase("schemaVersion");
    EXPECT_EQ(decodeFailure(without), "(passed)");
    for (const nlohmann::json& version : {nlohmann::json(true), nlohmann::json(2), nlohmann::json("1"), nlohmann::json(0.5)}) {
        auto document = snapshot(nlohmann::json::object());
        document["schemaVersion"] = version;
        EXPECT_EQ(decodeFailure(document), unsupported) << version.dump();
    }
    EXPECT_EQ(SettingsSnapshot::decode(R"({"schemaVersion":1.0,"bundleIdentifier":")" +
                                       SettingsSnapshot::bundleIdentifier() +
                                       R"(","jsonEncodedPreferenceKeys":[],"preferences":{}})")
                  .has_value(),
              true);
}

TEST(SettingsSnapshotCodingTests, DecodeDropsLocalKeysAndStoresCompactJSON) {
    auto document = snapshot({{"catchUpNudgeX", 3},
                              {"NSWindow", "frame"},
                              {"cluckEnabled", false},
                              {"popRunawaySettings", {{"windowDuration", 4}, {"tripCount", 7}}}},
                             {"popRunawaySettings"});
    auto decoded = SettingsSnapshot::decode(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->size(), 2u);
    EXPECT_FALSE(decoded->contains("catchUpNudgeX"));
    EXPECT_FALSE(decoded->contains("NSWindow"));
    const auto* data = decoded->at("popRunawaySettings").data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->begin(), data->end()), R"({"tripCount":7,"windowDuration":4})");
}

// A member a record does not know (a newer version's field, or padding) is not carried into
// the store, at any depth; what the record knows keeps the form it was given in.
TEST(SettingsSnapshotCodingTests, DecodeLeavesMembersTheRecordsDoNotKnowBehind) {
    nlohmann::json recognizer = RoviroRecognizerSettings{}.toJSON();
    recognizer["padding"] = std::string(4096, 'A');
    recognizer["cluckTargetRecall"] = 0.8;  // still read by the cluck's settings migration
    nlohmann::json cluck = RoviroSoundSettings::defaults(RoviroSound::cluck).toJSON();
    cluck["future"] = {{"x", 1}};
    cluck["blockerRules"] = {{"pop", RoviroBlockerRule::cluckPopVeto.toJSON()}};
    cluck["blockerRules"]["pop"]["extra"] = true;
    struct Case {
        const char* key;
        nlohmann::json given;
        nlohmann::json stored;
    };
    nlohmann::json cluckStored = cluck;
    cluckStored.erase("future");
    cluckStored["blockerRules"]["pop"].erase("extra");
    nlohmann::json recognizerStored = recognizer;
    recognizerStored.erase("padding");
    const Case cases[] = {
        {"nativeRoviroRecognizerSettings", recognizer, recognizerStored},
        {"roviroSoundSettings", nlohmann::json::array({"cluck", cluck}), nlohmann::json::array({"cluck", cluckStored})},
        {"roviroGuardSettings", {{"typing", false}, {"speech", true}, {"meeting", true}, {"korvath", true}, {"x", 2}},
         {{"typing", false}, {"speech", true}, {"meeting", true}, {"korvath", true}}},
        {"popRunawaySettings", {{"tripCount", 7}, {"windowDuration", 4}, {"note", "n"}},
         {{"tripCount", 7}, {"windowDuration", 4}}},
    };
    for (const auto& c : cases) {
        auto decoded = SettingsSnapshot::decode(snapshot({{c.key, c.given}}, {c.key}).dump());
        ASSERT_TRUE(decoded) << c.key << ": " << decoded.error().message;
        const auto* data = decoded->at(c.key).data();
        ASSERT_NE(data, nullptr) << c.key;
        EXPECT_EQ(nlohmann::json::parse(data->begin(), data->end()), c.stored) << c.key;
    }
}

}  // namespace
}  // namespace settings_snapshot_tests
}  // namespace burlix
