#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix {
namespace comment_gate_tests {
namespace {

const ClipMetadataPrivacy::Schema& schema() {
    static const auto embedded = ClipMetadataPrivacy::embeddedSchema({"sound"});
    return embedded;
}

TEST(CommentGate, EachOwnedKeyChecksItsValue) {
    struct Case {
        std::string comment;
        bool allowed;
    };
    const std::string digest(64, 'a');
    const std::vector<Case> cases = {
        {"encoder=Burlix", true},
        {"ENCODER=burlix", false},
        {"ENCODER", false},
        {"BURLIX_SCHEMA_VERSION=01", true},
        {"BURLIX_SCHEMA_VERSION=1.50", true},
        {"BURLIX_SCHEMA_VERSION=-2.5e-3", true},
        {"BURLIX_SCHEMA_VERSION=1e999", false},
        {"BURLIX_SCHEMA_VERSION=1.", false},
        {"BURLIX_SCHEMA_VERSION= 1", false},
        {"BURLIX_SCHEMA_VERSION=", false},
        {"BURLIX_SCHEMA_VERSION=NaN", false},
        {"BURLIX_SCHEMA_VERSION=inf", false},
        {"BURLIX_SCHEMA_VERSION=.5", false},
        {"BURLIX_SCHEMA_VERSION=+1", false},
        {"BURLIX_INPUT_TRANSPORT=", true},
        {"BURLIX_INPUT_TRANSPORT=usb", true},
        {"BURLIX_INPUT_TRANSPORT=USB", false},
        {"BURLIX_INPUT_SAMPLE_RATE=", true},
        {"BURLIX_INPUT_SAMPLE_RATE=48000", true},
        {"BURLIX_INPUT_DEVICE_KEY=" + digest, true},
        {"BURLIX_INPUT_DEVICE=Desk Mic", false},
        {"COMMENT=hello", false},
        {"BURLIX_SPEECH_DETECTED=yes", true},
        {"BURLIX_SPEECH_DETECTED=Yes", false},
        {"BURLIX_VERDICT_TAGS=", true},
        {"BURLIX_VERDICT_TAGS=,,", true},
        {"BURLIX_VERDICT_TAGS=Red,,Canceled speech", true},
        {"BURLIX_VERDICT_TAGS=Red,Secret", false},
        {"BURLIX_VERDICT_TAGS=Red, Blue", false},
        {"BURLIX_DETECTOR=manual-missed (⌘E)", true},
        {"BURLIX_DETECTOR=native:standard", false},
        {"BURLIX_ACTION_RESULT=speech_canceled", true},
        {"BURLIX_SEQUENCE_OUTCOME=lone", true},
        {"BURLIX_APP_VERSION=1.2 (3)", true},
        {"BURLIX_APP_GIT_COMMIT=", true},
        {"BURLIX_APP_GIT_COMMIT=ABCDEF0", false},
        {"BURLIX_SOUND_AREAS=[[0.1,0.4],[1,1]]", true},
        {"BURLIX_SOUND_AREAS=[]", true},
        {"BURLIX_SOUND_AREAS={\"a\":1}", false},
        {"BURLIX_SOUND_AREAS=[[0.4,0.1]]", false},
        {"BURLIX_SOUND_AREAS=[[0,1],\"x\"]", false},
        {"BURLIX_SOUND_AREAS=[[0,1]", false},
        {"BURLIX_METADATA_JSON={\"sound\":\"pop\",\"primary\":{\"sound\":\"pop\"}}", true},
        {"BURLIX_METADATA_JSON={\"sound\":\"pop\",\"userName\":\"me\"}", false},
        {"BURLIX_METADATA_JSON={\"sound\":\"Secret Name\"}", false},
        {"BURLIX_METADATA_JSON=[1]", false},
        {"BURLIX_METADATA_JSON=\"pop\"", false},
        {"BURLIX_METADATA_JSON=", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipMetadataPrivacy::allowsComment(c.comment, schema()), c.allowed) << c.comment;
    }
}

TEST(CommentGate, DropsRepeatedAndUnownedKeysAndReencodesTheEmbeddedObject) {
    const std::vector<std::string> comments = {
        "encoder=Burlix",
        "BURLIX_SOURCE=native",
        "BURLIX_INPUT_DEVICE=Desk Mic",
        "burlix_source=native",
        "burlix_metadata_json={ \"sound\" : \"pop\", \"detectedAt\" : \"2024-01-05T10:15:30Z\", "
        "\"appVersion\" : \"1.2\" }",
        "no equals sign",
        "BURLIX_SPEECH_DETECTED=no",
        "BURLIX_ANALYSIS_FRAMES=12",
        "BURLIX_ANALYSIS_FRAMES=12",
    };
    const auto result = ClipMetadataPrivacy::gate(comments, schema());
    EXPECT_EQ(result.kept, (std::vector<std::string>{
                               "encoder=Burlix",
                               "BURLIX_METADATA_JSON={\"appVersion\":\"1.2\",\"detectedAt\":\"2024-01-05T10:15:30Z\","
                               "\"sound\":\"pop\"}",
                               "BURLIX_SPEECH_DETECTED=no",
                           }));
    EXPECT_EQ(result.dropped, 6u);
}

TEST(CommentGate, EmbeddedSlashesStayUnescaped) {
    // The trim backup's relative path is the one allowed text that holds a "/".
    const std::string comment =
        R"(BURLIX_METADATA_JSON={"trimmed":{"backup":{"runID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("relativePath":"Routine\/pop-20240105-101530-123-0A1B2C3D.flac"}},"sound":"pop"})";
    const auto result = ClipMetadataPrivacy::gate({comment}, schema());
    ASSERT_EQ(result.kept.size(), 1u);
    EXPECT_EQ(result.kept[0], R"(BURLIX_METADATA_JSON={"sound":"pop","trimmed":{"backup":{"relativePath":)"
                              R"("Routine/pop-20240105-101530-123-0A1B2C3D.flac","runID":)"
                              R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}})");
    EXPECT_EQ(result.dropped, 0u);
}

TEST(CommentGate, DetectorKeepsThePublicPrefix) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"native:standard", "native"}, {":x:y", "x"},    {"shadow:lib:abc", "shadow:lib:abc"},
        {"", ""},                      {":::", ":::"},   {"roviro", "roviro"},
        {"a::b", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipMetadataPrivacy::detector(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace comment_gate_tests
}  // namespace burlix
