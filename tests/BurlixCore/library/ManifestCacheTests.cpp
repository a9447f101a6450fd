#include "BurlixCore/library/ManifestCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace burlix {
namespace manifest_cache_tests {
namespace {

// A reader that counts its calls and yields the file's text (or nothing when told to).
struct CountingReader {
    int calls = 0;
    bool yieldsNothing = false;

    std::function<std::optional<std::string>(std::string_view)> function() {
        return [this](std::string_view bytes) -> std::optional<std::string> {
            ++calls;
            if (yieldsNothing) return std::nullopt;
            return std::string(bytes);
        };
    }
};

// Sets the file's modification time to whole seconds since the epoch.
void setModified(const std::filesystem::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void rewrite(const std::filesystem::path& path, const std::string& contents, time_t modified) {
    test::writeFile(path, contents);
    setModified(path, modified);
}

TEST(ManifestCache, AnUnchangedFileIsReadOnceAndAChangedOneAgain) {
    test::TempDir folder("cache");
    const auto path = folder / "manifest.json";
    rewrite(path, "first", 1'000'000);
    CountingReader reader;

    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "first");
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "first");
    EXPECT_EQ(reader.calls, 1);

    // Same size, same modification time: the old result is served.
    rewrite(path, "FIRST", 1'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "first");
    EXPECT_EQ(reader.calls, 1);

    // A new size or a new modification time is a new identity.
    rewrite(path, "second!", 1'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "second!");
    rewrite(path, "third!!", 2'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "third!!");
    EXPECT_EQ(reader.calls, 3);

    // Entries of earlier identities were replaced, not kept: going back to one reads again.
    rewrite(path, "second!", 1'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "second!");
    EXPECT_EQ(reader.calls, 4);
}

TEST(ManifestCache, KindsAndPathsAreSeparateEntries) {
    test::TempDir folder("cache");
    const auto path = folder / "manifest.json";
    rewrite(path, "model", 1'000'000);
    const auto link = folder / "link.json";
    std::filesystem::create_symlink(path, link);
    CountingReader reader;

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "model");
        EXPECT_EQ(ManifestCache::value<std::string>("labels", path, reader.function()), "model");
        EXPECT_EQ(ManifestCache::value<std::string>("name", link, reader.function()), "model");
    }
    EXPECT_EQ(reader.calls, 3);

    // The link follows its target: a rewritten target is read again through the link too.
    rewrite(path, "model 2", 1'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", link, reader.function()), "model 2");
    EXPECT_EQ(reader.calls, 4);
}

TEST(ManifestCache, FailuresStoreNothing) {
    test::TempDir folder("cache");
    const auto path = folder / "manifest.json";
    CountingReader reader;

    // A missing file gives nothing without a read attempt; once it exists it is read.
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), std::nullopt);
    EXPECT_EQ(reader.calls, 0);
    rewrite(path, "model", 1'000'000);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "model");
    EXPECT_EQ(reader.calls, 1);

    // A reader that yields nothing is asked again every time.
    CountingReader refusing{.calls = 0, .yieldsNothing = true};
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ManifestCache::value<std::string>("labels", path, refusing.function()), std::nullopt);
    }
    EXPECT_EQ(refusing.calls, 3);

    // A folder's contents cannot be read.
    EXPECT_EQ(ManifestCache::value<std::string>("name", folder.path(), reader.function()), std::nullopt);
    EXPECT_EQ(reader.calls, 1);
}

TEST(ManifestCache, AnotherResultTypeUnderOneKindGivesNothingAndLeavesTheEntry) {
    test::TempDir folder("cache");
    const auto path = folder / "manifest.json";
    rewrite(path, "model", 1'000'000);
    CountingReader reader;
    ASSERT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "model");

    int integerReads = 0;
    const std::function<std::optional<int>(std::string_view)> readInteger = [&](std::string_view) {
        ++integerReads;
        return std::optional(5);
    };
    EXPECT_EQ(ManifestCache::value<int>("name", path, readInteger), std::nullopt);
    EXPECT_EQ(integerReads, 0);
    EXPECT_EQ(ManifestCache::value<std::string>("name", path, reader.function()), "model");
    EXPECT_EQ(reader.calls, 1);
}

}  // namespace
}  // namespace manifest_cache_tests
}  // namespace burlix
