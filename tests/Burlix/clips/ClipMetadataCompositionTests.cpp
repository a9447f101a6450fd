// The comments embedded into clips: what a real clip carries after capture (judged by metaflac
// and jq, and by its raw bytes), the composition rules as one table, sibling primaries on disk,
// and the comparison the rewrite relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Digest.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_composition_tests {
namespace {

namespace fs = std::filesystem;
namespace Sync = ClipMetadataSync;
using nlohmann::json;

constexpr const char* detectionID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> keysOf(const std::vector<std::string>& comments) {
    std::vector<std::string> keys;
    for (const std::string& comment : comments) keys.push_back(comment.substr(0, comment.find('=')));
    return keys;
}

std::string valueOf(const std::vector<std::string>& comments, const std::string& key) {
    for (const std::string& comment : comments) {
        if (comment.starts_with(key + "=")) return comment.substr(key.size() + 1);
    }
    return "<absent>";
}

// A day folder with real clips and their sidecars.
class DayFolder : public ::testing::Test {
protected:
    fs::path clip(const std::string& name, const json& sidecar, const fs::path& folder = {}) {
        const fs::path at = (folder.empty() ? day_ : folder) / name;
        fs::create_directories(at.parent_path());
        const std::vector<float> samples = test::clickSamples(4410);
        EXPECT_TRUE(FLACWriter::writeMono(samples, 44100, at));
        fs::create_directories(CaptureLayout::metadataURL(at).parent_path());
        test::writeFile(CaptureLayout::metadataURL(at), sidecar.dump());
        return at;
    }

    test::TempDir root_{"composition"};
    fs::path day_ = root_.path() / "2026-01-02";
};

TEST_F(DayFolder, ACapturedClipCarriesOnlyPublicMetadata) {
    const json sidecar = {
        {"detectionID", detectionID},
        {"sound", "pop"},
        {"source", "native"},
        {"detector", "native-roviro:standard"},
        {"transcript", "call my bank at home"},
        {"inputDevice", {{"name", "Jabra Link 3800"}}},
        {"model", "alices-private-voice-model"},
        {"sourceFile", "/home/alice/Recordings/private.flac"},
        {"secretNote", "meet-at-noon"},
        {"sequence", {{"outcome", "completed"}}},
        {"action", {{"result", "acted"}}},
        {"soundAreas", json::array({json::array({0.125, 0.25})})},
    };
    const fs::path at = clip("pop-20260102-150405-000-6F9619FF.flac", sidecar);
    const std::vector<std::string> starting = {
        "ENCODER=Burlix",
        "BURLIX_SCHEMA_VERSION=3",
        "BURLIX_SOURCE=native",
        "BURLIX_DETECTOR=native-roviro:standard",
        "BURLIX_INPUT_DEVICE=Jabra Link 3800",
        "BURLIX_METADATA_JSON=" + sidecar.dump(),
        "BURLIX_RECOGNITION_CONFIDENCE=0.9100",
    };

    const std::vector<std::string> comments =
        Sync::captureComments(starting, at, sidecar, {"Speech", "Korvath", "Dinner with Alice"});
    ASSERT_TRUE(FLACMetadata::writeVorbisComments(comments, at, true));

    EXPECT_TRUE(test::flacAccepts(at));
    const std::vector<std::string> tags = test::metaflacTags(at);
    EXPECT_EQ(keysOf(tags), (std::vector<std::string>{"ENCODER", "BURLIX_SCHEMA_VERSION", "BURLIX_SOURCE", "BURLIX_DETECTOR",
                                                      "BURLIX_RECOGNITION_CONFIDENCE", "BURLIX_METADATA_JSON",
                                                      "BURLIX_EMBED_VERSION", "BURLIX_INPUT_DEVICE_KEY",
                                                      "BURLIX_VERDICT_TAGS", "BURLIX_SPEECH_DETECTED",
                                                      "BURLIX_SEQUENCE_OUTCOME", "BURLIX_ACTION_RESULT",
                                                      "BURLIX_SOUND_AREAS"}));
    EXPECT_EQ(valueOf(tags, "BURLIX_DETECTOR"), "native-roviro");
    EXPECT_EQ(valueOf(tags, "BURLIX_INPUT_DEVICE_KEY"), Digest::sha256Hex(std::string_view("Jabra Link 3800")));
    EXPECT_EQ(valueOf(tags, "BURLIX_VERDICT_TAGS"), "Korvath,Speech");
    EXPECT_EQ(valueOf(tags, "BURLIX_SPEECH_DETECTED"), "yes");
    EXPECT_EQ(valueOf(tags, "BURLIX_SEQUENCE_OUTCOME"), "completed");
    EXPECT_EQ(valueOf(tags, "BURLIX_ACTION_RESULT"), "acted");
    EXPECT_EQ(valueOf(tags, "BURLIX_SOUND_AREAS"), "[[0.125,0.25]]");

    const std::string embedded = "metaflac --show-tag=BURLIX_METADATA_JSON " + test::quoted(at) +
                                 " | sed 's/^BURLIX_METADATA_JSON=//' | jq -c ";
    EXPECT_EQ(test::runTool(embedded + "'[.detectionID, .detector, .sound, .verdictTags, .embedVersion]'").output,
              std::string("[\"") + detectionID + "\",\"native-roviro\",\"pop\",[\"Korvath\",\"Speech\"],1]\n");
    EXPECT_EQ(test::runTool(embedded + "'.speechDetected'").output, "{\"any\":true,\"speechTag\":true,\"transcript\":true}\n");
    EXPECT_EQ(test::runTool(embedded + "'.inputDevice | keys'").output, "[\"calibrationIdentity\"]\n");
    EXPECT_EQ(test::runTool(embedded + "'[has(\"transcript\"), has(\"model\"), has(\"sourceFile\"), has(\"secretNote\")]'").output,
              "[false,false,false,false]\n");

    const std::string bytes = test::readFile(at);
    for (const char* secret : {"call my bank", "Jabra", "/home/alice", "alices-private-voice-model", "native-roviro:standard",
                               "meet-at-noon", "sourceFile", "Dinner with Alice"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
}

TEST(ClipMetadataComposition, CommentsFollowTheirRules) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        json sidecar;
        std::vector<std::string> tags;
        std::vector<std::string> present;  // exact comments that must be there
        std::vector<std::string> absent;   // keys that must not be there
    };
    const std::string deviceKey = Digest::sha256Hex(std::string_view("Jabra Link 3800"));
    const std::vector<Case> cases = {
        {"no tags still says so", {}, json::object(), {}, {"BURLIX_VERDICT_TAGS=", "BURLIX_SPEECH_DETECTED=no"}, {}},
        {"a blank transcript is no speech, the tag is",
         {}, {{"transcript", " \n\t"}}, {"Speech"}, {"BURLIX_SPEECH_DETECTED=yes", "BURLIX_VERDICT_TAGS=Speech"}, {}},
        {"no sequence or action, no flat outcome",
         {}, {{"sound", "pop"}}, {}, {}, {"BURLIX_SEQUENCE_OUTCOME", "BURLIX_ACTION_RESULT", "BURLIX_SOUND_AREAS"}},
        {"stale managed comments are replaced, never doubled",
         {"BURLIX_VERDICT_TAGS=Red", "BURLIX_METADATA_JSON={}", "BURLIX_EMBED_VERSION=0"},
         json::object(), {"Green"}, {"BURLIX_VERDICT_TAGS=Green", "BURLIX_EMBED_VERSION=1"}, {}},
        {"a stored detector is reduced to its public form",
         {"burlix_detector=native-roviro:standard"}, json::object(), {}, {"BURLIX_DETECTOR=native-roviro"}, {}},
        {"a stored device name becomes its key",
         {"BURLIX_INPUT_DEVICE=Jabra Link 3800"}, {{"inputDevice", {{"transport", "usb"}}}}, {},
         {"BURLIX_INPUT_DEVICE_KEY=" + deviceKey}, {"BURLIX_INPUT_DEVICE"}},
        {"the sidecar's device name wins over a stored key",
         {"BURLIX_INPUT_DEVICE_KEY=" + std::string(64, 'a')}, {{"inputDevice", {{"name", "Jabra Link 3800"}}}}, {},
         {"BURLIX_INPUT_DEVICE_KEY=" + deviceKey}, {}},
        {"unowned and private comments are dropped",
         {"TITLE=My evening", "BURLIX_SOURCE=/home/alice"}, json::object(), {}, {}, {"TITLE", "BURLIX_SOURCE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto composed = Sync::comments(c.stored, Sync::embeddedObject(c.sidecar, c.tags));
        ASSERT_TRUE(composed);
        for (const std::string& comment : c.present) EXPECT_TRUE(contains(*composed, comment)) << comment;
        const std::vector<std::string> keys = keysOf(*composed);
        for (const std::string& key : c.absent) EXPECT_FALSE(contains(keys, key)) << key;
        for (const std::string& key : Sync::managedKeys()) {
            EXPECT_LE(std::count(keys.begin(), keys.end(), key), 1) << key;
        }
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "BURLIX_METADATA_JSON"), 1);
    }
}

TEST(ClipMetadataComposition, SpeechEvidenceNamesOnlyWhatWasRecorded) {
    struct Case {
        json sidecar;
        std::vector<std::string> tags;
        json evidence;
    };
    const std::vector<Case> cases = {
        {json::object(), {}, {{"speechTag", false}, {"any", false}}},
        {{{"category", "speech"}}, {}, {{"speechTag", false}, {"model", true}, {"any", true}}},
        {{{"blocked", {{"blocker", "cough"}}}}, {}, {{"speechTag", false}, {"model", false}, {"any", false}}},
        {{{"blocked", {{"category", "speech"}}}}, {}, {{"speechTag", false}, {"model", true}, {"any", true}}},
        {{{"speechVeto", {{"vetoed", false}}}, {"transcript", "  "}},
         {"Voice"},
         {{"transcript", false}, {"speechTag", true}, {"vetoed", false}, {"any", true}}},
        {{{"speechVeto", {{"vetoed", "yes"}}}}, {"speech"}, {{"speechTag", false}, {"any", false}}},
        {{{"transcript", "\u00a0\u3000\r\n"}}, {}, {{"transcript", false}, {"speechTag", false}, {"any", false}}},
        {{{"transcript", " ok "}}, {}, {{"transcript", true}, {"speechTag", false}, {"any", true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Sync::speechDetected(c.sidecar, c.tags), c.evidence) << c.sidecar.dump();
}

TEST(ClipMetadataComposition, DeviceIdentityPrefersTheUID) {
    EXPECT_EQ(Sync::deviceIdentity({{"uid", "usb-mic-1"}, {"identity", "abc"}}), Digest::sha256Hex(std::string_view("usb-mic-1")));
    EXPECT_EQ(Sync::deviceIdentity({{"uid", ""}, {"identity", ""}}), "");
    EXPECT_EQ(Sync::deviceIdentity({{"uid", 5}}), std::nullopt);
}

TEST_F(DayFolder, ASiblingCarriesItsPrimarysLabelsOnlyWhenItsReferenceHolds) {
    test::requireUserXattrs(root_.path());
    const std::string otherID = "7F9619FF-8B86-D011-B42D-00C04FC964FF";
    const fs::path primary = clip("pop 1.flac", {{"detectionID", detectionID}, {"sound", "pop"}, {"transcript", "secret words"}});
    ASSERT_TRUE(FinderTags::write({{"Korvath", 1}, {"Private label", 0}}, primary));
    clip("x.FLAC", {{"sound", "pop"}});
    struct Case {
        const char* folder;
        json siblingOf;
        bool primary;
    };
    std::string lowerID = detectionID;
    std::ranges::transform(lowerID, lowerID.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
    const std::vector<Case> cases = {
        {"Siblings", {{"clip", "pop 1.flac"}, {"detectionID", detectionID}}, true},
        {"Siblings", {{"clip", "pop 1.flac"}, {"detectionID", lowerID}}, true},
        {"Siblings", {{"clip", "pop 1.flac"}}, true},
        {"Siblings", {{"clip", "x.FLAC"}}, true},
        {"Siblings", {{"clip", "pop 1.flac"}, {"detectionID", otherID}}, false},
        {"Siblings", {{"clip", "../pop 1.flac"}}, false},
        {"Siblings", {{"clip", "pop 1.wav"}}, false},
        {"Siblings", {{"clip", ".."}}, false},
        {"Siblings", {{"clip", "missing.flac"}}, false},
        {"Others", {{"clip", "pop 1.flac"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.siblingOf.dump());
        const json sidecar = {{"sound", "pop"}, {"siblingOf", c.siblingOf}};
        const fs::path sibling = clip("pop 1 mic2.flac", sidecar, day_ / c.folder);
        const json object = Sync::embeddedObject(sidecar, {}, Sync::primaryLabels(sibling));
        EXPECT_EQ(object.contains("primary"), c.primary);
        const std::vector<std::string> comments = Sync::captureComments({"ENCODER=Burlix"}, sibling, sidecar, {});
        const json embedded = json::parse(valueOf(comments, "BURLIX_METADATA_JSON"));
        EXPECT_EQ(embedded.contains("primary"), c.primary);
        if (c.primary && c.siblingOf["clip"] == "pop 1.flac") {
            EXPECT_EQ(embedded["primary"]["verdictTags"], json::array({"Korvath"}));
            EXPECT_EQ(embedded["primary"]["speechDetected"]["transcript"], true);
            EXPECT_FALSE(embedded["primary"].contains("transcript"));
        }
    }
}

TEST(ClipMetadataComposition, PrimaryLabelsRefuseAnOversizedSidecar) {
    test::TempDir root("oversized");
    const fs::path sibling = root.path() / "Siblings" / "s.flac";
    fs::create_directories(CaptureLayout::metadataURL(sibling).parent_path());
    fs::create_directories(CaptureLayout::metadataURL(root.path() / "p.flac").parent_path());
    test::writeFile(CaptureLayout::metadataURL(root.path() / "p.flac"), "{}");
    std::string padded = R"({"siblingOf":{"clip":"p.flac"},"pad":")" + std::string(8 * 1024 * 1024, 'x') + "\"}";
    test::writeFile(CaptureLayout::metadataURL(sibling), padded);
    EXPECT_FALSE(Sync::primaryLabels(sibling).has_value());
    test::writeFile(CaptureLayout::metadataURL(sibling), R"({"siblingOf":{"clip":"p.flac"}})");
    EXPECT_TRUE(Sync::primaryLabels(sibling).has_value());
}

TEST(ClipMetadataComposition, CommentsMatchWhenTheySayTheSame) {
    const std::string object = R"({"embedVersion":1,"sound":"pop","verdictTags":["Red"]})";
    const std::string reordered = R"({ "verdictTags" : ["Red"], "sound":"pop", "embedVersion":1 })";
    const std::string repeated = R"({"embedVersion":1,"sound":"pop","sound":"pop","verdictTags":["Red"]})";
    const std::vector<std::string> base = {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + object, "BURLIX_VERDICT_TAGS=Red"};
    struct Case {
        const char* name;
        std::vector<std::string> other;
        bool match;
    };
    const std::vector<Case> cases = {
        {"identical", base, true},
        {"keys in another order", {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + reordered, "BURLIX_VERDICT_TAGS=Red"}, true},
        {"JSON key in lower case", {"ENCODER=Burlix", "burlix_metadata_json=" + reordered, "BURLIX_VERDICT_TAGS=Red"}, true},
        {"a repeated key", {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + repeated, "BURLIX_VERDICT_TAGS=Red"}, false},
        {"one more comment", {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + object, "BURLIX_VERDICT_TAGS=Red", "BURLIX_EMBED_VERSION=1"}, false},
        {"a flat comment one character off", {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + object, "BURLIX_VERDICT_TAGS=Rod"}, false},
        {"another object", {"ENCODER=Burlix", R"(BURLIX_METADATA_JSON={"embedVersion":1})", "BURLIX_VERDICT_TAGS=Red"}, false},
        {"a field the schema refuses", {"ENCODER=Burlix", R"(BURLIX_METADATA_JSON={"transcript":"x"})", "BURLIX_VERDICT_TAGS=Red"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sync::commentsMatch(base, c.other), c.match) << c.name;
        EXPECT_EQ(Sync::commentsMatch(c.other, base), c.match) << c.name << " (reversed)";
    }
}

TEST(ClipMetadataComposition, AComposedListMatchesItselfAfterTheGate) {
    const json sidecar = {{"sound", "pop"}, {"detectionID", detectionID}, {"soundAreas", json::array({json::array({0.5, 1.0})})}};
    auto first = Sync::comments({"ENCODER=Burlix"}, Sync::embeddedObject(sidecar, {"Red"}));
    ASSERT_TRUE(first);
    auto again = Sync::comments(*first, Sync::embeddedObject(sidecar, {"Red"}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(Sync::commentsMatch(*again, *first));
}

}  // namespace
}  // namespace clip_metadata_composition_tests
}  // namespace burlix
