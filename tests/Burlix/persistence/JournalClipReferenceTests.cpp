#include "Burlix/persistence/JournalClipReference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Digest.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace journal_clip_reference_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Reason = PersistenceJournal::ApplyFailureReason;

TEST(JournalClipReferenceAddressing, AddressPathsAreNormalisedTextually) {
    const std::string tmp = PrivatePersistenceDirectory::systemPath("/tmp").native();
    const std::string var = PrivatePersistenceDirectory::systemPath("/var").native();
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/a//b/./c/", "/a/b/c"},
        {"/..", "/"},
        {"/", "/"},
        {"/a/../../b.flac", "/b.flac"},
        {"/A/B.FLAC", "/A/B.FLAC"},
        {"/variable/x", "/variable/x"},
        {"/tmp", tmp},
        {"/tmp/a/../b.flac", tmp + "/b.flac"},
        {"/var/folders/x/../y/a.flac", var + "/folders/y/a.flac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JournalClipReference::addressPath(c.url), c.expected) << c.url;
    }
}

TEST(JournalClipReferenceAddressing, RelativePathsCompareWholeComponents) {
    struct Case {
        std::string url;
        std::string root;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/r/Clips/2026-03-01/x.flac", "/r/Clips", "2026-03-01/x.flac"},
        {"/r/Clips/2026-03-01/x.flac", "/r/Clips/", "2026-03-01/x.flac"},
        {"/r/./Clips/a/../2026-03-01/x.flac", "/r/Clips", "2026-03-01/x.flac"},
        {"/r/Clips", "/r/Clips", std::nullopt},
        {"/r/Clips2/2026-03-01/x.flac", "/r/Clips", std::nullopt},
        {"/r/clips/2026-03-01/x.flac", "/r/Clips", std::nullopt},
        {"/elsewhere/x.flac", "/r/Clips", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JournalClipReference::relativePath(c.url, c.root), c.expected) << c.url << " under " << c.root;
    }
}

TEST(JournalClipReferenceAddressing, PathIdentifiersAreTheDigestOfTheRelativePath) {
    EXPECT_EQ(JournalClipReference::hash("2026-03-01/Routine/clip.flac"),
              Digest::sha256Hex(std::string_view("2026-03-01/Routine/clip.flac")));
    EXPECT_EQ(JournalClipReference::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(JournalClipReference::hash("2026-03-01/a.flac"), JournalClipReference::hash("2026-03-01/A.flac"));
}

class JournalClipReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
        JournalClipReference::setFolderOverride(root);
    }
    void TearDown() override { JournalClipReference::setFolderOverride(std::nullopt); }

    fs::path saveClip(const std::string& relative, const std::optional<Json>& sidecar) {
        const fs::path url = root / relative;
        fs::create_directories(url.parent_path() / ".metadata");
        test::writeFile(url, "fLaC");
        if (sidecar) test::writeFile(sidecarOf(url), sidecar->dump());
        return url;
    }
    static fs::path sidecarOf(const fs::path& clip) {
        return clip.parent_path() / ".metadata" / clip.filename().replace_extension(".json");
    }

    test::TempDir temp{"clip-references"};
    fs::path root = temp / "Roviro Clips";
};

TEST_F(JournalClipReferenceTest, OnlyFlacClipsUnderADayFolderOfTheRootHaveAReference) {
    struct Case {
        fs::path url;
        std::optional<JournalClipReference> expected;
    };
    const auto made = [](const std::string& day, const std::string& relative) {
        return JournalClipReference{day, JournalClipReference::hash(relative)};
    };
    const std::vector<Case> cases = {
        {root / "2026-03-01/Routine/x.flac", made("2026-03-01", "2026-03-01/Routine/x.flac")},
        {root / "2026-03-01/X.FLAC", made("2026-03-01", "2026-03-01/X.FLAC")},
        {temp / "other/../Roviro Clips/2026-03-01/x.flac", made("2026-03-01", "2026-03-01/x.flac")},
        {root / "2026-03-01/x.wav", std::nullopt},
        {root / "2026-03-01/.untrimmed/x.flac", std::nullopt},
        {root / "2026-03-01/.untrimmed/../x.flac", std::nullopt},
        {root / "x.flac", std::nullopt},
        {root / "2026-3-1/x.flac", std::nullopt},
        {root / "Siblings/x.flac", std::nullopt},
        {temp / "2026-03-01/x.flac", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JournalClipReference::make(c.url), c.expected) << c.url;
    }
}

TEST_F(JournalClipReferenceTest, TheDefaultRootIsRoviroClipsInTheDocumentsFolder) {
    JournalClipReference::setFolderOverride(std::nullopt);
    EXPECT_EQ(JournalClipReference::clipsRoot(), TestRun::documents() / "Roviro Clips");
    EXPECT_TRUE(JournalClipReference::make(TestRun::documents() / "Roviro Clips/2026-03-01/a.flac"));
    EXPECT_FALSE(JournalClipReference::make(root / "2026-03-01/a.flac"));
}

TEST_F(JournalClipReferenceTest, JsonFormCarriesDayAndPathIdentifierOnly) {
    const JournalClipReference reference{"2026-03-01", JournalClipReference::hash("2026-03-01/a.flac")};
    const Json encoded = reference.toJSON();
    EXPECT_EQ(encoded, (Json{{"day", reference.day}, {"pathID", reference.pathID}}));
    EXPECT_EQ(JournalClipReference::fromJSON(encoded), reference);

    Json withExtra = encoded;
    withExtra["note"] = 1;
    EXPECT_EQ(JournalClipReference::fromJSON(withExtra), reference);

    for (const Json& bad : {Json{{"day", "2026-03-01"}}, Json{{"day", 20260301}, {"pathID", "x"}}, Json::array(),
                            Json{{"day", "2026-03-01"}, {"pathID", nullptr}},
                            Json{{"day", "2026-03-01"}, {"pathID", "x"}, {"captureJournalID", 7}}}) {
        EXPECT_FALSE(JournalClipReference::fromJSON(bad)) << bad.dump();
    }
}

TEST_F(JournalClipReferenceTest, AReferenceNamesTheCaptureItsClipsSidecarNames) {
    const Uuid capture = Uuid::random();
    const fs::path clip = saveClip("2026-03-01/a.flac", Json{{"captureJournalID", capture.uuidString()}});
    const JournalClipReference reference = *JournalClipReference::identified(clip);
    EXPECT_EQ(reference, (JournalClipReference{"2026-03-01", JournalClipReference::hash("2026-03-01/a.flac"),
                                               capture.uuidString()}));
    const Json encoded = reference.toJSON();
    EXPECT_EQ(encoded, (Json{{"day", reference.day}, {"pathID", reference.pathID}, {"captureJournalID", capture.uuidString()}}));
    EXPECT_EQ(JournalClipReference::fromJSON(encoded), reference);

    // A sidecar that names no capture (or none that is one), or no sidecar: the path alone.
    for (const std::optional<Json>& sidecar : {std::optional<Json>(Json{{"sound", "pop"}}),
                                               std::optional<Json>(Json{{"captureJournalID", "soon"}}),
                                               std::optional<Json>()}) {
        const fs::path other = saveClip("2026-03-01/b.flac", sidecar);
        EXPECT_EQ(JournalClipReference::identified(other), JournalClipReference::make(other)) << sidecar.value_or(nullptr);
        fs::remove(sidecarOf(other));
    }
}

// A clip moved away from its place and a later clip recorded at that same place: references made
// for the first clip go on naming it (or nothing), never the later one; references written before
// they named their capture resolve by path, as they always did.
TEST_F(JournalClipReferenceTest, AReferenceNeverResolvesToALaterClipRecordedWhereItsClipWas) {
    const Uuid first = Uuid::random();
    const fs::path place = saveClip("2026-03-01/x.flac", Json{{"sound", "pop"}, {"captureJournalID", first.uuidString()}});
    const JournalClipReference journaled = *JournalClipReference::identified(place);
    const JournalClipReference written = *JournalClipReference::fromJSON(Json{{"day", journaled.day}, {"pathID", journaled.pathID}});
    ASSERT_EQ(journaled.resolution(), (JournalClipReference::Resolution{place, std::nullopt}));

    ASSERT_TRUE(JournalClipReference::preserveAddress(place));
    const fs::path moved = saveClip("2026-03-01/Routine/x.flac", std::nullopt);
    fs::rename(place, moved);
    fs::rename(sidecarOf(place), sidecarOf(moved));
    JournalClipReference::moved(place, moved);
    saveClip("2026-03-01/x.flac", Json{{"sound", "pop"}, {"captureJournalID", Uuid::random().uuidString()}});
    JournalClipReference::changed(place);

    EXPECT_EQ(journaled.resolution(), (JournalClipReference::Resolution{moved, std::nullopt}));
    EXPECT_EQ(JournalClipReference::identified(place)->resolution(), (JournalClipReference::Resolution{place, std::nullopt}));
    EXPECT_EQ(written.resolution(), (JournalClipReference::Resolution{place, std::nullopt}));

    // The first clip gone as well: nothing, not the later clip.
    fs::remove(moved);
    fs::remove(sidecarOf(moved));
    JournalClipReference::changed(moved);
    EXPECT_EQ(journaled.resolution(), (JournalClipReference::Resolution{std::nullopt, Reason::referenceUnresolved}));
}

TEST_F(JournalClipReferenceTest, ReferencesOfTheWrongFormResolveAsInvalidWithoutTouchingTheDisk) {
    const std::string good = JournalClipReference::hash("2026-03-01/a.flac");
    std::string upper = good;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const JournalClipReference& reference : {JournalClipReference{"March 1", good},
                                                  JournalClipReference{"2026-03-01", upper},
                                                  JournalClipReference{"2026-03-01", good.substr(1)},
                                                  JournalClipReference{"2026-03-01", good, "not a capture"}}) {
        const Json decoded = reference.toJSON();
        auto back = JournalClipReference::fromJSON(decoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->resolution(), (JournalClipReference::Resolution{std::nullopt, Reason::invalidReference}));
    }
    EXPECT_FALSE(fs::exists(root / "March 1"));
}

TEST_F(JournalClipReferenceTest, PreserveAddressRemembersThePathIdentifierOnceSoAMovedClipStillResolves) {
    const fs::path clip = saveClip("2026-03-01/x.flac", Json{{"sound", "pop"}});
    const JournalClipReference before = *JournalClipReference::make(clip);
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip));
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip));
    EXPECT_EQ(Json::parse(test::readFile(sidecarOf(clip)))["journalPathIDs"], Json::array({before.pathID}));

    // The clip and its sidecar move into a subfolder of the day.
    const fs::path moved = saveClip("2026-03-01/Routine/x.flac", std::nullopt);
    fs::rename(clip, moved);
    fs::rename(sidecarOf(clip), sidecarOf(moved));
    JournalClipReference::moved(clip, moved);
    EXPECT_EQ(before.resolution(), (JournalClipReference::Resolution{moved, std::nullopt}));
}

TEST_F(JournalClipReferenceTest, PreserveAddressReplacesAnythingButAListOfTexts) {
    const std::string pathID = JournalClipReference::hash("2026-03-01/x.flac");
    struct Case {
        Json present;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"not a list", Json::array({pathID})},
        {Json::array({1, 2}), Json::array({pathID})},
        {Json::array({"older"}), Json::array({"older", pathID})},
        {nullptr, Json::array({pathID})},
    };
    for (const Case& c : cases) {
        const fs::path clip = saveClip("2026-03-01/x.flac", Json{{"journalPathIDs", c.present}});
        ASSERT_TRUE(JournalClipReference::preserveAddress(clip)) << c.present.dump();
        EXPECT_EQ(Json::parse(test::readFile(sidecarOf(clip)))["journalPathIDs"], c.expected) << c.present.dump();
    }
}

TEST_F(JournalClipReferenceTest, PreserveAddressFailsOnlyForAnAddressableClipWhoseSidecarCannotBeUpdated) {
    // Outside the root there is nothing to preserve, sidecar or not.
    fs::create_directories(temp / "2026-03-01");
    EXPECT_TRUE(JournalClipReference::preserveAddress(temp / "2026-03-01/x.flac"));
    // No sidecar: the store cannot update it, and creates none.
    const fs::path clip = saveClip("2026-03-01/bare.flac", std::nullopt);
    auto result = JournalClipReference::preserveAddress(clip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PosixError{EIO});
    EXPECT_FALSE(fs::exists(sidecarOf(clip)));
}

TEST_F(JournalClipReferenceTest, ASidecarUpdateTellsTheIndexSoACachedDayLearnsTheClip) {
    const fs::path first = saveClip("2026-03-01/first.flac", Json{{"sound", "pop"}});
    ASSERT_TRUE(JournalClipReference::make(first)->resolution().url);  // the day is now cached

    // A clip written after the build is unknown to the cached day until its sidecar is updated.
    const fs::path second = saveClip("2026-03-01/second.flac", Json{{"sound", "pop"}});
    const JournalClipReference reference = *JournalClipReference::make(second);
    const bool cachedDayMissedIt = !reference.resolution().url;
    ASSERT_TRUE(SidecarStore::update(sidecarOf(second), false, [](json::Value& o) { o["verdict"] = "Green"; }));
    EXPECT_EQ(reference.resolution(), (JournalClipReference::Resolution{second, std::nullopt}));
    // Only meaningful while the day was still cached; a slow machine may have rebuilt it.
    if (!cachedDayMissedIt) GTEST_SKIP() << "the cached day expired before the update";
}

}  // namespace
}  // namespace journal_clip_reference_tests
}  // namespace burlix
