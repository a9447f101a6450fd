#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Files.h"
#include "support/TestSupport.h"

namespace burlix {
namespace file_contents_tests {
namespace {

TEST(ReadFileContents, ReadsWholeFilesUpToTheLimitAndRefusesWhatIsNotOne) {
    test::TempDir folder("contents");
    test::writeFile(folder / "ten", "0123456789");
    test::writeFile(folder / "empty", "");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(readFileContents(folder / "ten", 10), "0123456789");
    EXPECT_EQ(readFileContents(folder / "empty", 0), "");
    const struct {
        const char* name;
        std::int64_t limit;
        int error;
    } refusals[] = {
        {"ten", 9, EFBIG},
        {"missing", 10, ENOENT},
        {"fifo", 10, EINVAL},  // opened without blocking, then refused
        {".", 10, EISDIR},
    };
    for (const auto& refusal : refusals) {
        const auto read = readFileContents(folder / refusal.name, refusal.limit);
        ASSERT_FALSE(read.has_value()) << refusal.name;
        EXPECT_EQ(read.error().code, refusal.error) << refusal.name;
    }
}

TEST(ReadFileContents, AFinalLinkIsFollowedUnlessRefused) {
    test::TempDir folder("contents");
    test::writeFile(folder / "ten", "0123456789");
    ASSERT_EQ(symlink("ten", (folder / "link").c_str()), 0);

    EXPECT_EQ(readFileContents(folder / "link", 10), "0123456789");
    EXPECT_EQ(readFileContents(folder / "ten", 10, FinalLink::refuse), "0123456789");
    const auto refused = readFileContents(folder / "link", 10, FinalLink::refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ELOOP);
}

TEST(ReadFileContents, AFileThatGrowsWhileReadStaysWithinTheLimit) {
    test::TempDir folder("contents");
    test::writeFile(folder / "growing", "abc");
    // Every read reports more bytes than fstat saw, as if a writer kept appending.
    SystemCallOverride growing([](SystemCalls& calls) {
        calls.read = [](int, void* buffer, size_t count) -> ssize_t {
            std::fill_n(static_cast<char*>(buffer), count, 'x');
            return static_cast<ssize_t>(count);
        };
    });
    const auto read = readFileContents(folder / "growing", 100);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, EFBIG);
}

TEST(ReadFileContents, ReadErrorsAreReportedAndInterruptionsRetried) {
    test::TempDir folder("contents");
    test::writeFile(folder / "file", "data");
    int interruptions = 1;
    SystemCallOverride flaky([&](SystemCalls& calls) {
        auto real = calls.read;
        calls.read = [&interruptions, real](int fd, void* buffer, size_t count) -> ssize_t {
            if (interruptions-- > 0) {
                errno = EINTR;
                return -1;
            }
            return real(fd, buffer, count);
        };
    });
    EXPECT_EQ(readFileContents(folder / "file", 100), "data");
    {
        SystemCallOverride failing([](SystemCalls& calls) {
            calls.read = [](int, void*, size_t) -> ssize_t {
                errno = EIO;
                return -1;
            };
        });
        const auto read = readFileContents(folder / "file", 100);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, EIO);
    }
}

}  // namespace
}  // namespace file_contents_tests
}  // namespace burlix
