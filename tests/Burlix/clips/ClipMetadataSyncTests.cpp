#include "Burlix/clips/ClipMetadataSync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "Platform/UserDefaults.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_sync_tests {
namespace {

TEST(ClipMetadataSync, OnlyVisibleFlacClipsOutsideBackupsAreScheduled) {
    std::vector<std::string> scheduled;
    ClipMetadataSync::scheduler = [&](const std::filesystem::path& clip, const std::string& reason, bool observeTags) {
        scheduled.push_back(clip.filename().string() + " " + reason + (observeTags ? " tags" : ""));
    };
    ClipMetadataSync::schedule("/r/d/a.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/B.FLAC", "watch", false);
    ClipMetadataSync::schedule("/r/d/.untrimmed/c.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/.untrimmed/../c.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/d.wav", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/.hidden.flac", "sidecar", true);
    ClipMetadataSync::scheduler = {};
    EXPECT_EQ(scheduled, (std::vector<std::string>{"a.flac sidecar tags", "B.FLAC watch"}));
}

TEST(ClipMetadataSync, OnceInstalledASidecarWriteAsksForItsClipsRewriteAndTags) {
    test::TempDir root("sidecar-sync");
    const std::filesystem::path clip = root.path() / "day" / "pop 1.flac";
    std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    test::writeFile(CaptureLayout::metadataURL(clip), "{}");
    ClipMetadataSync::install();
    std::vector<std::string> scheduled;
    ClipMetadataSync::scheduler = [&](const std::filesystem::path& asked, const std::string& reason, bool observeTags) {
        scheduled.push_back(asked.filename().string() + " " + reason + (observeTags ? " tags" : ""));
    };
    EXPECT_TRUE(SidecarStore::update(CaptureLayout::metadataURL(clip), true, [](json::Value& object) { object["a"] = 1; }));
    EXPECT_TRUE(SidecarStore::update(CaptureLayout::metadataURL(clip), false, [](json::Value& object) { object["a"] = 2; }));
    ClipMetadataSync::scheduler = {};
    SidecarStore::scheduleClipSync = {};
    EXPECT_EQ(scheduled, (std::vector<std::string>{"pop 1.flac sidecar tags"}));
}


TEST(ClipMetadataSync, AClipIsNamedByItsDetectionOrAnOpaqueDigest) {
    test::TempDir root("clip-id");
    const std::filesystem::path clip = root.path() / "day" / "pop 1.flac";
    std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    const std::string hashed = "p:" + Digest::sha256Hex(clip.string()).substr(0, 12);
    struct Case {
        std::optional<std::string> sidecar;  // none: no sidecar file
        std::string id;
    };
    const std::vector<Case> cases = {
        {R"({"detectionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {R"({"detectionID":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
        {R"({"detectionID":"abc"})", hashed},
        {R"({"detectionID":5})", hashed},
        {R"([1,2])", hashed},
        {"not json", hashed},
        {std::nullopt, hashed},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(CaptureLayout::metadataURL(clip));
        if (c.sidecar) test::writeFile(CaptureLayout::metadataURL(clip), *c.sidecar);
        EXPECT_EQ(ClipMetadataSync::clipID(clip), c.id) << c.sidecar.value_or("no sidecar");
    }
    EXPECT_EQ(hashed.size(), 14u);
    EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef", 2), std::string::npos) << hashed;
    EXPECT_EQ(ClipMetadataSync::clipID(root.path() / "day" / "x" / ".." / "pop 1.flac"), hashed) << "the standardised path";

    // A sidecar too large to be one is not read.
    const std::string id = R"({"detectionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","pad":")";
    test::writeFile(CaptureLayout::metadataURL(clip), id + std::string(8 * 1024 * 1024, ' ') + "\"}");
    EXPECT_EQ(ClipMetadataSync::clipID(clip), hashed);

    // A link in the sidecar's place, to another clip's sidecar, is never followed: the line that
    // names this clip must not name the other.
    const std::filesystem::path other = root.path() / "elsewhere" / "other.json";
    std::filesystem::create_directories(other.parent_path());
    test::writeFile(other, R"({"detectionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    std::filesystem::remove(CaptureLayout::metadataURL(clip));
    std::filesystem::create_symlink(other, CaptureLayout::metadataURL(clip));
    EXPECT_EQ(ClipMetadataSync::clipID(clip), hashed);
}

TEST(ClipMetadataSync, ErrorsHaveTheirShortCodes) {
    using Sync = ClipMetadataSync::SyncError;
    const std::vector<std::pair<ClipMetadataSync::Error, std::string_view>> cases = {
        {Sync::writeFailed(EIO), "write-failed"},
        {Sync::swapFailed(EXDEV), "swap-failed"},
        {Sync::attributesNotCopied({"copy"}), "attributes-not-copied"},
        {Sync::readFailed(), "read-failed"},
        {ClipMetadataSync::PrivacyError::metadataRejected, "privacy-rejected"},
        {FLACMetadata::MetadataError::unadmittedMetadataBlock, "invalid-flac"},
        {FLACMetadata::MetadataError::invalidContainer, "invalid-flac"},
        {ClipMetadataRecovery::RecoveryError::capacity, "recovery-unavailable"},
        {ClipMetadataRecovery::RecoveryError::corrupt, "recovery-unavailable"},
        {ClipFileError::posix(ENOENT), "error"},
        {PosixError{EACCES}, "error"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(ClipMetadataSync::code(error), code) << code;
    EXPECT_EQ(ClipMetadataSync::code(std::string("anything")), "error");
}

TEST(ClipMetadataSync, TheSwitchIsOnOnlyForABooleanTrue) {
    UserDefaults& defaults = UserDefaults::standard();
    EXPECT_FALSE(ClipMetadataSync::isEnabled()) << "off on a fresh install";
    const std::vector<std::pair<UserDefaults::Value, bool>> cases = {
        {UserDefaults::Value(true), true},
        {UserDefaults::Value(false), false},
        {UserDefaults::Value(std::int64_t{1}), false},
        {UserDefaults::Value(std::string("true")), false},
    };
    for (const auto& [value, enabled] : cases) {
        ASSERT_TRUE(defaults.set(ClipMetadataSync::enabledKey, value));
        EXPECT_EQ(ClipMetadataSync::isEnabled(), enabled);
    }
    ASSERT_TRUE(defaults.remove(ClipMetadataSync::enabledKey));
    EXPECT_FALSE(ClipMetadataSync::isEnabled());
}

TEST(ClipMetadataSync, AttributesAreReadWholeThroughALink) {
    test::TempDir root("attributes");
    test::requireUserXattrs(root.path());
    const std::filesystem::path file = root / "clip.flac";
    test::writeFile(file, "audio");
    ASSERT_TRUE(XAttr::set(file, "com.apple.metadata:_kMDItemUserTags", std::string("\0binary\xff", 8)));
    ASSERT_TRUE(XAttr::set(file, "empty", ""));
    std::filesystem::create_symlink(file, root / "link.flac");

    const ClipMetadataSync::Attributes expected = {{"com.apple.metadata:_kMDItemUserTags", std::string("\0binary\xff", 8)},
                                                   {"empty", ""}};
    EXPECT_EQ(ClipMetadataSync::checkedExtendedAttributes(file), expected);
    EXPECT_EQ(ClipMetadataSync::checkedExtendedAttributes(root / "link.flac"), expected);
    EXPECT_EQ(ClipMetadataSync::checkedExtendedAttributes(root / "missing.flac"),
              std::unexpected(ClipMetadataSync::SyncError::readFailed()));
}

TEST(ClipMetadataSync, AttributesChangingUnderTheReaderAreReadAgainFourTimesAtMost) {
    test::TempDir root("attributes-changing");
    test::requireUserXattrs(root.path());
    const std::filesystem::path file = root / "clip.flac";
    test::writeFile(file, "audio");
    ASSERT_TRUE(XAttr::set(file, "a", "1"));

    // Each reading's listed attribute vanishes before its value is read, and another appears.
    int changesLeft = 0;
    std::vector<int> attempts;
    ClipMetadataSync::attributeReadHook = [&](int attempt) {
        attempts.push_back(attempt);
        if (changesLeft == 0) return;
        --changesLeft;
        const bool aListed = XAttr::get(file, "a").has_value();
        ASSERT_TRUE(XAttr::remove(file, aListed ? "a" : "b"));
        ASSERT_TRUE(XAttr::set(file, aListed ? "b" : "a", "2"));
    };

    changesLeft = 3;
    auto settled = ClipMetadataSync::checkedExtendedAttributes(file);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(settled, (ClipMetadataSync::Attributes{{"b", "2"}}));

    attempts.clear();
    changesLeft = 4;
    EXPECT_EQ(ClipMetadataSync::checkedExtendedAttributes(file), std::unexpected(ClipMetadataSync::SyncError::readFailed()));
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    ClipMetadataSync::attributeReadHook = nullptr;
}

TEST(ClipMetadataSync, AnAccessListIsTextOnlyWhenItSaysMoreThanTheMode) {
    test::TempDir root("acl");
    const std::filesystem::path file = root / "clip.flac";
    test::writeFile(file, "audio");
    for (const std::filesystem::path& plain : {file, root / "missing.flac"}) {
        auto none = ClipMetadataSync::checkedAccessControl(plain);
        ASSERT_TRUE(none) << plain;
        EXPECT_FALSE(none->has_value()) << plain << ": the mode alone, or no file";
    }

    const test::ToolResult set = test::runTool("setfacl -m u:nobody:r " + test::quoted(file) + " 2>&1");
    if (set.exitCode != 0) GTEST_SKIP() << "this file system has no access lists: " << set.output;
    auto text = ClipMetadataSync::checkedAccessControl(file);
    ASSERT_TRUE(text && *text);
    EXPECT_NE((*text)->find("user:nobody:r--"), std::string::npos) << **text;
    EXPECT_EQ(test::runTool("getfacl -c " + test::quoted(file) + " 2>/dev/null | grep -c nobody").output, "1\n");
}

}  // namespace
}  // namespace clip_metadata_sync_tests
}  // namespace burlix
