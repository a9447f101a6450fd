#include "BurlixCore/clips/CaptureBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_backup_tests {
namespace {

namespace fs = std::filesystem;

TEST(CaptureBackup, PathsInOrThroughAnUntrimmedFolderAreProtected) {
    test::TempDir temp("capture-backup");
    const fs::path day = temp / "2026-03-01";
    fs::create_directories(day / ".untrimmed");
    test::writeFile(day / ".untrimmed" / "x.flac", "");
    test::writeFile(day / "x.flac", "");
    fs::create_directory_symlink(day / ".untrimmed", day / "Backups");
    fs::create_directories(day / "Untrimmed");
    fs::create_directories(day / "untrimmed");
    fs::create_directories(day / ".Untrimmed");
    test::writeFile(day / "file", "");

    struct Case {
        fs::path path;
        bool protectedPath;
    };
    const std::vector<Case> cases = {
        {day / "x.flac", false},
        {day / "missing" / "deeper" / "x.flac", false},
        {day / ".untrimmed" / "x.flac", true},
        {day / ".untrimmed" / "not-yet.flac", true},
        {day / ".untrimmed" / ".." / "x.flac", true},         // the path as written names the folder
        {day / "Backups" / "x.flac", true},                   // a link whose target is a backup folder
        {day / "Backups" / "later" / "y.flac", true},
        {day / "Untrimmed" / "x.flac", false},
        {day / "untrimmed" / "x.flac", false},
        {day / ".Untrimmed" / "x.flac", false},
        {day / "file" / "x.flac", true},                      // cannot be examined (ENOTDIR): fails safe
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureBackup::isProtected(c.path), c.protectedPath) << c.path;
    }
}

// The names below `root` of the listed entries, sorted, for comparing listings.
std::vector<std::string> relativeNames(const std::vector<fs::path>& entries, const fs::path& root) {
    std::vector<std::string> names;
    for (const fs::path& entry : entries) names.push_back(entry.lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CaptureBackup, LiveFilesListEverythingBelowAFolderExceptBackupsAndWhatLeadsIntoThem) {
    test::TempDir temp("live-files");
    const fs::path root = temp / "Roviro Clips";
    fs::create_directories(root / "2026-03-01" / ".untrimmed" / "deeper");
    fs::create_directories(root / "2026-03-01" / "Siblings");
    fs::create_directories(root / "2026-03-02" / "Untrimmed");
    test::writeFile(root / "2026-03-01" / "a.flac", "");
    test::writeFile(root / "2026-03-01" / ".metadata", "");
    test::writeFile(root / "2026-03-01" / "Siblings" / "a · Mic.flac", "");
    test::writeFile(root / "2026-03-01" / ".untrimmed" / "a.flac", "");
    test::writeFile(root / "2026-03-01" / ".untrimmed" / "deeper" / "b.flac", "");
    test::writeFile(root / "2026-03-02" / "Untrimmed" / "c.flac", "");
    // A link into a backup folder is protected like the folder itself, and never followed.
    fs::create_directory_symlink(root / "2026-03-01" / ".untrimmed", root / "2026-03-02" / "backups");
    fs::create_symlink(root / "2026-03-01" / ".untrimmed" / "a.flac", root / "2026-03-02" / "a-link.flac");
    fs::create_directory_symlink(root / "2026-03-01", root / "2026-03-02" / "day-link");

    EXPECT_EQ(relativeNames(CaptureBackup::liveFiles(root), root),
              (std::vector<std::string>{"2026-03-01", "2026-03-01/.metadata", "2026-03-01/Siblings",
                                        "2026-03-01/Siblings/a · Mic.flac", "2026-03-01/a.flac", "2026-03-02",
                                        "2026-03-02/Untrimmed", "2026-03-02/Untrimmed/c.flac",
                                        "2026-03-02/day-link"}));
    EXPECT_EQ(relativeNames(CaptureBackup::liveFiles(root, {.skipsHiddenFiles = true}), root),
              (std::vector<std::string>{"2026-03-01", "2026-03-01/Siblings", "2026-03-01/Siblings/a · Mic.flac",
                                        "2026-03-01/a.flac", "2026-03-02", "2026-03-02/Untrimmed",
                                        "2026-03-02/Untrimmed/c.flac", "2026-03-02/day-link"}));
}

TEST(CaptureBackup, LiveFilesOfAProtectedOrMissingFolderAreEmpty) {
    test::TempDir temp("live-files-protected");
    fs::create_directories(temp / ".untrimmed" / "inner");
    test::writeFile(temp / ".untrimmed" / "inner" / "a.flac", "");
    fs::create_directory_symlink(temp / ".untrimmed", temp / "through-link");

    for (const fs::path& folder : {temp / ".untrimmed", temp / ".untrimmed" / "inner", temp / "through-link",
                                   temp / "missing"}) {
        EXPECT_TRUE(CaptureBackup::liveFiles(folder).empty()) << folder;
    }
}

}  // namespace
}  // namespace capture_backup_tests
}  // namespace burlix
