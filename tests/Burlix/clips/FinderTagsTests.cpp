#include "Burlix/clips/FinderTags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "Platform/PropertyList.h"
#include "Platform/XAttr.h"
#include "tests/support/ForeignLockHolder.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace finder_tags_tests {
namespace {

namespace fs = std::filesystem;
using Tags = std::vector<FinderTags::Tag>;

const ClipFileError corrupt = ClipFileError::file(ClipFileError::fileReadCorruptFile);

class FinderTagsStore : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(folder_.path());
        test::writeFile(clip_, "audio");
    }
    void storeTexts(const std::vector<std::string>& texts) {
        ASSERT_TRUE(XAttr::set(clip_, FinderTags::attributeName, *PropertyList::binaryStringArray(texts)));
    }

    test::TempDir folder_{"tags"};
    fs::path clip_ = folder_ / "pop.flac";
};

TEST_F(FinderTagsStore, EachStoredShapeReadsLenientlyAndIsCheckedStrictly) {
    struct Case {
        std::vector<std::string> texts;
        Tags lenient;
        bool strictAccepts;
    };
    const std::vector<Case> cases = {
        {{"Green\n2"}, {{"Green", 2}}, true},
        {{"Followup"}, {{"Followup", 0}}, true},
        {{"Green\n2", "Green\n2", "Korvath\n1"}, {{"Green", 2}, {"Green", 2}, {"Korvath", 1}}, true},
        {{"Green\n12"}, {{"Green", 12}}, false},
        {{"Green\n8"}, {{"Green", 8}}, false},
        {{"Green\n+"}, {{"Green", 0}}, false},
        {{"Green\n+5"}, {{"Green", 5}}, false},
        {{"Green\n-3"}, {{"Green", -3}}, false},
        {{"Green\n+-3"}, {{"Green", 0}}, false},
        {{"Green\n"}, {{"Green", 0}}, false},
        {{"\n2"}, {{"2", 0}}, false},
        {{"A\nB\nC"}, {{"A", 0}}, false},
        // Everything after the name's line feed is the colour, further line feeds included.
        {{"A\n\n4"}, {{"A", 0}}, false},
        {{""}, {{"", 0}}, false},
        {{"Red\n99999999999999999999"}, {{"Red", 0}}, false},
        {{"Red\n6", "bad\n9"}, {{"Red", 6}, {"bad", 9}}, false},
        {{}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.texts));
        storeTexts(c.texts);
        EXPECT_EQ(FinderTags::read(clip_), c.lenient);
        auto strict = FinderTags::readChecked(clip_);
        if (c.strictAccepts) {
            EXPECT_EQ(strict, c.lenient);
        } else {
            EXPECT_EQ(strict.error(), corrupt) << "no partial list";
        }
    }
}

TEST_F(FinderTagsStore, DamagedOrMissingValuesReadAsNoTagsButFailTheStrictRead) {
    EXPECT_TRUE(FinderTags::read(clip_).empty());
    EXPECT_EQ(FinderTags::readChecked(clip_), Tags{}) << "no attribute: no tags";
    EXPECT_EQ(FinderTags::verdictOf(clip_), std::make_pair(std::optional<DetectionVerdict>(), std::vector<std::string>{}));

    struct Case {
        std::string value;
        ClipFileError strictError;
    };
    const std::vector<Case> cases = {
        {"", ClipFileError::file(FinderTags::propertyListReadCorrupt)},
        {"garbage", ClipFileError::file(FinderTags::propertyListReadCorrupt)},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", corrupt},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>2</integer></array></plist>", corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(XAttr::set(clip_, FinderTags::attributeName, c.value));
        EXPECT_TRUE(FinderTags::read(clip_).empty());
        EXPECT_EQ(FinderTags::readChecked(clip_).error(), c.strictError);
    }

    // A missing clip reads as no tags, but strictly it is an error, not an empty list.
    EXPECT_TRUE(FinderTags::read(folder_ / "gone.flac").empty());
    EXPECT_EQ(FinderTags::readChecked(folder_ / "gone.flac").error(), ClipFileError::posix(ENOENT));
}

TEST_F(FinderTagsStore, AnotherEncodingReadsLikeTheBinaryForm) {
    ASSERT_TRUE(XAttr::set(clip_, FinderTags::attributeName,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                           "<string>Green\n2</string><string>Followup</string></array></plist>"));
    const Tags expected = {{"Green", 2}, {"Followup", 0}};
    EXPECT_EQ(FinderTags::read(clip_), expected);
    EXPECT_EQ(FinderTags::readChecked(clip_), expected);
}

TEST_F(FinderTagsStore, WritingStoresBinaryTextsInOrderAndKeepsAnEmptyArray) {
    ASSERT_TRUE(FinderTags::write({{"Green", 2}, {"False Double", 0}}, clip_));
    const std::string stored = *XAttr::get(clip_, FinderTags::attributeName);
    EXPECT_TRUE(stored.starts_with("bplist00"));
    EXPECT_EQ(*PropertyList::stringArray(stored), (std::vector<std::string>{"Green\n2", "False Double"}));
    ASSERT_TRUE(FinderTags::syncFile(clip_));

    ASSERT_TRUE(FinderTags::write({}, clip_));
    EXPECT_EQ(*PropertyList::stringArray(*XAttr::get(clip_, FinderTags::attributeName)), std::vector<std::string>{})
        << "the attribute stays, as an empty array";
    EXPECT_EQ(FinderTags::write({{"bad\xff", 2}}, clip_).error(), ClipFileError::file(ClipFileError::fileWriteUnknown));
    EXPECT_EQ(FinderTags::readChecked(clip_), Tags{}) << "a failed encoding writes nothing";

    EXPECT_FALSE(FinderTags::sameTags({{"Green", 2}, {"Red", 6}}, {{"Red", 6}, {"Green", 2}}));
    EXPECT_FALSE(FinderTags::sameTags({{"Green", 2}}, {{"Green", 3}}));

    const fs::path link = folder_ / "link.flac";
    fs::create_symlink(clip_, link);
    EXPECT_EQ(FinderTags::syncFile(link).error(), ClipFileError::posix(EIO)) << "a symbolic link is not flushed";
    EXPECT_EQ(FinderTags::syncFile(folder_ / "gone.flac").error(), ClipFileError::posix(EIO));
}

TEST_F(FinderTagsStore, TheVerdictIsReadFromTagNamesAlone) {
    struct Case {
        std::vector<std::string> texts;
        std::optional<DetectionVerdict> verdict;
    };
    const std::vector<Case> cases = {
        {{"Red\n6", "Green\n2"}, DetectionVerdict::falsePositive},
        {{"Green\n2", "Blue\n4"}, DetectionVerdict::missedDouble},
        {{"Missed Double"}, DetectionVerdict::missedDouble},
        {{"Green\n2", "False Double"}, DetectionVerdict::falseDouble},
        {{"Green\n2", "Yellow\n5"}, DetectionVerdict::truePositive},
        {{"Yellow"}, DetectionVerdict::unsure},
        {{"False Double"}, std::nullopt},
        {{"green\n2"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.texts));
        storeTexts(c.texts);
        auto [verdict, names] = FinderTags::verdictOf(clip_);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(names.size(), c.texts.size());
    }
    EXPECT_EQ(FinderTags::automaticColors().at("Speech"), 7);
    EXPECT_FALSE(FinderTags::automaticColors().contains("speech")) << "names match exactly";
}

std::expected<void, ClipFileError> nothing() { return {}; }

TEST(FinderTagsLock, TheFolderLockExcludesOtherWritersAndRefusesItsOwnHolder) {
    test::TempDir folder("tag-lock");
    const fs::path clip = folder / "day" / "pop.flac";
    fs::create_directories(clip.parent_path());
    std::atomic<int> otherResult{0};
    auto outcome = FinderTags::withLock(clip, false, [&]() -> std::expected<void, ClipFileError> {
        EXPECT_TRUE(fs::is_regular_file(clip.parent_path() / ".metadata" / FinderTags::lockFileName));
        // The same thread asking again would wait for itself.
        EXPECT_EQ(FinderTags::withLock(clip, false, nothing).error(), ClipFileError::posix(EDEADLK));
        // A sidecar's URL locks the same folder.
        EXPECT_EQ(FinderTags::withLock(clip.parent_path() / ".metadata" / "pop.json", true, nothing).error(),
                  ClipFileError::posix(EBUSY));
        // Another writer of the folder is turned away while this one holds it.
        std::thread other([&] {
            auto tried = FinderTags::withLock(clip.parent_path() / "other.flac", true, nothing);
            otherResult = tried ? 0 : static_cast<int>(tried.error().code);
        });
        other.join();
        // A sub-folder has its own lock.
        fs::create_directories(clip.parent_path() / "Siblings");
        EXPECT_TRUE(FinderTags::withLock(clip.parent_path() / "Siblings" / "pop.flac", true, nothing));
        return std::unexpected(ClipFileError::file(ClipFileError::fileWriteUnknown));
    });
    EXPECT_EQ(otherResult, EBUSY);
    EXPECT_EQ(outcome.error(), ClipFileError::file(ClipFileError::fileWriteUnknown)) << "the body's error passes through";
    EXPECT_FALSE(fs::exists(clip.parent_path() / ".metadata" / ".metadata")) << "no lock folder inside .metadata";
    // Released: another thread takes it at once.
    std::thread later([&] { EXPECT_TRUE(FinderTags::withLock(clip, true, nothing)); });
    later.join();
}

TEST(FinderTagsLock, AnotherProcessHoldingTheLockFileTurnsANonblockingCallerAway) {
    test::TempDir folder("tag-lock-process");
    const fs::path clip = folder / "pop.flac";
    ASSERT_TRUE(FinderTags::withLock(clip, true, nothing)) << "creates the lock file";
    const fs::path lockFile = folder / ".metadata" / FinderTags::lockFileName;
    {
        test::ForeignLockHolder holder(lockFile);
        bool ran = false;
        auto tried = FinderTags::withLock(clip, true, [&] {
            ran = true;
            return nothing();
        });
        EXPECT_EQ(tried.error(), ClipFileError::posix(EWOULDBLOCK));
        EXPECT_FALSE(ran);
        // A blocking caller waits until the other process lets go.
        std::atomic<bool> finished{false};
        struct stat lockStat{};
        ASSERT_EQ(::stat(lockFile.c_str(), &lockStat), 0);
        std::thread waiter([&] {
            EXPECT_TRUE(FinderTags::withLock(clip, false, nothing));
            finished = true;
        });
        while (!test::someoneWaitsForLock(lockStat.st_ino) && !finished) std::this_thread::yield();
        EXPECT_FALSE(finished);
        holder.release();
        waiter.join();
        EXPECT_TRUE(finished);
    }
    EXPECT_TRUE(FinderTags::withLock(clip, true, nothing)) << "nothing left locked in this process";
}

TEST(FinderTagsLock, BadFoldersAndLockFilesAreRefusedBeforeTheBodyRuns) {
    test::TempDir root("tag-lock-errors");
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& folder)> prepare;  // gives the clip URL
        int error;
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const fs::path& f) { return f / "none" / "pop.flac"; }, ENOENT},
        {"folder is a link",
         [](const fs::path& f) {
             fs::create_symlink(f, f.parent_path() / (f.filename().string() + "-link"));
             return f.parent_path() / (f.filename().string() + "-link") / "pop.flac";
         },
         ENOTDIR},  // O_NOFOLLOW with O_DIRECTORY
        {".metadata is a file",
         [](const fs::path& f) {
             test::writeFile(f / ".metadata", "x");
             return f / "pop.flac";
         },
         ENOTDIR},
        {"lock file is a folder",
         [](const fs::path& f) {
             fs::create_directories(f / ".metadata" / FinderTags::lockFileName);
             return f / "pop.flac";
         },
         EISDIR},
        {"lock file is a link",
         [](const fs::path& f) {
             fs::create_directories(f / ".metadata");
             test::writeFile(f / "target", "");
             fs::create_symlink(f / "target", f / ".metadata" / FinderTags::lockFileName);
             return f / "pop.flac";
         },
         ELOOP},
        {"lock file is a pipe",
         [](const fs::path& f) {
             fs::create_directories(f / ".metadata");
             ::mkfifo((f / ".metadata" / FinderTags::lockFileName).c_str(), 0644);
             return f / "pop.flac";
         },
         EIO},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / std::to_string(index++);
        fs::create_directories(folder);
        const fs::path clip = c.prepare(folder);
        bool ran = false;
        auto locked = FinderTags::withLock(clip, false, [&] {
            ran = true;
            return nothing();
        });
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), ClipFileError::posix(c.error));
        EXPECT_FALSE(ran);
    }
}

TEST(FinderTagsLock, AFolderReplacedSinceItWasSeenIsStale) {
    test::TempDir root("tag-lock-stale");
    const fs::path folder = root / "day";
    fs::create_directories(folder);
    struct stat seen{};
    ASSERT_EQ(::stat(folder.c_str(), &seen), 0);
    const FinderTags::FolderIdentity identity{static_cast<std::int64_t>(seen.st_dev), seen.st_ino};
    EXPECT_TRUE(FinderTags::withLock(folder / "pop.flac", true, identity, nothing));
    fs::rename(folder, root / "old");
    fs::create_directories(folder);
    EXPECT_EQ(FinderTags::withLock(folder / "pop.flac", true, identity, nothing).error(), ClipFileError::posix(ESTALE));
}

}  // namespace
}  // namespace finder_tags_tests
}  // namespace burlix
