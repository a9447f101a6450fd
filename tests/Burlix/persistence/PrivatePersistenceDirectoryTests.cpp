#include "Burlix/persistence/PrivatePersistenceDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "BurlixCore/support/TestRun.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace private_persistence_directory_tests {
namespace {

namespace fs = std::filesystem;
namespace ppd = PrivatePersistenceDirectory;
using test::TempDir;
using test::writeFile;

constexpr uid_t otherUser = 65534;

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 077777;
    return status.st_mode & 07777;
}

std::string realpathOf(const char* path) {
    char* resolved = ::realpath(path, nullptr);
    std::string text = resolved != nullptr ? resolved : path;
    std::free(resolved);
    return text;
}

// A fresh folder name inside the private root (not created).
fs::path inPrivateRoot(const std::string& name) {
    fs::path path = TestRun::applicationSupport() / "Burlix" / name;
    fs::remove_all(path);
    return path;
}

// Runs `body` with the system calls of `change(table)` in force.
void withCalls(const std::function<void(SystemCalls&)>& change, const std::function<void()>& body) {
    SystemCallOverride scoped(change);
    body();
}

void pretendToBeAnotherUser(SystemCalls& calls) {
    calls.getuid = [] { return ::getuid() + 1; };
}

void expectError(const std::expected<void, PosixError>& result, int code) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code) << result.error().describe();
}

TEST(SystemPath, CanonicalisesOnlyTheVarAndTmpPrefixes) {
    const std::string var = realpathOf("/var");
    const std::string tmp = realpathOf("/tmp");
    struct Case {
        fs::path input;
        std::string expected;
    };
    for (const Case& c : {Case{"/var/folders/x", var + "/folders/x"}, Case{"/var", var}, Case{"/tmp", tmp},
                          Case{"/tmp/a/../b/", tmp + "/b"}, Case{"/variable/x", "/variable/x"},
                          Case{"/tmpfiles/x", "/tmpfiles/x"}, Case{"/usr/var/x", "/usr/var/x"},
                          Case{"/a/./b//c/../d/", "/a/b/d"}, Case{"/", "/"}}) {
        EXPECT_EQ(ppd::systemPath(c.input).native(), c.expected) << c.input;
    }
    EXPECT_EQ(ppd::systemPath("relative/x"), fs::current_path() / "relative/x");
}

TEST(PrivateFolders, PrepareTightensEveryFolderFromTheRootDown) {
    const fs::path root = TestRun::applicationSupport() / "Burlix";
    const fs::path top = inPrivateRoot("tighten");
    const mode_t startModes[] = {0755, 0777, 01700, 02700, 0750};
    fs::path folder = top;
    std::vector<fs::path> existing;
    for (mode_t mode : startModes) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        existing.push_back(folder);
        folder /= "sub";
    }
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path target = folder / "missing" / "deeper";

    ASSERT_TRUE(ppd::prepare(target).has_value());
    EXPECT_EQ(modeOf(root), 0700u);
    for (const fs::path& checked : existing) EXPECT_EQ(modeOf(checked), 0700u) << checked;
    EXPECT_EQ(modeOf(folder / "missing"), 0700u);
    EXPECT_EQ(modeOf(target), 0700u);
    // Idempotent.
    EXPECT_TRUE(ppd::prepare(target).has_value());
}

TEST(PrivateFolders, OutsideTheRootOnlyTheTargetIsChecked) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    const fs::path created = dir / "open" / "new" / "folder";
    ASSERT_TRUE(ppd::prepare(created).has_value());
    EXPECT_EQ(modeOf(dir / "open"), 0755u);
    EXPECT_EQ(modeOf(dir / "open" / "new"), 0700u);
    EXPECT_EQ(modeOf(created), 0700u);

    ASSERT_TRUE(ppd::prepare(dir / "open").has_value());
    EXPECT_EQ(modeOf(dir / "open"), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0755u) << "folders above the target are not tightened";
}

TEST(PrivateFolders, ForeignOwnersAreRefusedWhereOwnersAreChecked) {
    // The caller's identity is replaced: the folders, created by this process, now look foreign.
    const fs::path inside = inPrivateRoot("foreign") / "a";
    TempDir dir;
    ASSERT_TRUE(ppd::prepare(inside).has_value());
    withCalls(pretendToBeAnotherUser, [&] {
        expectError(ppd::prepare(inside), EIO);
        expectError(ppd::prepare(dir / "outside"), EIO);
    });

    // With real ownership changes where this process may make them: a foreign folder above the
    // checked part of an outside path is accepted, inside the root it is refused.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    fs::create_directories(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), otherUser, otherUser), 0);
    EXPECT_TRUE(ppd::prepare(dir / "theirs" / "mine").has_value());
    expectError(ppd::prepare(dir / "theirs"), EIO);
    ASSERT_EQ(::chown(inside.c_str(), otherUser, otherUser), 0);
    expectError(ppd::prepare(inside / "below"), EIO);
    EXPECT_FALSE(fs::exists(inside / "below"));
}

TEST(PrivateFolders, LinksFilesAndSwappedFoldersAreRefused) {
    const fs::path top = inPrivateRoot("refusals");
    fs::create_directories(top / "real");
    fs::create_symlink(top / "real", top / "link");
    writeFile(top / "file", "");
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");

    struct Case {
        const char* what;
        fs::path target;
        fs::path mustNotExist;
    };
    for (const Case& c : {Case{"link inside the root", top / "link" / "sub", top / "real" / "sub"},
                          Case{"link as the target", top / "link", {}},
                          Case{"link outside the root", dir / "link" / "sub", dir / "real" / "sub"},
                          Case{"link outside as the target", dir / "link", {}},
                          Case{"file as a component", top / "file" / "sub", {}}}) {
        SCOPED_TRACE(c.what);
        expectError(ppd::prepare(c.target), EIO);
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(fs::exists(c.mustNotExist));
        }
    }

    // A folder replaced by another between its lstat and its open.
    const fs::path swapped = top / "swapped";
    fs::create_directory(swapped);
    withCalls(
        [&](SystemCalls& calls) {
            calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
                if (path == swapped.native() && !fs::exists(top / "swapped-away")) {
                    fs::rename(swapped, top / "swapped-away");
                    fs::create_directory(swapped);
                }
                return real(path, flags, mode);
            };
        },
        [&] { expectError(ppd::prepare(swapped), EIO); });
}

TEST(PrivateFolders, FailingStepsReportTheirErrors) {
    const fs::path top = inPrivateRoot("steps");
    fs::create_directories(top / "loose");
    ASSERT_EQ(::chmod((top / "loose").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<void(SystemCalls&)> change;
        fs::path target;
        int error;
    };
    const Case cases[] = {
        {"lstat denied", [](SystemCalls& calls) {
             calls.lstat = [](const char*, struct stat*) { errno = EACCES; return -1; };
         }, top / "loose", EACCES},
        {"mkdir denied", [](SystemCalls& calls) {
             calls.mkdir = [](const char*, mode_t) { errno = EACCES; return -1; };
         }, top / "new", EIO},
        {"chmod denied", [](SystemCalls& calls) {
             calls.fchmod = [](int, mode_t) { errno = EPERM; return -1; };
         }, top / "loose", EIO},
        {"open fails", [](SystemCalls& calls) {
             calls.open = [](const char*, int, mode_t) { errno = EMFILE; return -1; };
         }, top / "loose", EIO},
        {"fstat fails", [](SystemCalls& calls) {
             calls.fstat = [](int, struct stat*) { errno = EOVERFLOW; return -1; };
         }, top / "loose", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withCalls(c.change, [&] { expectError(ppd::prepare(c.target), c.error); });
    }
    EXPECT_FALSE(fs::exists(top / "new"));
    EXPECT_EQ(modeOf(top / "loose"), 0755u);
}

TEST(PrivateFolders, PrepareIfPrivatePreparesOnlyFoldersInTheRoot) {
    TempDir dir;
    EXPECT_TRUE(ppd::prepareIfPrivate(dir / "missing" / "folder" / "file").has_value());
    EXPECT_FALSE(fs::exists(dir / "missing"));

    const fs::path top = inPrivateRoot("ifPrivate");
    ASSERT_TRUE(ppd::prepareIfPrivate(top / "a" / "file.json").has_value());
    EXPECT_EQ(modeOf(top / "a"), 0700u);
    EXPECT_FALSE(fs::exists(top / "a" / "file.json"));
    fs::create_symlink(top / "a", top / "link");
    expectError(ppd::prepareIfPrivate(top / "link" / "file.json"), EIO);
}

TEST(PrivateFolders, APreparedFolderIsCheckedAgainWithOneLstatPerOwnedFolder) {
    // Every journal operation and private file prepares its folder: once checked, a folder costs
    // a look at the folders the check found the user's, not a walk with an open of each.
    const fs::path target = inPrivateRoot("again") / "deeper";
    TempDir dir;
    const fs::path outside = dir / "outside";
    for (const fs::path& folder : {target, outside}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(ppd::prepare(folder).has_value());
        int opens = 0, lstats = 0, made = 0;
        withCalls(
            [&](SystemCalls& calls) {
                calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
                    ++opens;
                    return real(path, flags, mode);
                };
                calls.lstat = [&, real = calls.lstat](const char* path, struct stat* result) {
                    ++lstats;
                    return real(path, result);
                };
                calls.mkdir = [&, real = calls.mkdir](const char* path, mode_t mode) {
                    ++made;
                    return real(path, mode);
                };
            },
            [&] { ASSERT_TRUE(ppd::prepare(folder).has_value()); });
        EXPECT_EQ(opens, 0);
        EXPECT_EQ(made, 0);
        // The root, "again" and "deeper" inside the root; only the target outside it.
        EXPECT_EQ(lstats, folder == target ? 3 : 1);
    }
}

TEST(PrivateFolders, APreparedFolderThatChangedIsCheckedInFullAgain) {
    const fs::path top = inPrivateRoot("changed");
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    struct Case {
        const char* what;
        fs::path target;
        std::function<void(const fs::path&)> change;
        int error;  // 0: prepared, and checked again as new
    };
    const Case cases[] = {
        {"loosened", top / "loosened", [](const fs::path& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); }, 0},
        {"loosened above", top / "above" / "target",
         [](const fs::path& folder) { ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0); }, 0},
        {"removed", top / "removed", [](const fs::path& folder) { fs::remove(folder); }, 0},
        {"replaced by another folder", top / "replaced",
         [](const fs::path& folder) {
             fs::rename(folder, folder.string() + "-old");
             fs::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         }, 0},
        {"replaced by a link", top / "linked",
         [&](const fs::path& folder) {
             fs::remove(folder);
             fs::create_directory_symlink(dir / "elsewhere", folder);
         }, EIO},
        {"a link above", top / "link-above" / "target",
         [&](const fs::path& folder) {
             fs::remove_all(folder.parent_path());
             fs::create_directories(dir / "elsewhere" / "target");
             fs::create_directory_symlink(dir / "elsewhere", folder.parent_path());
         }, EIO},
        {"outside, replaced by a link", dir / "outside",
         [&](const fs::path& folder) {
             fs::remove(folder);
             fs::create_directory_symlink(dir / "elsewhere", folder);
         }, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ppd::prepare(c.target).has_value());
        c.change(c.target);
        if (c.error != 0) {
            expectError(ppd::prepare(c.target), c.error);
            continue;
        }
        ASSERT_TRUE(ppd::prepare(c.target).has_value());
        EXPECT_EQ(modeOf(c.target), 0700u);
        EXPECT_EQ(modeOf(c.target.parent_path()), 0700u);
    }
    // A folder that now looks foreign (the caller's identity replaced) is refused, also when
    // checked before.
    ASSERT_TRUE(ppd::prepare(top / "owned").has_value());
    withCalls(pretendToBeAnotherUser, [&] { expectError(ppd::prepare(top / "owned"), EIO); });
    EXPECT_TRUE(ppd::prepare(top / "owned").has_value());
}

TEST(PrivateFiles, OpenFileAcceptsOnlyASingleLinkedFileOfTheUser) {
    TempDir dir;
    writeFile(dir / "loose", "x");
    ASSERT_EQ(::chmod((dir / "loose").c_str(), 0644), 0);
    writeFile(dir / "linked", "x");
    fs::create_hard_link(dir / "linked", dir / "second-link");
    writeFile(dir / "target", "x");
    fs::create_symlink(dir / "target", dir / "symlink");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const mode_t targetMode = modeOf(dir / "target");

    struct Case {
        const char* name;
        int flags;
        int error;  // 0: opens
    };
    for (Case c : {Case{"loose", O_RDONLY, 0}, Case{"created", O_RDWR | O_CREAT, 0}, Case{"linked", O_RDONLY, EIO},
                   Case{"symlink", O_RDONLY, ELOOP}, Case{"missing", O_RDONLY, ENOENT}, Case{"folder", O_RDONLY, EIO},
                   Case{"fifo", O_RDONLY, EIO}}) {
        SCOPED_TRACE(c.name);
        auto opened = ppd::openFile(dir / c.name, c.flags);
        if (c.error == 0) {
            ASSERT_TRUE(opened.has_value()) << opened.error().describe();
            EXPECT_TRUE(opened->valid());
            EXPECT_EQ(modeOf(dir / c.name), 0600u);
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().code, c.error);
        }
    }
    EXPECT_EQ(modeOf(dir / "target"), targetMode) << "a refused link leaves its target alone";
}

TEST(PrivateFiles, OpenFileRefusesForeignFilesAndUnchangeableModes) {
    TempDir dir;
    writeFile(dir / "private", "x");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
    writeFile(dir / "loose", "x");
    ASSERT_EQ(::chmod((dir / "loose").c_str(), 0644), 0);

    withCalls(pretendToBeAnotherUser, [&] {
        auto opened = ppd::openFile(dir / "private", O_RDONLY);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, EIO);
    });
    withCalls(
        [](SystemCalls& calls) {
            calls.fchmod = [](int, mode_t) { errno = EPERM; return -1; };
        },
        [&] {
            EXPECT_TRUE(ppd::openFile(dir / "private", O_RDONLY).has_value()) << "a right mode needs no change";
            auto opened = ppd::openFile(dir / "loose", O_RDONLY);
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().code, EIO);
        });

    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_EQ(::chown((dir / "private").c_str(), otherUser, otherUser), 0);
    auto foreign = ppd::openFile(dir / "private", O_RDONLY);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().code, EIO);
}

}  // namespace
}  // namespace private_persistence_directory_tests
}  // namespace burlix
