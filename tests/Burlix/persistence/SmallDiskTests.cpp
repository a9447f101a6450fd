// The small disks the full-disk tests stand on: each kind is made with about the asked room,
// filled to the last byte, said to be full only when it refuses a write, and given its room back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace {

using FileSystem = test::SmallDisk::FileSystem;

struct Kind {
    const char* name;
    FileSystem fileSystem;
};

class SmallDiskKinds : public testing::TestWithParam<Kind> {};

std::uint64_t room(const std::filesystem::path& disk) {
    struct statvfs status {};
    if (::statvfs(disk.c_str(), &status) != 0) return 0;
    return std::uint64_t(status.f_bavail) * status.f_frsize;
}

// Whether a write of 4 KiB into a new file (or the file itself) is refused for want of room.
bool refusesNewFile(const std::filesystem::path& disk) {
    const int fd = ::open((disk / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    const std::string block(4096, 'n');
    const bool refused = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    ::close(fd);
    ::unlink((disk / "new").c_str());
    return refused;
}

TEST_P(SmallDiskKinds, FillsToTheLastByteSaysSoAndGivesTheRoomBack) {
    const test::TempDir temp("small-disk");
    const std::uint64_t asked = 16 * 1024 * 1024;
    const test::SmallDisk disk(temp.path() / "disk", asked, GetParam().fileSystem);
    if (!disk.available()) GTEST_SKIP() << "no " << GetParam().name << " disk here: " << disk.why();

    const std::uint64_t before = room(disk.path());
    EXPECT_LE(before, asked) << "about the asked room, never more";
    EXPECT_GE(before, asked / 2) << "about the asked room";
    EXPECT_FALSE(test::SmallDisk::full(disk.path()));

    ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
    EXPECT_TRUE(test::SmallDisk::full(disk.path()));
    EXPECT_TRUE(refusesNewFile(disk.path()));
    EXPECT_TRUE(test::SmallDisk::fill(disk.path())) << "a full disk is filled already";

    test::SmallDisk::empty(disk.path());
    ::sync();  // btrfs gives a deleted file's blocks back at its next commit
    EXPECT_FALSE(test::SmallDisk::full(disk.path()));
    EXPECT_FALSE(refusesNewFile(disk.path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SmallDiskKinds,
                         testing::Values(Kind{"tmpfs", FileSystem::tmpfs}, Kind{"ext4", FileSystem::ext4},
                                         Kind{"XFS", FileSystem::xfs}, Kind{"btrfs", FileSystem::btrfs}),
                         [](const testing::TestParamInfo<Kind>& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace burlix
