#include "BurlixCore/clips/CaptureBackup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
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

}  // namespace
}  // namespace burlix
