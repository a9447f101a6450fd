// The content identity of a clip: what it reads out of a real encoded clip (checked against
// metaflac and sha256sum), what a comment-only change keeps, the streams it refuses, and its JSON
// form read back.
#include "Burlix/clips/DuplicateDoubles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/FLACWriter.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace duplicate_doubles_tests {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class DuplicateDoublesIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FLACWriter::writeMono(clickSamples(22050), 44100, clip).has_value());
        bytes = readFile(clip);
    }
    TempDir temp{"identity"};
    fs::path clip = temp / "double.flac";
    std::string bytes;
};

TEST_F(DuplicateDoublesIdentity, AnEncodedClipGivesWhatTheToolsRead) {
    const auto identity = DuplicateDoubles::identity(bytes);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->sampleRate, 44100u);
    EXPECT_EQ(identity->sampleCount, 22050u);
    EXPECT_EQ(identity->pcmMD5, trimmed(runTool("metaflac --show-md5sum " + quoted(clip)).output));
    EXPECT_EQ(identity->fileSha256, runTool("sha256sum " + quoted(clip) + " | cut -c1-64").output.substr(0, 64));

    // The same audio with other comments: only the file's own hash differs.
    auto relabelled = FLACMetadata::replacingVorbisComments(bytes, {"BURLIX_METADATA_JSON={\"a\":1}"}, 4096);
    ASSERT_TRUE(relabelled.has_value());
    const auto other = DuplicateDoubles::identity(relabelled->data);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->fileSha256, identity->fileSha256);
    EXPECT_EQ(other->audioFramesSha256, identity->audioFramesSha256);
    EXPECT_EQ(other->streamInfoSha256, identity->streamInfoSha256);
    EXPECT_EQ(other->pcmMD5, identity->pcmMD5);
    EXPECT_EQ(other->sampleCount, identity->sampleCount);
}

TEST_F(DuplicateDoublesIdentity, StreamsWithoutCountsOrNotFLACAreRefused) {
    // STREAMINFO starts after "fLaC" and the 4-byte block header; its bytes 10 … 17 pack the
    // rate (20 bits) and the sample count (low 36 bits).
    std::string noSamples = bytes;
    for (std::size_t i = 8 + 13; i < 8 + 18; ++i) noSamples[i] = static_cast<char>(i == 8 + 13 ? noSamples[i] & 0xF0 : 0);
    std::string noRate = bytes;
    noRate[8 + 10] = noRate[8 + 11] = 0;
    noRate[8 + 12] = static_cast<char>(noRate[8 + 12] & 0x0F);
    const struct {
        const char* name;
        std::string data;
        DuplicateDoubles::Error error;
    } cases[] = {
        {"sample count 0", noSamples, DuplicateDoubles::Failure::unsafe},
        {"sample rate 0", noRate, DuplicateDoubles::Failure::unsafe},
        {"not FLAC", "RIFF....WAVE", FLACMetadata::MetadataError::invalidContainer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = DuplicateDoubles::identity(c.data);
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(identity.error(), c.error);
    }
}

TEST_F(DuplicateDoublesIdentity, TheJSONFormReadsBackAndNeedsEveryKey) {
    const auto identity = DuplicateDoubles::identity(bytes);
    ASSERT_TRUE(identity.has_value());
    const json::Value written = identity->toJSON();
    EXPECT_EQ(DuplicateDoubles::Identity::fromJSON(written), *identity);
    for (const char* key : {"fileSha256", "audioFramesSha256", "streamInfoSha256", "pcmMD5", "sampleCount", "sampleRate"}) {
        json::Value missing = written;
        missing.erase(key);
        EXPECT_FALSE(DuplicateDoubles::Identity::fromJSON(missing).has_value()) << key;
    }
    for (const json::Value& count : {json::Value(-1), json::Value(2.5), json::Value(true), json::Value("22050")}) {
        json::Value wrong = written;
        wrong["sampleCount"] = count;
        EXPECT_FALSE(DuplicateDoubles::Identity::fromJSON(wrong).has_value()) << count.dump();
    }
}

}  // namespace
}  // namespace duplicate_doubles_tests
}  // namespace burlix::test
