// Writing and replacing the comment block of FLAC clips, and describing their metadata layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/FLACTestSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"

namespace burlix {
namespace flac_metadata_rewrite_tests {
namespace {

using test::flacBlock;
using test::vorbisCommentPayload;
using MetadataError = FLACMetadata::MetadataError;
using FLACMetadata::RewriteLayout;

const std::string streamInfo(34, '\x01');
const std::string audio = "\xFF\xF8 pretend audio frames";

struct WriterHooks {
    ~WriterHooks() { FLACWriter::isProtected = [](const std::filesystem::path&) { return false; }; }
};

// A real clip written by the writer, with comments put in by hand.
std::filesystem::path clipWithComments(const test::TempDir& dir, const std::string& name,
                                       const std::vector<std::string>& comments) {
    const auto clip = dir / name;
    EXPECT_TRUE(FLACWriter::writeMono(test::clickSamples(9000), 44'100, clip));
    test::setFLACComments(clip, comments);
    return clip;
}

TEST(FLACMetadataEncode, PayloadsAndTheirLimits) {
    auto empty = FLACMetadata::encodeVorbisComment("Burlix", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::string("\x06\0\0\0Burlix\0\0\0\0", 14));
    EXPECT_EQ(*FLACMetadata::encodeVorbisComment("v", {"A=1", "ü"}), vorbisCommentPayload("v", {"A=1", "ü"}));

    struct Case {
        const char* name;
        std::string vendor;
        std::vector<std::string> comments;
        std::optional<MetadataError> error;
    };
    const std::int64_t limit = FLACMetadata::maximumBlockLength;
    const Case cases[] = {
        {"largest vendor", std::string(static_cast<std::size_t>(limit - 8), 'v'), {}, std::nullopt},
        {"vendor one byte too long", std::string(static_cast<std::size_t>(limit - 7), 'v'), {}, MetadataError::metadataBlockTooLarge},
        {"comment filling the block", "", {std::string(static_cast<std::size_t>(limit - 12), 'c')}, std::nullopt},
        {"comment one byte too long", "", {std::string(static_cast<std::size_t>(limit - 11), 'c')}, MetadataError::metadataBlockTooLarge},
        {"too many comments", std::string(static_cast<std::size_t>(limit - 8 - 4), 'v'), {"", ""}, MetadataError::metadataBlockTooLarge},
        {"vendor not UTF-8", "\xff", {}, MetadataError::invalidVorbisComment},
        {"comment not UTF-8", "v", {"A=\xc3"}, MetadataError::invalidVorbisComment},
    };
    for (const auto& c : cases) {
        auto payload = FLACMetadata::encodeVorbisComment(c.vendor, c.comments);
        ASSERT_EQ(payload.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(payload.error(), *c.error) << c.name;
        } else {
            EXPECT_LE(static_cast<std::int64_t>(payload->size()), limit) << c.name;
        }
    }
}

TEST(FLACMetadataLayout, DescribesOffsetsCommentsAndAdmission) {
    const std::string comment = flacBlock(4, vorbisCommentPayload("other", {"A=1", "B=2"}), false);
    auto described = FLACMetadata::layout("fLaC" + flacBlock(0, streamInfo, false) + comment +
                                          flacBlock(1, std::string(10, '\0'), true) + audio);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->audioOffset, 4 + 38 + static_cast<std::int64_t>(comment.size()) + 14);
    EXPECT_EQ(described->streamInfo, streamInfo);
    EXPECT_EQ(described->vendor, "other");
    EXPECT_EQ(described->comments, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_TRUE(described->metadataAdmitted);
    EXPECT_EQ(described->pcmMD5(), std::string(16, '\x01'));

    auto bare = FLACMetadata::layout("fLaC" + flacBlock(0, streamInfo, true));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->vendor, "Burlix");
    EXPECT_TRUE(bare->comments.empty());
    EXPECT_EQ(FLACMetadata::Layout{}.pcmMD5(), "");

    struct Case {
        const char* name;
        std::string block;
        bool admitted;
    };
    const Case cases[] = {
        {"zero padding", flacBlock(1, std::string(5, '\0'), true), true},
        {"padding with one byte 0x01", flacBlock(1, std::string(4, '\0') + "\x01", true), false},
        {"seek table of 36 bytes", flacBlock(3, std::string(36, '\0'), true), true},
        {"seek table of 19 bytes", flacBlock(3, std::string(19, '\0'), true), false},
        {"application block", flacBlock(2, "abcd", true), false},
        {"picture", flacBlock(6, std::string(40, '\0'), true), false},
    };
    for (const auto& c : cases) {
        auto layout = FLACMetadata::layout("fLaC" + flacBlock(0, streamInfo, false) + c.block + audio);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->metadataAdmitted, c.admitted) << c.name;
        auto replaced = FLACMetadata::replacingVorbisComments("fLaC" + flacBlock(0, streamInfo, false) + c.block + audio,
                                                              {"A=1"}, 0);
        EXPECT_EQ(replaced.has_value(), c.admitted) << c.name;
        if (!c.admitted) {
            EXPECT_EQ(replaced.error(), MetadataError::unadmittedMetadataBlock) << c.name;
        }
    }
    // A damaged comment block is an error, not a layout.
    auto damaged = FLACMetadata::layout("fLaC" + flacBlock(0, streamInfo, false) +
                                        flacBlock(4, vorbisCommentPayload("v", {"A"}) + "x", true));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), MetadataError::invalidVorbisComment);
}

TEST(FLACMetadataLayout, TheVerbatimEncoderLeavesTheSignatureZero) {
    auto layout = FLACMetadata::layout(*FLACWriter::verbatimStream(test::clickSamples(10), 44'100));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->pcmMD5(), std::string(16, '\0'));
}

// A file of STREAMINFO, a 100-byte comment payload and 4,096 bytes of padding: audio at 4,246.
std::string paddedClip() {
    const std::string payload = vorbisCommentPayload("Burlix", {std::string(100 - 18, 'c')});
    EXPECT_EQ(payload.size(), 100u);
    return "fLaC" + flacBlock(0, streamInfo, false) + flacBlock(4, payload, false) +
           flacBlock(1, std::string(4096, '\0'), true) + audio;
}

TEST(FLACMetadataReplace, PaddingAbsorbsTheDifferenceOrTheMetadataIsRebuilt) {
    const std::string old = paddedClip();
    ASSERT_EQ(FLACMetadata::layout(old)->audioOffset, 4246);
    struct Case {
        std::int64_t payload;  // size of the new comment payload
        RewriteLayout layout;
        std::optional<std::int64_t> paddingBlock;  // its payload size, none without one
        std::int64_t audioOffset;
    };
    const std::int64_t asked = 512;
    const Case cases[] = {
        {200, RewriteLayout::inPlace, 3996, 4246},
        {4200, RewriteLayout::inPlace, std::nullopt, 4246},
        {4197, RewriteLayout::rebuilt, asked, 4 + 38 + 4 + 4197 + 4 + asked},
        {4198, RewriteLayout::rebuilt, asked, 4 + 38 + 4 + 4198 + 4 + asked},
        {4199, RewriteLayout::rebuilt, asked, 4 + 38 + 4 + 4199 + 4 + asked},
        {4300, RewriteLayout::rebuilt, asked, 4 + 38 + 4 + 4300 + 4 + asked},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> comments{"N=" + std::string(static_cast<std::size_t>(c.payload - 20), 'n')};
        auto replaced = FLACMetadata::replacingVorbisComments(old, comments, asked);
        ASSERT_TRUE(replaced) << c.payload;
        EXPECT_EQ(replaced->layout, c.layout) << c.payload;
        auto parsed = FLACMetadata::parse(replaced->data);
        ASSERT_TRUE(parsed) << c.payload;
        EXPECT_EQ(parsed->audioOffset, c.audioOffset) << c.payload;
        ASSERT_EQ(parsed->blocks.size(), c.paddingBlock ? 3u : 2u) << c.payload;
        EXPECT_EQ(parsed->blocks[1].type, 4);
        EXPECT_EQ(static_cast<std::int64_t>(parsed->blocks[1].payload.size()), c.payload);
        if (c.paddingBlock) {
            EXPECT_EQ(parsed->blocks[2].type, 1);
            EXPECT_EQ(static_cast<std::int64_t>(parsed->blocks[2].payload.size()), *c.paddingBlock) << c.payload;
        }
        EXPECT_TRUE(replaced->data.ends_with(audio));
        EXPECT_EQ(FLACMetadata::layout(replaced->data)->comments, comments);
    }
    EXPECT_EQ(rawValue(RewriteLayout::inPlace), "padding");
    EXPECT_EQ(fromRawValue<RewriteLayout>("rebuilt"), RewriteLayout::rebuilt);
}

TEST(FLACMetadataReplace, RefusesWhatItCannotRewrite) {
    const std::string old = paddedClip();
    auto negative = FLACMetadata::replacingVorbisComments("fLaC" + flacBlock(0, streamInfo, true) + audio, {"A=1"}, -5);
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->layout, RewriteLayout::rebuilt);
    EXPECT_EQ(FLACMetadata::parse(negative->data)->blocks.back().payload, "");  // a padding block of 0 bytes

    struct Case {
        const char* name;
        std::string data;
        std::int64_t padding;
        MetadataError error;
    };
    const Case cases[] = {
        {"padding too large", old, FLACMetadata::maximumBlockLength + 1, MetadataError::metadataBlockTooLarge},
        {"not FLAC", "RIFF....WAVEfmt ", 0, MetadataError::invalidContainer},
        {"damaged comment block",
         "fLaC" + flacBlock(0, streamInfo, false) + flacBlock(4, vorbisCommentPayload("v", {"A=1"}) + "x", true) + audio, 0,
         MetadataError::invalidVorbisComment},
    };
    for (const auto& c : cases) {
        auto replaced = FLACMetadata::replacingVorbisComments(c.data, {"A=1"}, c.padding);
        ASSERT_FALSE(replaced) << c.name;
        EXPECT_EQ(replaced.error(), c.error) << c.name;
    }
}

TEST(FLACMetadataWrite, MergesOrReplacesComments) {
    WriterHooks restore;
    const test::TempDir dir("comments");
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        std::vector<std::string> added;
        bool replacing;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"keys match ignoring case, new ones last", {"TITLE=a", "X=1"}, {"title=b"}, false, {"X=1", "title=b"}},
        {"a bare word replaces nothing", {"NOTE=kept", "X=1"}, {"NOTE"}, false, {"NOTE=kept", "X=1", "NOTE"}},
        {"an existing bare word survives", {"NOTE", "A=1"}, {"A=2", "B=3"}, false, {"NOTE", "A=2", "B=3"}},
        {"only the text before the first = is the key", {"A=b=c", "A_B=1"}, {"a=x=y"}, false, {"A_B=1", "a=x=y"}},
        {"replacing keeps only the new", {"TITLE=a", "X=1", "NOTE"}, {"title=b"}, true, {"title=b"}},
        {"no old comments", {}, {"A=1", "A=2"}, false, {"A=1", "A=2"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto clip = clipWithComments(dir, fmt::format("clip{}.flac", index++), c.existing);
        const auto hash = AudioHash::sha256OfFLAC(clip);
        ASSERT_TRUE(FLACMetadata::writeVorbisComments(c.added, clip, c.replacing)) << c.name;
        EXPECT_EQ(*FLACMetadata::readVorbisComments(clip), c.expected) << c.name;
        EXPECT_EQ(test::metaflacTags(clip), c.expected) << c.name;
        EXPECT_TRUE(test::flacAccepts(clip)) << c.name;
        EXPECT_EQ(AudioHash::sha256OfFLAC(clip), hash) << c.name;
        auto layout = FLACMetadata::layout(test::readFile(clip));
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->vendor, "Burlix");
    }
}

TEST(FLACMetadataWrite, KeepsOtherBlocksInOrderAndPutsTheCommentsLast) {
    const test::TempDir dir("comments");
    const auto clip = dir / "clip.flac";
    ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(30'000), 44'100, clip));
    ASSERT_EQ(test::runTool("metaflac --add-seekpoint=1s --add-padding=300 " + test::quoted(clip)).exitCode, 0);
    const auto before = FLACMetadata::parse(test::readFile(clip));
    ASSERT_TRUE(before);
    std::vector<int> typesBefore;
    for (const auto& block : before->blocks) {
        if (block.type != 4) typesBefore.push_back(block.type);
    }
    ASSERT_TRUE(FLACMetadata::writeVorbisComments({"A=1"}, clip, false));
    const auto after = FLACMetadata::parse(test::readFile(clip));
    ASSERT_TRUE(after);
    std::vector<int> typesAfter;
    for (const auto& block : after->blocks) typesAfter.push_back(block.type);
    typesBefore.push_back(4);
    EXPECT_EQ(typesAfter, typesBefore);
    EXPECT_EQ(after->blocks[0].payload, before->blocks[0].payload);
    EXPECT_TRUE(test::flacAccepts(clip));
}

TEST(FLACMetadataWrite, FailuresLeaveTheFileAsItWas) {
    WriterHooks restore;
    const test::TempDir dir("comments");
    const auto notFLAC = dir / "notes.txt";
    test::writeFile(notFLAC, "not a clip");
    // An empty list does not even read the file.
    EXPECT_TRUE(FLACMetadata::writeVorbisComments({}, notFLAC, true));
    EXPECT_TRUE(FLACMetadata::writeVorbisComments({}, dir / "missing.flac", true));

    const auto picture = clipWithComments(dir, "picture.flac", {"A=1"});
    // The smallest PNG head metaflac takes: the signature and a 1 × 1 IHDR chunk.
    test::writeFile(dir / "cover.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde", 33));
    ASSERT_EQ(test::runTool("metaflac --import-picture-from=" + test::quoted(dir / "cover.png") + " " +
                            test::quoted(picture)).exitCode, 0);
    const auto damaged = dir / "damaged.flac";
    test::writeFile(damaged, "fLaC" + flacBlock(0, streamInfo, false) +
                                 flacBlock(4, vorbisCommentPayload("v", {"A=1"}) + "x", true) + audio);
    const auto seekTable = dir / "seektable.flac";
    test::writeFile(seekTable, "fLaC" + flacBlock(0, streamInfo, false) + flacBlock(3, std::string(19, '\0'), true) + audio);
    const auto protectedClip = clipWithComments(dir, "protected.flac", {"A=1"});
    FLACWriter::isProtected = [&](const std::filesystem::path& url) { return url == protectedClip; };

    struct Case {
        const char* name;
        std::filesystem::path file;
        std::optional<int> posix;
        std::optional<MetadataError> metadata;
    };
    const Case cases[] = {
        {"not FLAC", notFLAC, std::nullopt, MetadataError::invalidContainer},
        {"missing", dir / "missing.flac", ENOENT, std::nullopt},
        {"a picture block", picture, std::nullopt, MetadataError::unadmittedMetadataBlock},
        {"a seek table of 19 bytes", seekTable, std::nullopt, MetadataError::unadmittedMetadataBlock},
        {"trailing bytes in the comments", damaged, std::nullopt, MetadataError::invalidVorbisComment},
        {"protected", protectedClip, EPERM, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string before = std::filesystem::exists(c.file) ? test::readFile(c.file) : "";
        auto written = FLACMetadata::writeVorbisComments({"B=2"}, c.file, false);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().metadata, c.metadata) << c.name;
        EXPECT_EQ(written.error().file ? std::optional<int>(written.error().file->code) : std::nullopt, c.posix) << c.name;
        if (std::filesystem::exists(c.file)) {
            EXPECT_EQ(test::readFile(c.file), before) << c.name;
        }
    }
    // Only the clip itself is left in the folder: no temporary survives a refusal.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(FLACMetadataWrite, TheRewrittenClipKeepsItsModeAndTags) {
    const test::TempDir dir("comments");
    test::requireUserXattrs(dir.path());
    const auto clip = clipWithComments(dir, "clip.flac", {"A=1"});
    ASSERT_EQ(::chmod(clip.c_str(), 0640), 0);
    ASSERT_TRUE(XAttr::set(clip, "com.apple.metadata:_kMDItemUserTags", "tags").has_value());
    ASSERT_TRUE(FLACMetadata::writeVorbisComments({"B=2"}, clip, false));
    struct stat status {};
    ASSERT_EQ(::stat(clip.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(XAttr::get(clip, "com.apple.metadata:_kMDItemUserTags").value_or("lost"), "tags");
    EXPECT_EQ(*FLACMetadata::readVorbisComments(clip), (std::vector<std::string>{"A=1", "B=2"}));
}

}  // namespace
}  // namespace flac_metadata_rewrite_tests
}  // namespace burlix
