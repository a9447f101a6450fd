#include "Burlix/clips/FinderTags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "Platform/XAttr.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

TEST(FinderTags, TagsAreWrittenAndReadAsNameAndColourTexts) {
    test::TempDir folder("tags");
    test::requireUserXattrs(folder.path());
    const fs::path clip = folder / "pop.flac";
    test::writeFile(clip, "audio");
    EXPECT_TRUE(FinderTags::readChecked(clip)->empty()) << "no attribute: no tags";
    const std::vector<FinderTags::Tag> tags = {{"Disagree", 3}, {"Plain", 0}};
    ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, *FinderTags::encode(tags)));
    EXPECT_EQ(*FinderTags::readChecked(clip), tags);
    ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, "garbage"));
    EXPECT_EQ(FinderTags::readChecked(clip).error(), ClipFileError::file(ClipFileError::fileReadCorruptFile));
}

TEST(FinderTags, TheFolderLockExcludesOtherWritersAndRefusesItsOwnHolder) {
    test::TempDir folder("tag-lock");
    const fs::path clip = folder / "day" / "pop.flac";
    fs::create_directories(clip.parent_path());
    std::atomic<int> otherResult{0};
    auto outcome = FinderTags::withLock(clip, false, [&]() -> std::expected<void, ClipFileError> {
        EXPECT_TRUE(fs::exists(clip.parent_path() / ".metadata" / FinderTags::lockFileName));
        // The same thread asking again would wait for itself.
        auto again = FinderTags::withLock(clip, false, [] { return std::expected<void, ClipFileError>(); });
        EXPECT_EQ(again.error(), ClipFileError::posix(EDEADLK));
        // Another writer of the folder is turned away while this one holds it.
        std::thread other([&] {
            auto tried = FinderTags::withLock(clip, true, [] { return std::expected<void, ClipFileError>(); });
            otherResult = tried ? 0 : static_cast<int>(tried.error().code);
        });
        other.join();
        return std::unexpected(ClipFileError::file(ClipFileError::fileWriteUnknown));
    });
    EXPECT_EQ(otherResult, EAGAIN);
    EXPECT_EQ(outcome.error(), ClipFileError::file(ClipFileError::fileWriteUnknown)) << "the body's error passes through";
    // Released: another thread takes it at once.
    std::thread later([&] {
        EXPECT_TRUE(FinderTags::withLock(clip, true, [] { return std::expected<void, ClipFileError>(); }));
    });
    later.join();
}

}  // namespace
}  // namespace burlix
