#include "BurlixCore/clips/CaptureBackup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The answer as `isProtected` gave it when it resolved every path with realpath.
bool protectedByRealpath(const fs::path& url) {
    if (CaptureBackup::hasUntrimmedComponent(url)) return true;
    std::error_code error;
    fs::path candidate = fs::absolute(url, error).lexically_normal();
    if (error) return true;
    if (!candidate.has_filename() && candidate != candidate.root_path()) candidate = candidate.parent_path();
    for (;;) {
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) == 0) {
            char* resolved = ::realpath(candidate.c_str(), nullptr);
            if (resolved == nullptr) return true;
            const fs::path path(resolved);
            std::free(resolved);
            return std::ranges::any_of(path, [](const fs::path& part) { return part == ".untrimmed"; });
        }
        if (errno != ENOENT) return true;
        if (candidate == candidate.root_path()) return true;
        candidate = candidate.parent_path();
    }
}

TEST(CaptureBackup, LinkedFoldersAndParentPartsGetTheAnswersRealpathGave) {
    test::TempDir temp("capture-backup-links");
    const fs::path root = temp / "Clips";
    const fs::path day = root / "2026-03-01";
    fs::create_directories(day / ".untrimmed" / "inner");
    fs::create_directories(day / ".metadata");
    fs::create_directories(root / "2026-03-02");
    test::writeFile(day / ".untrimmed" / "x.flac", "");
    test::writeFile(day / ".untrimmed" / "inner" / "y.flac", "");
    test::writeFile(day / "x.flac", "");
    test::writeFile(day / ".metadata" / "x.json", "{}");
    fs::create_directory_symlink(".untrimmed", day / "relative-backups");       // relative target
    fs::create_directory_symlink(day / ".untrimmed" / "inner", day / "deep");  // into a backup, below it
    fs::create_directory_symlink(day / "deep", root / "chain");                // a link to a link
    fs::create_directory_symlink(day, root / "today");                         // a plain folder link
    fs::create_directory_symlink(root, temp / "clips-link");                   // a link higher up
    fs::create_symlink(day / ".untrimmed" / "x.flac", day / "x-link.flac");    // a file link into a backup
    fs::create_symlink(day / "x.flac", root / "2026-03-02" / "x.flac");        // a file link outside one
    fs::create_symlink(day / "gone.flac", day / "dangling.flac");
    fs::create_symlink(day / "loop-b", day / "loop-a");
    fs::create_symlink(day / "loop-a", day / "loop-b");
    fs::create_directory_symlink("../2026-03-01/.untrimmed/..", root / "2026-03-02" / "up");  // out of a backup again

    struct Case {
        fs::path path;
        bool protectedPath;
    };
    const std::vector<Case> cases = {
        {day / "x.flac", false},
        {day / ".metadata" / "x.json", false},
        {day / ".metadata" / "missing.json", false},
        {day / "relative-backups" / "x.flac", true},
        {day / "relative-backups", true},
        {day / "relative-backups" / "", true},
        {day / "deep" / "y.flac", true},
        {day / "deep" / "not-yet" / "z.flac", true},
        {root / "chain" / "y.flac", true},
        {root / "chain" / ".." / "x.flac", false},             // `..` is taken lexically, before any link
        {day / "deep" / ".." / "x.flac", false},
        {root / "today" / "x.flac", false},
        {root / "today" / "deep" / "y.flac", true},
        {temp / "clips-link" / "2026-03-01" / "x.flac", false},
        {temp / "clips-link" / "chain" / "y.flac", true},
        {temp / "clips-link" / "today" / ".." / "today" / "x-link.flac", true},
        {day / "x-link.flac", true},
        {root / "2026-03-02" / "x.flac", false},
        {root / "2026-03-02" / "up" / "x.flac", false},
        {root / "2026-03-02" / "up" / ".untrimmed" / "x.flac", true},
        {day / "dangling.flac", true},                            // realpath fails: fails safe
        {day / "loop-a", true},
        {day / "loop-a" / "x.flac", true},
        {day / "x.flac" / "below-a-file", true},
        {root / "2026-03-09" / "new.flac", false},
        {fs::path("Clips") / "2026-03-01" / "deep" / "y.flac", true},   // relative to the working folder
        {fs::path("Clips") / "today" / "x.flac", false},
    };
    const fs::path working = fs::current_path();
    fs::current_path(temp.path());
    for (const Case& c : cases) {
        EXPECT_EQ(protectedByRealpath(c.path), c.protectedPath) << c.path;
        EXPECT_EQ(CaptureBackup::isProtected(c.path), c.protectedPath) << c.path;
    }
    fs::current_path(working);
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
