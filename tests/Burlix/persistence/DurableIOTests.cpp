#include "Burlix/persistence/DurableIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Uuid.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace durable_io_tests {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 077777;
    return status.st_mode & 07777;
}

fs::path inPrivateRoot(const std::string& name) {
    fs::path path = TestRun::applicationSupport() / "Burlix" / name;
    fs::remove_all(path);
    return path;
}

std::vector<std::string> leftoverTemporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".journal-")) names.push_back(name);
    }
    return names;
}

void withCalls(const std::function<void(SystemCalls&)>& change, const std::function<void()>& body) {
    SystemCallOverride scoped(change);
    body();
}

template <typename T>
void expectError(const std::expected<T, PosixError>& result, int code) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code) << result.error().describe();
}

// --- descriptors ----------------------------------------------------------------------------

TEST(DurableDescriptors, WriteAllFinishesPartialAndInterruptedWrites) {
    TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string data = "a stubborn device takes three bytes at a time";
    int calls = 0;
    withCalls(
        [&](SystemCalls& table) {
            table.write = [&, real = table.write](int target, const void* buffer, size_t count) -> ssize_t {
                if (++calls % 2 == 0) {
                    errno = EINTR;
                    return -1;
                }
                return real(target, buffer, std::min<size_t>(count, 3));
            };
        },
        [&] { ASSERT_TRUE(DurableIO::writeAll(data, fd.get()).has_value()); });
    EXPECT_EQ(readFile(dir / "f"), data);

    calls = 0;
    withCalls([&](SystemCalls& table) { table.write = [&](int, const void*, size_t) -> ssize_t { return ++calls, -1; }; },
              [&] { EXPECT_TRUE(DurableIO::writeAll("", fd.get()).has_value()); });
    EXPECT_EQ(calls, 0) << "empty data makes no write";
}

// A full disk keeps its own code, so that whoever holds a save back names it; anything else is EIO.
TEST(DurableDescriptors, WriteAllAndSyncsReportFailuresAsIOExceptAFullDisk) {
    TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    struct WriteCase { const char* what; ssize_t result; int error; int reported; };
    for (WriteCase c : {WriteCase{"no progress", 0, 0, EIO}, WriteCase{"disk full", -1, ENOSPC, ENOSPC},
                        WriteCase{"quota", -1, EDQUOT, EDQUOT}, WriteCase{"bad fd", -1, EBADF, EIO}}) {
        SCOPED_TRACE(c.what);
        withCalls([&](SystemCalls& table) { table.write = [c](int, const void*, size_t) { errno = c.error; return c.result; }; },
                  [&] { expectError(DurableIO::writeAll("data", fd.get()), c.reported); });
    }

    for (int error : {ENOSPC, EIO}) {
        withCalls([error](SystemCalls& table) { table.fsync = [error](int) { errno = error; return -1; }; },
                  [&] { expectError(DurableIO::sync(fd.get()), error); });
        withCalls([error](SystemCalls& table) { table.fdatasync = [error](int) { errno = error; return -1; }; },
                  [&] { expectError(DurableIO::syncData(fd.get()), error); });
    }
    EXPECT_TRUE(DurableIO::sync(fd.get()).has_value());

    struct FolderCase { int error; bool succeeds; };
    for (FolderCase c : {FolderCase{EINVAL, true}, FolderCase{ENOTSUP, true}, FolderCase{EIO, false}, FolderCase{EROFS, false}}) {
        SCOPED_TRACE(errnoName(c.error));
        withCalls([&](SystemCalls& table) { table.fsyncDirectory = [c](int) { errno = c.error; return -1; }; },
                  [&] {
                      for (auto result : {DurableIO::syncDirectory(folder.get(), dir.path()), DurableIO::syncDirectory(dir.path())}) {
                          if (c.succeeds) {
                              EXPECT_TRUE(result.has_value());
                          } else {
                              expectError(result, EIO);
                          }
                      }
                  });
    }
    EXPECT_TRUE(DurableIO::syncDirectory(dir.path()).has_value());
    expectError(DurableIO::syncDirectory(dir / "missing"), EIO);
}

// --- write ----------------------------------------------------------------------------------

TEST(DurableWrite, ReplacesWholeFilesWithPrivateModes) {
    TempDir dir;
    const fs::path privateTop = inPrivateRoot("write");
    for (const fs::path& folder : {dir / "new" / "folders", privateTop / "a" / "b"}) {
        SCOPED_TRACE(folder);
        const fs::path target = folder / "state.json";
        ASSERT_TRUE(DurableIO::write("a rather long first version of the file", target).has_value());
        EXPECT_EQ(readFile(target), "a rather long first version of the file");
        ASSERT_TRUE(DurableIO::write("short", target).has_value());
        EXPECT_EQ(readFile(target), "short");
        ASSERT_TRUE(DurableIO::write("", target).has_value());
        EXPECT_EQ(readFile(target), "");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_EQ(leftoverTemporaries(folder), std::vector<std::string>{});
    }
    EXPECT_EQ(modeOf(privateTop / "a"), 0700u);
    EXPECT_EQ(modeOf(privateTop / "a" / "b"), 0700u);
}

TEST(DurableWrite, ReplacesALinkAtTheTargetAndRefusesLinkedPrivateFolders) {
    TempDir dir;
    writeFile(dir / "pointed", "untouched");
    fs::create_symlink(dir / "pointed", dir / "link");
    ASSERT_TRUE(DurableIO::write("new", dir / "link").has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link")));
    EXPECT_EQ(readFile(dir / "link"), "new");
    EXPECT_EQ(readFile(dir / "pointed"), "untouched");

    const fs::path top = inPrivateRoot("linkedFolder");
    fs::create_directories(top / "real");
    fs::create_symlink(top / "real", top / "link");
    expectError(DurableIO::write("x", top / "link" / "file"), EIO);
    EXPECT_FALSE(fs::exists(top / "real" / "file"));
    EXPECT_EQ(leftoverTemporaries(top / "real"), std::vector<std::string>{});
}

// A sidecar's folders: a link in place of the clip folder or its ".metadata" is refused before
// anything is written; links above them are followed.
TEST(DurableWrite, WritesWithoutLinksRefuseALinkedClipOrMetadataFolder) {
    TempDir dir;
    fs::create_directories(dir / "outside" / ".metadata");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "clips" / "linked metadata");
    fs::create_directory_symlink(dir / "elsewhere", dir / "clips" / "linked new day");
    fs::create_directory_symlink(dir / "outside" / ".metadata", dir / "clips" / "linked metadata" / ".metadata");
    fs::create_directory_symlink(dir / "outside", dir / "clips" / "linked day");
    fs::create_directory_symlink(dir / "clips", dir / "clips link");
    struct Case {
        fs::path sidecar;
        int error;  // 0: written
    };
    for (const Case& c : {Case{dir / "clips" / "linked metadata" / ".metadata" / "a.json", ELOOP},
                          Case{dir / "clips" / "linked day" / ".metadata" / "b.json", ELOOP},
                          // No ".metadata" is made behind the link either.
                          Case{dir / "clips" / "linked new day" / ".metadata" / "d.json", ELOOP},
                          Case{dir / "clips link" / "day" / ".metadata" / "c.json", 0}}) {
        SCOPED_TRACE(c.sidecar);
        const auto written = DurableIO::writeWithoutLinks("{}", c.sidecar, 2);
        if (c.error == 0) {
            ASSERT_TRUE(written.has_value()) << written.error().describe();
            EXPECT_EQ(readFile(c.sidecar), "{}");
        } else {
            expectError(written, c.error);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside" / ".metadata"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(DurableWrite, EveryFailingStepKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path privateTop = inPrivateRoot("failures");
    auto failTemporaryOpen = [](SystemCalls& table) {
        table.open = [real = table.open](const char* path, int flags, mode_t mode) {
            if (std::string_view(path).find("/.journal-") != std::string_view::npos) {
                errno = ENOSPC;
                return -1;
            }
            return real(path, flags, mode);
        };
    };
    struct Case {
        const char* step;
        std::function<void(SystemCalls&)> inject;
        bool newContentInPlace;
        int reported;  // a full disk is named as such; every other failure is EIO
    };
    const Case cases[] = {
        {"open", failTemporaryOpen, false, ENOSPC},
        {"write", [](SystemCalls& t) { t.write = [](int, const void*, size_t) { errno = EIO; return ssize_t{-1}; }; }, false, EIO},
        {"write makes no progress", [](SystemCalls& t) { t.write = [](int, const void*, size_t) { return ssize_t{0}; }; }, false, EIO},
        {"write fails after a part",
         [](SystemCalls& t) {
             t.write = [real = t.write, first = true](int fd, const void* buffer, size_t count) mutable -> ssize_t {
                 if (!first) return errno = ENOSPC, -1;
                 first = false;
                 return real(fd, buffer, count / 2);
             };
         },
         false, ENOSPC},
        {"fsync", [](SystemCalls& t) { t.fsync = [](int) { errno = EIO; return -1; }; }, false, EIO},
        {"fsync over quota", [](SystemCalls& t) { t.fsync = [](int) { errno = EDQUOT; return -1; }; }, false, EDQUOT},
        {"rename", [](SystemCalls& t) { t.rename = [](const char*, const char*) { errno = EXDEV; return -1; }; }, false, EIO},
        {"folder fsync", [](SystemCalls& t) { t.fsyncDirectory = [](int) { errno = EIO; return -1; }; }, true, EIO},
    };
    for (const fs::path& folder : {dir.path(), privateTop}) {
        const fs::path target = folder / "intents.ndjson";
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.step << " in " << folder);
            ASSERT_TRUE(DurableIO::write("old content", target).has_value());
            withCalls(c.inject, [&] { expectError(DurableIO::write("new content, longer than the old", target), c.reported); });
            EXPECT_EQ(readFile(target), c.newContentInPlace ? "new content, longer than the old" : "old content");
            EXPECT_EQ(leftoverTemporaries(folder), std::vector<std::string>{});
        }
    }
}

TEST(DurableWrite, TheTemporaryIsAHiddenUuidNamedSiblingOfTheTarget) {
    TempDir dir;
    std::string renamedFrom;
    std::string renamedTo;
    withCalls(
        [&](SystemCalls& table) {
            table.rename = [&, real = table.rename](const char* from, const char* to) {
                renamedFrom = from;
                renamedTo = to;
                return real(from, to);
            };
        },
        [&] { ASSERT_TRUE(DurableIO::write("x", dir / "target").has_value()); });
    const fs::path from(renamedFrom);
    EXPECT_EQ(renamedTo, (dir / "target").native());
    EXPECT_EQ(from.parent_path(), dir.path());
    const std::string name = from.filename().string();
    ASSERT_TRUE(name.starts_with(".journal-")) << name;
    const std::string uuid = name.substr(std::string(".journal-").size());
    auto parsed = Uuid::parse(uuid);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(parsed->uuidString(), uuid) << "canonical upper-case form";
}

// --- readIfPresent --------------------------------------------------------------------------

TEST(DurableRead, ReadsRegularFilesOnly) {
    TempDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "binary", std::string("a\0b\n", 4));
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "binary", dir / "symlink");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::optional<std::string> contents;
        int error;  // 0: read succeeds
    };
    for (const Case& c : {Case{"missing", std::nullopt, 0}, Case{"empty", std::string(), 0},
                          Case{"binary", std::string("a\0b\n", 4), 0}, Case{"folder", std::nullopt, EIO},
                          Case{"symlink", std::nullopt, ELOOP}, Case{"fifo", std::nullopt, EIO}}) {
        SCOPED_TRACE(c.name);
        auto read = DurableIO::readIfPresent(dir / c.name);
        if (c.error != 0) {
            expectError(read, c.error);
        } else {
            ASSERT_TRUE(read.has_value()) << read.error().describe();
            EXPECT_EQ(*read, c.contents);
        }
    }

    withCalls([](SystemCalls& t) { t.read = [](int, void*, size_t) { errno = EIO; return ssize_t{-1}; }; },
              [&] { expectError(DurableIO::readIfPresent(dir / "binary"), EIO); });
    withCalls([](SystemCalls& t) { t.open = [](const char*, int, mode_t) { errno = EACCES; return -1; }; },
              [&] { expectError(DurableIO::readIfPresent(dir / "binary"), EACCES); });
}

TEST(DurableRead, PrivatePathsGetTheirFolderPrepared) {
    const fs::path top = inPrivateRoot("read");
    auto absent = DurableIO::readIfPresent(top / "sub" / "file");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(modeOf(top / "sub"), 0700u);

    fs::create_symlink(top / "sub", top / "link");
    writeFile(top / "sub" / "file", "x");
    expectError(DurableIO::readIfPresent(top / "link" / "file"), EIO);
}

// --- flush ----------------------------------------------------------------------------------

TEST(DurableFlush, SyncsAnUnchangedFileAndDetectsSwaps) {
    TempDir dir;
    const fs::path folder = dir / "journal";
    const fs::path file = folder / "intents.ndjson";
    auto reset = [&] {
        fs::remove_all(folder);
        fs::remove_all(dir / "moved");
        fs::create_directory(folder);
        writeFile(file, "appended in place\n");
    };
    reset();
    EXPECT_TRUE(DurableIO::flush(file).has_value());

    struct Case {
        const char* what;
        std::function<void()> swap;  // runs while the file is being synced
    };
    const Case cases[] = {
        {"file moved away", [&] { fs::rename(file, folder / "elsewhere"); }},
        {"file replaced",
         [&] {
             writeFile(folder / "replacement", "other");
             fs::rename(folder / "replacement", file);
         }},
        {"file replaced by a link",
         [&] {
             fs::rename(file, folder / "original");
             fs::create_symlink(folder / "original", file);
         }},
        {"folder replaced",
         [&] {
             fs::rename(folder, dir / "moved");
             fs::create_directory(folder);
             writeFile(file, "other");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        withCalls(
            [&](SystemCalls& table) {
                table.fsync = [&, real = table.fsync](int fd) {
                    c.swap();
                    return real(fd);
                };
            },
            [&] { expectError(DurableIO::flush(file), EIO); });
    }

    reset();
    fs::create_directory(folder / "subfolder");
    fs::create_symlink(file, folder / "link");
    for (const char* name : {"missing", "subfolder", "link"}) {
        SCOPED_TRACE(name);
        expectError(DurableIO::flush(folder / name), EIO);
    }
    withCalls([](SystemCalls& t) { t.fsync = [](int) { errno = EIO; return -1; }; },
              [&] { expectError(DurableIO::flush(file), EIO); });
}

// A file this process placed or flushed, found unchanged at the same path, is durable already; a
// file anyone else wrote, or that changed since, is synced with its folder as before.
TEST(DurableFlush, SkipsTheSyncsOfAFileThisProcessMadeDurableUnchanged) {
    TempDir dir;
    const fs::path folder = dir / "cards";
    const fs::path file = folder / "state.json";
    const std::string text = R"({"version": 3})";
    auto failingSync = [](SystemCalls& t) { t.fsync = [](int) { errno = EIO; return -1; }; };
    struct Case {
        const char* what;
        std::function<void()> before;  // after `file` was written with `text` by someone else
        int syncs;                     // file and folder syncs of the flush that follows
    };
    const Case cases[] = {
        {"written by someone else", [] {}, 2},
        {"placed by a durable write", [&] { ASSERT_TRUE(DurableIO::write(text, file).has_value()); }, 0},
        {"flushed already", [&] { ASSERT_TRUE(DurableIO::flush(file).has_value()); }, 0},
        {"flushed, but the sync failed",
         [&] { withCalls(failingSync, [&] { expectError(DurableIO::flush(file), EIO); }); }, 2},
        {"placed, then a write that failed before its rename",
         [&] {
             ASSERT_TRUE(DurableIO::write(text, file).has_value());
             withCalls(failingSync, [&] { expectError(DurableIO::write("other", file), EIO); });
         },
         2},
        {"placed, then rewritten in place alike",
         [&] {
             ASSERT_TRUE(DurableIO::write(text, file).has_value());
             std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
         },
         2},
        {"placed, then given a second link",
         [&] {
             ASSERT_TRUE(DurableIO::write(text, file).has_value());
             fs::create_hard_link(file, folder / "second-link.json");
         },
         2},
        {"placed, then replaced by an equal file",
         [&] {
             ASSERT_TRUE(DurableIO::write(text, file).has_value());
             writeFile(folder / "replacement", text);
             fs::rename(folder / "replacement", file);
         },
         2},
        {"placed, then its folder replaced by one holding the same file",
         [&] {
             ASSERT_TRUE(DurableIO::write(text, file).has_value());
             fs::rename(folder, dir / "moved");
             fs::create_directory(folder);
             fs::rename(dir / "moved" / "state.json", file);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::remove_all(dir / "moved");
        fs::create_directory(folder);
        writeFile(file, text);
        c.before();
        int syncs = 0;
        auto counting = [&syncs](SystemCalls& t) {
            t.fsync = [&syncs, real = t.fsync](int fd) {
                ++syncs;
                return real(fd);
            };
            t.fsyncDirectory = [&syncs, real = t.fsyncDirectory](int fd) {
                ++syncs;
                return real(fd);
            };
        };
        withCalls(counting, [&] { EXPECT_TRUE(DurableIO::flush(file).has_value()); });
        EXPECT_EQ(syncs, c.syncs);
        EXPECT_EQ(readFile(file), text);
        // Once synced here, the next flush of the unchanged file has nothing left to do.
        syncs = 0;
        withCalls(counting, [&] { EXPECT_TRUE(DurableIO::flush(file).has_value()); });
        EXPECT_EQ(syncs, 0);
    }
}

// --- contentsIfPresent ----------------------------------------------------------------------

TEST(DurableListing, ListsEntriesAndTreatsMissingFoldersByPlace) {
    TempDir dir;
    const fs::path outside = dir / "missing";
    auto outsideList = DurableIO::contentsIfPresent(outside);
    ASSERT_TRUE(outsideList.has_value());
    EXPECT_TRUE(outsideList->empty());
    EXPECT_FALSE(fs::exists(outside));

    const fs::path inside = inPrivateRoot("listing") / "Scoreboards";
    auto insideList = DurableIO::contentsIfPresent(inside);
    ASSERT_TRUE(insideList.has_value());
    EXPECT_TRUE(insideList->empty());
    EXPECT_TRUE(fs::is_directory(inside));
    EXPECT_EQ(modeOf(inside), 0700u);
    EXPECT_FALSE(fs::exists(inside / ".directory-probe"));

    writeFile(inside / "b.json", "");
    writeFile(inside / ".hidden", "");
    fs::create_directory(inside / "a");
    auto listed = DurableIO::contentsIfPresent(inside);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<fs::path>{inside / ".hidden", inside / "a", inside / "b.json"}));

    writeFile(dir / "file", "");
    fs::create_symlink(inside, dir / "link");
    expectError(DurableIO::contentsIfPresent(dir / "file"), ENOTDIR);
    expectError(DurableIO::contentsIfPresent(dir / "link"), ENOTDIR);  // never followed
}

}  // namespace
}  // namespace durable_io_tests
}  // namespace burlix
