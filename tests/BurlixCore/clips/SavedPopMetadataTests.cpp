#include "BurlixCore/clips/SavedPopMetadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Clock.h"

namespace burlix {
namespace saved_pop_metadata_tests {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

SavedPopMetadata::Date at(double unixSeconds) { return *dateFromUnixSeconds(unixSeconds); }

// A record with only the fixed fields and no build facts.
SavedPopMetadata fixedOnly() {
    SavedPopMetadata record;
    record.detectedAt = at(1'735'830'245);  // 2025-01-02T15:04:05Z
    record.source = "roviro";
    record.detector = "talon-roviro";
    record.preTriggerSeconds = 0.35;
    record.postTriggerSeconds = 1.2;
    record.settings.sensitivity = 0.5f;
    record.analysis = PopAnalysisHistory{};
    record.appVersion = record.appGitCommit = record.appChangeID = record.appBaseCommit = record.appBuiltAt = std::nullopt;
    record.appBaseDistance = std::nullopt;
    record.appDirty = std::nullopt;
    return record;
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(SavedPopMetadata, OnlyTheRequiredKeysAndTheFixedOptionalsThatHaveValuesAreWritten) {
    SavedPopMetadata record = fixedOnly();
    EXPECT_EQ(keysOf(*record.toJSON()),
              (std::vector<std::string>{"analysis", "detectedAt", "detector", "postTriggerSeconds", "preTriggerSeconds",
                                        "sampleRate", "schemaVersion", "settings", "source"}));
    record.distance = 0.25f;
    const Json encoded = *record.toJSON();
    EXPECT_EQ(keysOf(encoded).size(), 10u);
    EXPECT_EQ(encoded["detectedAt"], "2025-01-02T15:04:05Z");
    EXPECT_EQ(*json::compact(encoded["distance"]), "0.25");
}

TEST(SavedPopMetadata, ANewRecordCarriesTheBuildFactsButADecodedOneOnlyWhatItsSidecarHolds) {
    const SavedPopMetadata made;
    EXPECT_EQ(made.appVersion, BuildInfo::version());
    EXPECT_EQ(made.appGitCommit, BuildInfo::gitCommit());
    EXPECT_EQ(made.appDirty, BuildInfo::dirty());
    const auto decoded = SavedPopMetadata::fromJSON(*fixedOnly().toJSON());
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(decoded->appVersion, std::nullopt);
    EXPECT_EQ(decoded->appGitCommit, std::nullopt);
}

TEST(SavedPopMetadata, AFullRecordSurvivesARoundTripAndForeignKeysAreNotPartOfIt) {
    SavedPopMetadata record = fixedOnly();
    record.recognition = PopRecognitionDiagnostics{0.9f, 1200.5f, 0.5f, 300, 12};
    record.analysis = analysisHistory(std::vector<PopAnalysisEntry>{{100, -12.5f, 3.25f}, {228, -6.0f, std::nullopt}}, 150);
    record.korvathMiss = KorvathMiss::explain(record.analysis.frames, 1.0f);
    record.powerDBFS = -20.5f;
    record.sound = "cluck";
    record.model = "standard";
    record.confidence = 0.93f;
    record.detectedAtSeconds = SavedPopMetadata::millisecondSeconds(record.detectedAt);
    record.inputSampleRate = 48000;
    InputDevice device;
    device.name = "USB Mic";
    device.transport = "usb";
    device.dataSourceID = 7;
    record.inputDevice = device;
    record.detectionID = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    record.blocked = BlockedCaptureInfo{"speech", "speech", 0.8f, 0.1, 0.7f, 0.2f};
    record.pairedRoviro = PairedRoviroInfo{0.875f, 0.3f, "standard", "typing guard"};
    SequenceClipCall call;
    call.position = 1;
    call.detectedAt = at(1'735'830'244);
    call.detectedAtSeconds = 1'735'830'244.5;
    call.offsetSeconds = -0.5;
    call.captured = true;
    call.detectionID = Uuid::parse("0F7E5A1C-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
    call.recognition = *SavedPopMetadata::RawObject::fromJSON(Json{{"power", 0.1}});
    SequenceClipRecord sequence;
    sequence.position = 2;
    sequence.of = 3;
    sequence.outcome = "completed";
    sequence.calls = std::vector{call};
    record.sequence = sequence;
    record.shadowOnly = true;
    record.outcome = "shadowSound";
    record.appBaseDistance = 4;
    record.appDirty = false;

    Json encoded = *record.toJSON();
    EXPECT_EQ(encoded["detectionID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(encoded["pairedRoviro"]["summary"], "Roviro 87.5%, typing guard");
    encoded["captureJournalID"] = "0F7E5A1C-2B3D-4E5F-8A9B-0C1D2E3F4A5B";
    encoded["tagHistory"] = Json::array({{{"source", "scan"}}});
    encoded["verdict"] = {{"tag", "Green"}};
    const auto decoded = SavedPopMetadata::fromJSON(encoded);
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(*decoded, record);
    EXPECT_FALSE(decoded->toJSON()->contains("captureJournalID"));
}

TEST(SavedPopMetadata, DecodingFailsOnMissingRequiredKeysAndWrongTypesButNotOnNullOptionals) {
    const Json good = *fixedOnly().toJSON();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"null optional", [](Json& j) { j["sound"] = nullptr; }, true},
        {"null nested optional", [](Json& j) { j["inputDevice"] = nullptr; }, true},
        {"fractional seconds in the date", [](Json& j) { j["detectedAt"] = "2025-01-02T15:04:05.250Z"; }, true},
        {"missing source", [](Json& j) { j.erase("source"); }, false},
        {"null detector", [](Json& j) { j["detector"] = nullptr; }, false},
        {"missing settings", [](Json& j) { j.erase("settings"); }, false},
        {"analysis not an object", [](Json& j) { j["analysis"] = Json::array(); }, false},
        {"analysis without its frames", [](Json& j) { j["analysis"].erase("frames"); }, false},
        {"analysis frame without its power", [](Json& j) { j["analysis"]["frames"] = {{{"timeSeconds", 0.0}}}; }, false},
        {"recognition without its threshold", [](Json& j) {
             j["recognition"] = {{"confidence", 0.9}, {"power", 1.0}, {"probabilityThreshold", 0.5}};
         }, false},
        {"template miss without its reason", [](Json& j) {
             j["korvathMiss"] = {{"detail", "d"}, {"summary", "s"}, {"sensitivity", 1.0}};
         }, false},
        {"schema version with a fraction", [](Json& j) { j["schemaVersion"] = 2.5; }, false},
        {"date that is not ISO 8601", [](Json& j) { j["detectedAt"] = 757436645.0; }, false},
        {"confidence as text", [](Json& j) { j["confidence"] = "0.9"; }, false},
        {"dirty as a number", [](Json& j) { j["appDirty"] = 1; }, false},
        {"detection identifier that is no UUID", [](Json& j) { j["detectionID"] = "clip-1"; }, false},
        {"sequence call without its position", [](Json& j) {
             j["sequence"] = {{"calls", {{{"detectedAtSeconds", 1.0}, {"offsetSeconds", 0.0}, {"captured", true}}}}};
         }, false},
        {"harvest of an unknown recorder", [](Json& j) {
             j["harvest"] = {{"recorder", "x"}, {"confidence", 0}, {"minimumConfidence", 0}, {"power", 0},
                             {"minimumPower", 0}};
         }, false},
    };
    for (const Case& c : cases) {
        Json input = good;
        c.change(input);
        EXPECT_EQ(SavedPopMetadata::fromJSON(input).has_value(), c.decodes) << c.name;
    }
}

TEST(SavedPopMetadata, EncodingRefusesNumbersJSONCannotHold) {
    SavedPopMetadata record = fixedOnly();
    record.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(record.toJSON());
    record = fixedOnly();
    record.postTriggerSeconds = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(record.toJSON());
}

TEST(SavedPopMetadata, DetectionSecondsAreRoundedToTheNearestMillisecondAwayFromZero) {
    struct Case {
        double unixSeconds;
        double expected;
    };
    const std::vector<Case> cases = {
        {1'735'830'245.0004, 1'735'830'245.0},
        {1'735'830'245.0006, 1'735'830'245.001},
        {-10.0004, -10.0},
        {-10.0006, -10.001},
        {0.0005, 0.001},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(SavedPopMetadata::millisecondSeconds(at(c.unixSeconds)), c.expected) << c.unixSeconds;
    }
}

TEST(PairedRoviroInfo, SummaryNamesTheConfidenceAndWhyTheReportWasHeld) {
    struct Case {
        PairedRoviroInfo info;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {{0.875f, std::nullopt, std::nullopt, "typing guard"}, "Roviro 87.5%, typing guard"},
        {{0.875f, std::nullopt, std::nullopt, std::nullopt}, "Roviro 87.5%"},
        {{std::nullopt, 0.2f, "standard", std::nullopt}, "Roviro paired"},
        {{std::nullopt, std::nullopt, std::nullopt, "cooldown"}, "Roviro paired, cooldown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.info.summary(), c.summary);
        EXPECT_EQ(c.info.toJSON()["summary"], c.summary);
    }
    const auto decoded = PairedRoviroInfo::fromJSON(Json{{"confidence", 0.5}, {"summary", "Roviro 99.9%"}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->summary(), "Roviro 50.0%");
}

TEST(ShadowSoundCapture, AllThreeKeysAreRequired) {
    const ShadowSoundCapture capture{"experimental", std::string(64, 'a'), true};
    EXPECT_EQ(ShadowSoundCapture::fromJSON(capture.toJSON()), capture);
    for (const char* key : {"model", "cardDigest", "component"}) {
        Json input = capture.toJSON();
        input.erase(key);
        EXPECT_FALSE(ShadowSoundCapture::fromJSON(input)) << key;
    }
}

}  // namespace
}  // namespace saved_pop_metadata_tests
}  // namespace burlix
