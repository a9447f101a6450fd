#include "Platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/XAttr.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace files_tests {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

UniqueFd openForLock(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// --- errors ---------------------------------------------------------------------------------

TEST(PosixError, NamesAndUnknownCodes) {
    EXPECT_EQ(errnoName(ENODATA), "ENODATA");
    EXPECT_EQ(errnoName(EDEADLK), "EDEADLK");
    EXPECT_EQ(errnoName(EWOULDBLOCK), "EAGAIN");
    EXPECT_EQ(errnoName(0), "");
    EXPECT_EQ(errnoName(100000), "");

    struct Case { int code; int expected; };
    for (Case c : {Case{ENOENT, ENOENT}, Case{ELOOP, ELOOP}, Case{0, EIO}, Case{-3, EIO}, Case{100000, EIO}}) {
        EXPECT_EQ(PosixError::fromErrno(c.code).code, c.expected) << c.code;
    }
    EXPECT_EQ(PosixError{ENOENT}.describe(), "ENOENT (No such file or directory)");
}

// --- descriptors ----------------------------------------------------------------------------

TEST(UniqueFd, ClosesExactlyTheDescriptorItOwns) {
    TempDir dir;
    writeFile(dir / "f", "x");
    int raw;
    {
        UniqueFd first(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        raw = first.get();
        ASSERT_TRUE(first.valid());
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    UniqueFd kept(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    int released = kept.release();
    EXPECT_FALSE(kept.valid());
    EXPECT_TRUE(isOpen(released));
    UniqueFd replaced(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    int old = replaced.get();
    replaced.reset(released);
    EXPECT_FALSE(isOpen(old));
    EXPECT_TRUE(isOpen(released));
    UniqueFd assigned;
    assigned = std::move(replaced);
    EXPECT_EQ(assigned.get(), released);
    assigned = UniqueFd();
    EXPECT_FALSE(isOpen(released));
}

// --- the system-call seam -------------------------------------------------------------------

TEST(SystemCallOverride, NestsAndRestoresThePreviousTable) {
    TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    {
        SystemCalls failingSync = realSystemCalls();
        failingSync.fsync = [](int) {
            errno = EIO;
            return -1;
        };
        SystemCallOverride outer(failingSync);
        EXPECT_EQ(systemCalls().fsync(fd.get()), -1);
        {
            SystemCallOverride inner([](SystemCalls& calls) { calls.getuid = [] { return uid_t{4242}; }; });
            EXPECT_EQ(systemCalls().getuid(), 4242u);
            EXPECT_EQ(systemCalls().fsync(fd.get()), -1);  // built from the outer table
        }
        EXPECT_EQ(systemCalls().getuid(), ::getuid());
        EXPECT_EQ(systemCalls().fsync(fd.get()), -1);
    }
    EXPECT_EQ(systemCalls().fsync(fd.get()), 0);
}

// --- flock ----------------------------------------------------------------------------------

TEST(FileLock, SameThreadGetsDeadlockInsteadOfWaitingForItself) {
    TempDir dir;
    const fs::path lockPath = dir / "lock";
    struct Case {
        LockMode held;
        LockMode wanted;
        bool refused;
    };
    for (Case c : {Case{LockMode::exclusive, LockMode::exclusive, true}, Case{LockMode::exclusive, LockMode::shared, true},
                   Case{LockMode::shared, LockMode::exclusive, true}, Case{LockMode::shared, LockMode::shared, false}}) {
        for (LockWait wait : {LockWait::block, LockWait::dontBlock}) {
            SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " wanted " << int(c.wanted) << " wait "
                                            << int(wait));
            auto first = FileLock::acquire(openForLock(lockPath), c.held, LockWait::block);
            ASSERT_TRUE(first.has_value());
            auto second = FileLock::acquire(openForLock(lockPath), c.wanted, wait);
            if (c.refused) {
                ASSERT_FALSE(second.has_value());
                EXPECT_EQ(second.error().code, EDEADLK);
            } else {
                EXPECT_TRUE(second.has_value());
            }
        }
    }
    // Every lock above was released: the thread can take the file again.
    auto again = FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::dontBlock);
    EXPECT_TRUE(again.has_value());
}

TEST(FileLock, ReleaseEndsTheHoldAndAMovedLockKeepsIt) {
    TempDir dir;
    const fs::path lockPath = dir / "lock";
    std::optional<FileLock> moved;
    {
        auto lock = FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::block);
        ASSERT_TRUE(lock.has_value());
        moved.emplace(std::move(*lock));
    }  // the moved-from lock goes away without releasing anything

    std::optional<PosixError> otherThreadResult;
    auto tryFromOtherThread = [&] {
        std::thread([&] {
            auto attempt = FileLock::acquire(openForLock(lockPath), LockMode::shared, LockWait::dontBlock);
            otherThreadResult = attempt ? std::nullopt : std::optional(attempt.error());
        }).join();
    };
    tryFromOtherThread();
    ASSERT_TRUE(otherThreadResult.has_value());
    EXPECT_EQ(otherThreadResult->code, EAGAIN);

    moved->release();
    moved->release();
    EXPECT_EQ(moved->fd(), -1);
    tryFromOtherThread();
    EXPECT_FALSE(otherThreadResult.has_value());
    EXPECT_TRUE(FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::dontBlock).has_value());
}

TEST(FileLock, AnotherProcessHoldingTheLockMakesATryFail) {
    TempDir dir;
    const fs::path lockPath = dir / "lock";
    writeFile(lockPath, "");
    int locked[2];
    int finish[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(finish), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(locked[0]);
        ::close(finish[1]);
        int fd = ::open(lockPath.c_str(), O_RDWR);
        char byte = ::flock(fd, LOCK_EX) == 0 ? 'L' : 'F';
        (void)!::write(locked[1], &byte, 1);
        (void)!::read(finish[0], &byte, 1);  // holds the lock until the parent says so
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(finish[0]);
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'L');

    for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
        auto attempt = FileLock::acquire(openForLock(lockPath), mode, LockWait::dontBlock);
        ASSERT_FALSE(attempt.has_value());
        EXPECT_EQ(attempt.error().code, EWOULDBLOCK);
    }

    ASSERT_EQ(::write(finish[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(locked[0]);
    ::close(finish[1]);
    EXPECT_TRUE(FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::dontBlock).has_value());
}

TEST(FileLock, FailuresAreReportedAndLeaveNothingHeld) {
    TempDir dir;
    const fs::path lockPath = dir / "lock";
    {
        SystemCalls calls = realSystemCalls();
        calls.flock = [](int, int) {
            errno = ENOLCK;
            return -1;
        };
        SystemCallOverride failing(calls);
        auto attempt = FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::block);
        ASSERT_FALSE(attempt.has_value());
        EXPECT_EQ(attempt.error().code, ENOLCK);
    }
    auto closed = FileLock::acquire(UniqueFd(), LockMode::exclusive, LockWait::block);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().code, EBADF);
    // The failed attempts registered nothing.
    EXPECT_TRUE(FileLock::acquire(openForLock(lockPath), LockMode::exclusive, LockWait::dontBlock).has_value());
}

// --- renames --------------------------------------------------------------------------------

TEST(Renames, ExchangeSwapsAndMoveNeverReplaces) {
    TempDir dir;
    writeFile(dir / "a", "first");
    writeFile(dir / "b", "second");
    ASSERT_TRUE(exchangePaths(dir / "a", dir / "b").has_value());
    EXPECT_EQ(readFile(dir / "a"), "second");
    EXPECT_EQ(readFile(dir / "b"), "first");
    auto missing = exchangePaths(dir / "a", dir / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);

    fs::create_directory(dir / "emptyFolder");
    for (const char* occupied : {"b", "emptyFolder"}) {
        auto refused = moveWithoutReplacing(dir / "a", dir / occupied);
        ASSERT_FALSE(refused.has_value()) << occupied;
        EXPECT_EQ(refused.error().code, EEXIST);
    }
    EXPECT_EQ(readFile(dir / "a"), "second");
    EXPECT_EQ(readFile(dir / "b"), "first");
    EXPECT_TRUE(fs::is_directory(dir / "emptyFolder"));

    ASSERT_TRUE(moveWithoutReplacing(dir / "a", dir / "c").has_value());
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "c"), "second");
}

// --- copies ---------------------------------------------------------------------------------

std::string patternOfSize(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return text;
}

// Times are compared with the source as it was before the copy: reading it may move its access
// time, and so would reading the copy before its times are checked.
void expectFaithfulCopy(const fs::path& from, const fs::path& to) {
    struct stat source {};
    ASSERT_EQ(::stat(from.c_str(), &source), 0);
    ASSERT_TRUE(copyWithMetadata(from, to).has_value());
    struct stat copy {};
    ASSERT_EQ(::stat(to.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode, source.st_mode);
    EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    EXPECT_EQ(copy.st_atim.tv_sec, source.st_atim.tv_sec);
    EXPECT_EQ(copy.st_atim.tv_nsec, source.st_atim.tv_nsec);
    EXPECT_NE(copy.st_ino, source.st_ino);
    EXPECT_EQ(readFile(to), readFile(from));
}

TEST(CopyWithMetadata, CopiesContentModeAttributesAndTimes) {
    TempDir dir;
    test::requireUserXattrs(dir.path());
    struct Case {
        const char* name;
        size_t size;
        mode_t mode;
    };
    for (Case c : {Case{"empty", 0, 0600}, Case{"small", 17, 0640}, Case{"large", 700'000, 0755}}) {
        SCOPED_TRACE(c.name);
        const fs::path from = dir / c.name;
        writeFile(from, patternOfSize(c.size));
        ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
        ASSERT_TRUE(XAttr::set(from, "com.example.tag", std::string("v\0w", 3)).has_value());
        ASSERT_TRUE(XAttr::set(from, "second", "").has_value());
        const std::array<timespec, 2> times{timespec{1'000'000'000, 123'456'789}, timespec{1'200'000'000, 987'654'321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times.data(), 0), 0);

        const fs::path to = dir / (std::string(c.name) + ".copy");
        expectFaithfulCopy(from, to);
        EXPECT_EQ(XAttr::get(to, "com.example.tag").value_or("missing"), std::string("v\0w", 3));
        EXPECT_EQ(XAttr::get(to, "second").value_or("missing"), "");
    }
}

TEST(CopyWithMetadata, CopiesAcrossFileSystems) {
    // copy_file_range refuses some pairs of file systems; the copy falls back to reading.
    const fs::path shm = "/dev/shm";
    struct stat shmStatus {};
    struct stat homeStatus {};
    TempDir dir;
    if (::stat(shm.c_str(), &shmStatus) != 0 || ::stat(dir.path().c_str(), &homeStatus) != 0 ||
        shmStatus.st_dev == homeStatus.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const fs::path from = shm / ("burlix-copy-" + std::to_string(::getpid()));
    writeFile(from, patternOfSize(200'000));
    expectFaithfulCopy(from, dir / "copy");
    fs::remove(from);
}

TEST(CopyWithMetadata, RefusesLinksFoldersAndExistingDestinations) {
    TempDir dir;
    writeFile(dir / "source", "content");
    writeFile(dir / "existing", "keep me");
    fs::create_symlink(dir / "source", dir / "link");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "elsewhere", dir / "danglingDestination");

    struct Case {
        const char* from;
        const char* to;
        int error;
    };
    for (Case c : {Case{"link", "a", ELOOP}, Case{"folder", "b", EISDIR}, Case{"missing", "c", ENOENT},
                   Case{"source", "existing", EEXIST}, Case{"source", "danglingDestination", EEXIST}}) {
        auto result = copyWithMetadata(dir / c.from, dir / c.to);
        ASSERT_FALSE(result.has_value()) << c.from << " -> " << c.to;
        EXPECT_EQ(result.error().code, c.error) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(readFile(dir / "existing"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "a") || fs::exists(dir / "b") || fs::exists(dir / "c") || fs::exists(dir / "elsewhere"));
}

// --- birth time -----------------------------------------------------------------------------

TEST(BirthTime, DoesNotFollowLinksAndReportsMissingFiles) {
    TempDir dir;
    writeFile(dir / "file", "x");
    auto byPath = birthTime(dir / "file");
    ASSERT_TRUE(byPath.has_value());
    UniqueFd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    auto byDescriptor = birthTime(fd.get());
    ASSERT_TRUE(byDescriptor.has_value());
    EXPECT_EQ(*byPath, *byDescriptor);
    if (byPath->has_value()) {
        struct stat status {};
        ASSERT_EQ(::stat((dir / "file").c_str(), &status), 0);
        auto modified = FileTime(std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
        EXPECT_LE(**byPath, modified);
    }

    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(birthTime(dir / "dangling").has_value());
    auto missing = birthTime(dir / "nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReplaceFileKeepingAttributes, TheNewContentKeepsTheModeAndUserAttributesOfTheOldFile) {
    TempDir dir;
    test::requireUserXattrs(dir.path());
    const fs::path file = dir / "clip.flac";
    writeFile(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(XAttr::set(file, "com.apple.metadata:_kMDItemUserTags", std::string("bp\0list", 7)).has_value());
    ASSERT_TRUE(replaceFileKeepingAttributes(file, "new content").has_value());
    EXPECT_EQ(readFile(file), "new content");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(XAttr::get(file, "com.apple.metadata:_kMDItemUserTags").value_or("missing"), std::string("bp\0list", 7));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto missing = replaceFileKeepingAttributes(dir / "none", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(dir / "none"));

    // A failure before the rename leaves the old file as it was, and no temporary behind.
    SystemCallOverride failingSync([](SystemCalls& calls) { calls.fsync = [](int) { errno = EIO; return -1; }; });
    auto failed = replaceFileKeepingAttributes(file, "lost");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EIO);
    EXPECT_EQ(readFile(file), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// --- resolving ------------------------------------------------------------------------------

// Whatever the path holds (links relative, chained, dangling or looping, ".." after a link, a file
// whose name looks like a removed one's, nothing at all), the answer is realpath's.
TEST(ResolvedRealPath, GivesWhatRealpathGives) {
    TempDir temp;
    const fs::path day = temp / "Clips" / "day";
    fs::create_directories(day / "inner" / "deeper");
    writeFile(day / "x.flac", "");
    writeFile(day / "looks removed (deleted)", "");
    fs::create_directory_symlink("inner", day / "relative");
    fs::create_directory_symlink(day / "inner" / "deeper", temp / "deep");
    fs::create_directory_symlink(temp / "deep", temp / "chain");
    fs::create_symlink(day / "x.flac", temp / "file-link");
    fs::create_symlink(day / "gone", temp / "dangling");
    fs::create_symlink(temp / "loop-b", temp / "loop-a");
    fs::create_symlink(temp / "loop-a", temp / "loop-b");

    auto realpathOf = [](const fs::path& path) -> std::optional<std::string> {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return std::nullopt;
        std::string answer(resolved);
        std::free(resolved);
        return answer;
    };
    const std::vector<fs::path> paths = {
        "/",
        day / "x.flac",
        day / "relative" / "deeper",
        day / "relative" / ".." / "x.flac",
        temp / "chain" / ".." / ".." / "x.flac",
        temp / "chain" / "..",
        temp / "file-link",
        day / "looks removed (deleted)",
        day / "inner" / "",
        day / "." / "inner" / "." / "deeper",
        temp / "dangling",
        temp / "loop-a",
        day / "missing",
        day / "x.flac" / "below-a-file",
        day / "x.flac" / "",
        fs::path("Clips") / "day" / "relative",  // relative to the working folder
        "",
    };
    const fs::path working = fs::current_path();
    fs::current_path(temp.path());
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        const std::optional<std::string> expected = realpathOf(path);
        EXPECT_EQ(resolvedRealPath(path), expected);
    }
    fs::current_path(working);
    // Fixtures that realpath answers at all: a test that only compared two failures would pass
    // whatever the helper did.
    ASSERT_TRUE(realpathOf(day / "x.flac").has_value());
    EXPECT_EQ(resolvedRealPath(temp / "chain" / ".." / ".." / "x.flac"), realpathOf(day / "x.flac"));
}

}  // namespace
}  // namespace files_tests
}  // namespace burlix
