#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "Platform/Files.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrashList.h"

namespace burlix {
namespace files_trash_tests {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

dev_t deviceOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_dev;
}

struct MoveToTrash : ::testing::Test {
    TempDir dir{"trash"};
    fs::path home = dir / "data" / "Trash";
    fs::path places = dir / "clips";
    void SetUp() override { fs::create_directories(places); }
};

TEST_F(MoveToTrash, EntriesLandInTheHomeTrashWithTheirInfo) {
    writeFile(places / "a pop.flac", "clip");
    fs::create_directories(places / "Background" / ".metadata");
    writeFile(places / "Background" / ".metadata" / "x.json", "{}");
    fs::create_symlink("/nowhere/at/all", places / "link.flac");
    const std::string oddName = std::string("b\xff%.flac");
    writeFile(places / oddName, "odd");

    for (const char* name : {"a pop.flac", "Background", "link.flac"}) {
        ASSERT_TRUE(moveToTrash(places / name, home).has_value()) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(places / name))) << name;
    }
    ASSERT_TRUE(moveToTrash(places / oddName, home).has_value());

    EXPECT_EQ(readFile(home / "files" / "a pop.flac"), "clip");
    EXPECT_EQ(readFile(home / "files" / "Background" / ".metadata" / "x.json"), "{}");
    // A link is moved as the link, not as what it points to.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home / "files" / "link.flac")));
    EXPECT_EQ(fs::read_symlink(home / "files" / "link.flac"), "/nowhere/at/all");
    EXPECT_EQ(readFile(home / "files" / oddName), "odd");

    const std::string info = readFile(home / "info" / "a pop.flac.trashinfo");
    EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + (places / "a%20pop.flac").string() +
                                                  "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
    EXPECT_NE(readFile(home / "info" / (oddName + ".trashinfo")).find("/b%FF%25.flac\n"), std::string::npos);
    struct stat folder {};
    ASSERT_EQ(::stat((home / "files").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    EXPECT_EQ(test::trashListPaths(dir / "data", places),
              (std::set<std::string>{(places / "a pop.flac").string(), (places / "Background").string(),
                                     (places / "link.flac").string(), (places / "b\xef\xbf\xbd%.flac").string()}));
}

TEST_F(MoveToTrash, NamesAlreadyInTheTrashAreNotReplaced) {
    for (const char* folder : {"one", "two", "three"}) {
        fs::create_directories(places / folder);
        writeFile(places / folder / "a.flac", folder);
        ASSERT_TRUE(moveToTrash(places / folder / "a.flac", home).has_value()) << folder;
    }
    // A stray file without its info file holds its name too.
    writeFile(home / "files" / "a_4.flac", "stray");
    writeFile(places / "a.flac", "four");
    ASSERT_TRUE(moveToTrash(places / "a.flac", home).has_value());

    EXPECT_EQ(readFile(home / "files" / "a.flac"), "one");
    EXPECT_EQ(readFile(home / "files" / "a_2.flac"), "two");
    EXPECT_EQ(readFile(home / "files" / "a_3.flac"), "three");
    EXPECT_EQ(readFile(home / "files" / "a_4.flac"), "stray");
    EXPECT_EQ(readFile(home / "files" / "a_5.flac"), "four");
    EXPECT_TRUE(fs::exists(home / "info" / "a_5.flac.trashinfo"));
    EXPECT_FALSE(fs::exists(home / "info" / "a_4.flac.trashinfo"));
}

TEST_F(MoveToTrash, AFailedMoveLeavesTheEntryAndNoInfo) {
    struct Case {
        const char* name;
        int expected;
        std::function<void(MoveToTrash&)> arrange;
        std::function<void(SystemCalls&)> inject;
    };
    const Case cases[] = {
        {"trash is a file", ENOTDIR, [](MoveToTrash& f) { fs::create_directories(f.home.parent_path()); writeFile(f.home, "x"); }, nullptr},
        {"files folder cannot be made", EACCES, nullptr,
         [](SystemCalls& calls) {
             calls.mkdir = [real = calls.mkdir](const char* path, mode_t mode) {
                 if (fs::path(path).filename() == "files") { errno = EACCES; return -1; }
                 return real(path, mode);
             };
         }},
        {"trash on another device", EXDEV, nullptr,
         [](SystemCalls& calls) {
             calls.fstatat = [real = calls.fstatat](int dirFd, const char* path, struct stat* result, int flags) {
                 const int status = real(dirFd, path, result, flags);
                 if (status == 0 && fs::path(path).filename() == "files") result->st_dev += 1;
                 return status;
             };
         }},
        {"rename fails", EIO, nullptr,
         [](SystemCalls& calls) {
             calls.renameat2 = [](int, const char*, int, const char*, unsigned) { errno = EIO; return -1; };
         }},
        {"info cannot be written", ENOSPC, nullptr,
         [](SystemCalls& calls) {
             calls.write = [](int, const void*, size_t) { errno = ENOSPC; return ssize_t{-1}; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "data");
        writeFile(places / "a.flac", "clip");
        if (c.arrange) c.arrange(*this);
        std::optional<SystemCallOverride> failing;
        if (c.inject) failing.emplace(c.inject);
        auto moved = moveToTrash(places / "a.flac", home);
        failing.reset();
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().code, c.expected) << moved.error().describe();
        EXPECT_EQ(readFile(places / "a.flac"), "clip");
        EXPECT_FALSE(fs::exists(home / "info" / "a.flac.trashinfo"));
    }
    EXPECT_EQ(moveToTrash(places / "gone.flac", home).error().code, ENOENT);
}

// An entry on another file system goes to "$topdir/.Trash-$uid" there, with a relative Path.
TEST_F(MoveToTrash, AnotherFileSystemUsesItsTopFolderTrash) {
    const fs::path shm = "/dev/shm";
    ASSERT_NE(deviceOf(shm), deviceOf(dir.path())) << "/dev/shm must be a file system of its own";
    const std::string name = "burlix-trash-test-" + std::to_string(::getpid());
    const fs::path folder = shm / name;
    fs::create_directories(folder);
    const std::string file = name + ".flac";
    writeFile(folder / file, "clip");
    const fs::path top = shm / (".Trash-" + std::to_string(::getuid()));

    auto moved = moveToTrash(folder / file, home);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ASSERT_TRUE(moved.has_value()) << moved.error().describe();
    EXPECT_EQ(readFile(top / "files" / file), "clip");
    EXPECT_NE(readFile(top / "info" / (file + ".trashinfo")).find("\nPath=" + name + "/" + file + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home));
    fs::remove(top / "files" / file, ignored);
    fs::remove(top / "info" / (file + ".trashinfo"), ignored);
}

}  // namespace
}  // namespace files_trash_tests
}  // namespace burlix
