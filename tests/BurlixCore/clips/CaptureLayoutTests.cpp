#include "BurlixCore/clips/CaptureLayout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace {

TEST(CaptureLayout, TheSidecarLiesInTheMetadataFolderUnderTheClipNameWithItsLastExtensionReplaced) {
    struct Case {
        std::filesystem::path clip;
        std::filesystem::path sidecar;
    };
    const std::vector<Case> cases = {
        {"/r/2025-01-02/pop 12.flac", "/r/2025-01-02/.metadata/pop 12.json"},
        {"/r/d/x.y.flac", "/r/d/.metadata/x.y.json"},
        {"/r/d/pop (2).flac", "/r/d/.metadata/pop (2).json"},
        {"/r/d/Siblings/a.FLAC", "/r/d/Siblings/.metadata/a.json"},
        {"/r/d/noextension", "/r/d/.metadata/noextension.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureLayout::metadataURL(c.clip), c.sidecar) << c.clip;
    }
}

namespace fs = std::filesystem;

constexpr const char* own = "11111111-1111-4111-8111-111111111111";
constexpr const char* first = "22222222-2222-4222-8222-222222222222";
constexpr const char* second = "33333333-3333-4333-8333-333333333333";
constexpr const char* third = "44444444-4444-4444-8444-444444444444";

std::set<Uuid> uuids(std::initializer_list<const char*> texts) {
    std::set<Uuid> result;
    for (const char* text : texts) result.insert(*Uuid::parse(text));
    return result;
}

TEST(CaptureLayout, CaptureIDsAreTheClipsOwnDetectionAndTheCallsItCaptured) {
    struct Case {
        const char* name;
        json::Value sidecar;
        std::set<Uuid> expected;
    };
    const std::vector<Case> cases = {
        {"own and captured calls",
         {{"detectionID", own},
          {"sequence",
           {{"calls",
             {{{"detectionID", first}, {"captured", true}},
              {{"detectionID", second}},
              {{"detectionID", third}, {"captured", false}}}}}}},
         uuids({own, first, second})},
        {"captured that is not a Boolean still counts",
         {{"sequence", {{"calls", {{{"detectionID", first}, {"captured", "false"}}, {{"detectionID", second}, {"captured", 0}}}}}}},
         uuids({first, second})},
        {"duplicates appear once",
         {{"detectionID", own}, {"sequence", {{"calls", {{{"detectionID", own}, {"captured", true}}}}}}},
         uuids({own})},
        {"lower case identifiers parse", {{"detectionID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}},
         uuids({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})},
        {"no identifier and no sequence", {{"sound", "cluck"}}, {}},
        {"malformed parts are skipped",
         {{"detectionID", "not-a-uuid"},
          {"sequence", {{"calls", {1, "x", {{"detectionID", 5}}, {{"detectionID", first}}}}}}},
         uuids({first})},
        {"calls that are not an array", {{"detectionID", own}, {"sequence", {{"calls", {{"detectionID", first}}}}}},
         uuids({own})},
        {"a sequence that is not an object", {{"detectionID", own}, {"sequence", "calls"}}, uuids({own})},
        {"a sidecar that is not an object", json::Value::array({own}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureLayout::captureIDs(c.sidecar), c.expected) << c.name;
    }
}

// The legacy library in the test home, with one clip in it.
fs::path makeLegacyLibrary() {
    const fs::path legacy = TestRun::home() / "Roviro Clips";
    fs::create_directories(legacy / "2024-05-06");
    test::writeFile(legacy / "2024-05-06" / "pop.flac", "clip");
    return legacy;
}

TEST(CaptureLayout, MovingTheLegacyLibraryIntoDocumentsCreatesDocumentsAndLogsTheMove) {
    const fs::path legacy = makeLegacyLibrary();
    fs::remove_all(TestRun::documents());
    Log::Capture log;

    CaptureLayout::moveClipFolderIntoDocuments();

    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(test::readFile(CaptureLayout::defaultClipsRoot() / "2024-05-06" / "pop.flac"), "clip");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] clip-folder-moved"});
}

TEST(CaptureLayout, MovingLeavesEverythingAloneWithoutALegacyLibraryOrWhenDocumentsHoldsOne) {
    Log::Capture log;
    fs::remove_all(TestRun::home() / "Roviro Clips");
    CaptureLayout::moveClipFolderIntoDocuments();
    EXPECT_FALSE(fs::exists(CaptureLayout::defaultClipsRoot()));

    const fs::path legacy = makeLegacyLibrary();
    fs::create_directories(TestRun::documents());
    // Even a dangling link at the new place counts as a library: nothing is merged or replaced.
    fs::create_symlink(TestRun::home() / "elsewhere", CaptureLayout::defaultClipsRoot());
    CaptureLayout::moveClipFolderIntoDocuments();
    EXPECT_TRUE(fs::is_symlink(CaptureLayout::defaultClipsRoot()));
    fs::remove(CaptureLayout::defaultClipsRoot());

    fs::create_directories(CaptureLayout::defaultClipsRoot());
    CaptureLayout::moveClipFolderIntoDocuments();
    EXPECT_TRUE(fs::exists(legacy / "2024-05-06" / "pop.flac"));
    EXPECT_TRUE(fs::is_empty(CaptureLayout::defaultClipsRoot()));
    EXPECT_TRUE(log.lines().empty());
}

TEST(CaptureLayout, AFailedMoveLeavesBothFoldersAndLogsTheDiagnosticLine) {
    for (int failure : {EXDEV, EIO}) {
        const fs::path legacy = makeLegacyLibrary();
        fs::remove_all(TestRun::documents());
        Log::Capture log;
        {
            SystemCallOverride failingMove([failure](SystemCalls& calls) {
                calls.renameat2 = [failure](int, const char*, int, const char*, unsigned) {
                    errno = failure;
                    return -1;
                };
            });
            CaptureLayout::moveClipFolderIntoDocuments();
        }
        EXPECT_EQ(test::readFile(legacy / "2024-05-06" / "pop.flac"), "clip");
        EXPECT_FALSE(fs::exists(CaptureLayout::defaultClipsRoot()));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] clip folder move failed domain=2 code=" +
                                                        std::to_string(failure) + " detection=none"});
        // The next launch tries again and succeeds.
        CaptureLayout::moveClipFolderIntoDocuments();
        EXPECT_FALSE(fs::exists(legacy));
        fs::remove_all(CaptureLayout::defaultClipsRoot());
    }
}

}  // namespace
}  // namespace burlix
