#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_layout_tests {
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

TEST(CaptureLayout, ASidecarNamesItsClipOnlyFromAMetadataFolder) {
    struct Case {
        std::filesystem::path sidecar;
        std::optional<std::filesystem::path> clip;
    };
    const std::vector<Case> cases = {
        {"/r/d/.metadata/pop 12.json", "/r/d/pop 12.flac"},
        {"/r/d/.metadata/x.y.json", "/r/d/x.y.flac"},
        {"/r/d/notes/x.json", std::nullopt},
        {"/r/d/.metadata/x.txt", std::nullopt},
        {"/r/d/.metadata/x.JSON", std::nullopt},
        {"/r/d/.Metadata/x.json", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureLayout::clipURL(c.sidecar), c.clip) << c.sidecar;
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
    // Neither place holds a library: earlier tests of the process save into the default one.
    fs::remove_all(TestRun::home() / "Roviro Clips");
    fs::remove_all(CaptureLayout::defaultClipsRoot());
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

// A clip with a sidecar that lists `detectionID` (or holds `sidecar` as it is).
void placeClip(const std::filesystem::path& clip, const std::string& sidecar) {
    std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    test::writeFile(clip, "audio");
    test::writeFile(CaptureLayout::metadataURL(clip), sidecar);
}

std::string sidecarListing(const Uuid& detectionID) {
    return R"({"detectionID":")" + detectionID.uuidString() + R"("})";
}

TEST(CaptureLayout, LocateFollowsAClipToWhereItsSidecarListsTheDetection) {
    namespace fs = std::filesystem;
    const Uuid wanted = *Uuid::parse("AAAAAAAA-2222-4333-8444-555555555555");
    struct Case {
        const char* name;
        const char* recorded;               // relative to the root
        std::vector<std::pair<const char*, std::string>> clips;  // relative path, sidecar text
        const char* current;                // what the index says now; none: the recorded place
        std::optional<Uuid> detectionID;
        const char* expected;
    };
    const std::string listing = sidecarListing(wanted);
    const std::string other = sidecarListing(Uuid::random());
    const std::vector<Case> cases = {
        {"no detection: the index's answer, unread", "2025-01-02/pop.flac", {}, "2025-01-02/Routine/pop.flac", std::nullopt,
         "2025-01-02/Routine/pop.flac"},
        {"the index's place holds it", "2025-01-02/pop.flac", {{"2025-01-02/renamed.flac", listing}},
         "2025-01-02/renamed.flac", wanted, "2025-01-02/renamed.flac"},
        {"moved into Routine unknown to the index", "2025-01-02/pop.flac", {{"2025-01-02/Routine/pop.flac", listing}},
         nullptr, wanted, "2025-01-02/Routine/pop.flac"},
        {"recorded in Rejected: searched one folder up", "2025-01-02/Rejected/pop.flac",
         {{"2025-01-02/Shadow Doubles/pop.flac", listing}}, nullptr, wanted, "2025-01-02/Shadow Doubles/pop.flac"},
        {"recorded in Horse Singles/Speech: two folders up", "2025-01-02/Horse Singles/Speech/pop.flac",
         {{"2025-01-02/pop.flac", listing}}, nullptr, wanted, "2025-01-02/pop.flac"},
        {"a sequence call counts", "2025-01-02/pop.flac",
         {{"2025-01-02/Horse Singles/pop.flac",
           R"({"sequence":{"calls":[{"detectionID":")" + wanted.uuidString() + R"("}]}})"}},
         nullptr, wanted, "2025-01-02/Horse Singles/pop.flac"},
        {"other detections, broken and foreign sidecars: the recorded place, not the index's",
         "2025-01-02/pop.flac",
         {{"2025-01-02/Routine/pop.flac", other}, {"2025-01-02/Horse Singles/pop.flac", "{not json"},
          {"2025-01-02/Shadow Doubles/pop.flac", "[1]"}},
         "2025-01-02/Routine/pop.flac", wanted, "2025-01-02/pop.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root("locate");
        for (const auto& [path, sidecar] : c.clips) placeClip(root.path() / path, sidecar);
        std::vector<fs::path> asked;
        auto current = [&](const fs::path& url) {
            asked.push_back(url);
            return c.current ? root.path() / c.current : url;
        };
        EXPECT_EQ(CaptureLayout::locate(root.path() / c.recorded, c.detectionID, current), root.path() / c.expected);
        EXPECT_EQ(asked, std::vector<fs::path>{root.path() / c.recorded});
    }
}

TEST(CaptureLayout, SidecarsOverTheLimitAreNotRead) {
    test::TempDir root("sidecar-limit");
    const Uuid wanted = Uuid::random();
    std::string big = sidecarListing(wanted);
    big.insert(1, R"("padding":")" + std::string(CaptureLayout::maximumSidecarBytes, 'x') + R"(",)");
    placeClip(root / "2025-01-02/pop.flac", big);
    EXPECT_FALSE(CaptureLayout::readSidecar(root / "2025-01-02/pop.flac"));
    placeClip(root / "2025-01-02/small.flac", sidecarListing(wanted));
    EXPECT_TRUE(CaptureLayout::readSidecar(root / "2025-01-02/small.flac"));
}

TEST(CaptureLayout, HostileSidecarsAreRefusedWithOneLineEachNamingFileAndCause) {
    test::TempDir root("hostile-sidecars");
    const fs::path day = root / "2025-01-02";
    // Another clip's sidecar, which a link in this clip's sidecar's place leads to.
    const Uuid elsewhere = Uuid::random();
    placeClip(root / "other/pop.flac", sidecarListing(elsewhere));

    struct Case {
        const char* name;
        std::function<void(const fs::path& sidecar)> make;
        std::string cause;  // empty: read, or absent without a line
        bool readable = false;
    };
    const std::vector<Case> cases = {
        {"a link to another clip's sidecar",
         [&](const fs::path& sidecar) { fs::create_symlink(CaptureLayout::metadataURL(root / "other/pop.flac"), sidecar); },
         PosixError::fromErrno(ELOOP).describe()},
        {"2 GiB, sparse",
         [](const fs::path& sidecar) {
             test::writeFile(sidecar, "{");
             fs::resize_file(sidecar, std::uintmax_t{2} << 30);
         },
         PosixError::fromErrno(EFBIG).describe()},
        {"100,000 levels deep",
         [](const fs::path& sidecar) { test::writeFile(sidecar, std::string(100'000, '[') + std::string(100'000, ']')); },
         "not JSON: nesting deeper than 512 levels"},
        {"invalid UTF-8", [](const fs::path& sidecar) { test::writeFile(sidecar, "{\"sound\":\"po\xff\"}"); }, "not JSON: "},
        {"an array", [](const fs::path& sidecar) { test::writeFile(sidecar, "[1]"); }, "not a JSON object"},
        {"a FIFO is not waited on", [](const fs::path& sidecar) { ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0); },
         PosixError::fromErrno(EINVAL).describe()},
        {"absent", [](const fs::path&) {}, ""},
        {"a good one", [](const fs::path& sidecar) { test::writeFile(sidecar, sidecarListing(Uuid::random())); }, "", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = day / ("pop " + std::to_string(++index) + ".flac");
        const fs::path sidecar = CaptureLayout::metadataURL(clip);
        fs::create_directories(sidecar.parent_path());
        test::writeFile(clip, "audio");
        c.make(sidecar);

        Log::Capture capture;
        for (int reading = 0; reading < 3; ++reading) {
            EXPECT_EQ(CaptureLayout::readSidecar(clip).has_value(), c.readable);
            EXPECT_EQ(SidecarFiles::readObject(sidecar).has_value(), c.readable);
        }
        if (c.cause.empty()) {
            EXPECT_TRUE(capture.lines().empty());
            continue;
        }
        ASSERT_EQ(capture.lines().size(), 1u) << "one line per file, however often it is read";
        const std::string prefix = "[Burlix] sidecar-unreadable file=" + sidecar.string() + " cause=" + c.cause;
        EXPECT_EQ(capture.lines()[0].substr(0, prefix.size()), prefix);
        EXPECT_EQ(capture.lines()[0].find(elsewhere.uuidString()), std::string::npos);
    }
}

// A link in place of the clip folder or of its ".metadata" leads out of the clips: nothing behind
// it is read, and each sidecar refused is said once. A link above the clip folder (the home, the
// clips root) is the user's own arrangement and is followed.
TEST(CaptureLayout, SidecarsBehindALinkedFolderAreNotRead) {
    test::TempDir root("linked-sidecar-folders");
    const fs::path outside = root / "outside";
    placeClip(outside / "2000-01-01/old.flac", sidecarListing(Uuid::random()));
    fs::create_directories(root / "clips");
    fs::create_directory_symlink(root / "clips", root / "clips-link");
    struct Case {
        const char* name;
        fs::path clip;
        std::function<void()> make;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"a linked .metadata", root / "clips/2000-01-01/old.flac",
         [&] {
             fs::create_directories(root / "clips/2000-01-01");
             test::writeFile(root / "clips/2000-01-01/old.flac", "audio");
             fs::create_directory_symlink(outside / "2000-01-01/.metadata", root / "clips/2000-01-01/.metadata");
         },
         false},
        {"a linked clip folder", root / "clips/2000-01-02/old.flac",
         [&] { fs::create_directory_symlink(outside / "2000-01-01", root / "clips/2000-01-02"); }, false},
        {"a linked clips root", root / "clips-link/2000-01-03/pop.flac",
         [&] { placeClip(root / "clips/2000-01-03/pop.flac", sidecarListing(Uuid::random())); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const fs::path sidecar = CaptureLayout::metadataURL(c.clip);
        Log::Capture capture;
        for (int reading = 0; reading < 3; ++reading) {
            EXPECT_EQ(CaptureLayout::readSidecar(c.clip).has_value(), c.readable);
        }
        if (c.readable) {
            EXPECT_TRUE(capture.lines().empty());
            continue;
        }
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] sidecar-unreadable file=" + sidecar.string() +
                                                            " cause=" + PosixError::fromErrno(ELOOP).describe()});
    }
}

}  // namespace
}  // namespace capture_layout_tests
}  // namespace burlix
