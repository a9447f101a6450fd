#include "Platform/FileComments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Platform/Process.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace file_comments_tests {
namespace {

namespace fs = std::filesystem;

TEST(FileComments, ACommentIsTheFreedesktopAttributeAndGetfattrReadsIt) {
    test::TempDir dir;
    test::requireUserXattrs(dir.path());
    const fs::path clip = dir / "pop 1.flac";
    test::writeFile(clip, "fLaC");
    EXPECT_EQ(FileComments::get(clip).value(), std::nullopt);

    const std::string text = "Blocked by speech \xC2\xB7 \xE2\x80\x9Chello\xE2\x80\x9D";
    ASSERT_TRUE(FileComments::set(clip, "first"));
    ASSERT_TRUE(FileComments::set(clip, text));
    EXPECT_EQ(FileComments::get(clip).value(), text);

    Process::Options options;
    options.executable = "/usr/bin/getfattr";
    options.arguments = {"--only-values", "-n", "user.xdg.comment", clip.string()};
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 30;
    options.outputLimit = 1 << 16;
    const auto getfattr = Process::run(options);
    if (!getfattr) GTEST_SKIP() << "getfattr is not installed: " << getfattr.error().message;
    EXPECT_TRUE(getfattr->succeeded());
    EXPECT_EQ(getfattr->output, text);
}

TEST(FileComments, ALinkIsNeverFollowedAndMissingFilesNameTheirErrno) {
    test::TempDir dir;
    test::requireUserXattrs(dir.path());
    const fs::path target = dir / "target.flac";
    test::writeFile(target, "fLaC");
    const fs::path link = dir / "link.flac";
    fs::create_symlink(target, link);

    const auto viaLink = FileComments::set(link, "planted");
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.error().code, EPERM);
    EXPECT_EQ(FileComments::get(target).value(), std::nullopt);

    const auto missing = FileComments::set(dir / "gone.flac", "text");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(missing.error().describe().starts_with("ENOENT"));
    EXPECT_EQ(FileComments::get(dir / "gone.flac").error().code, ENOENT);
}

}  // namespace
}  // namespace file_comments_tests
}  // namespace burlix
