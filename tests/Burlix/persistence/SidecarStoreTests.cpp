#include "Burlix/persistence/SidecarStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/JournalClipReference.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "tests/support/ForeignLockHolder.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace sidecar_store_tests {
namespace {

namespace fs = std::filesystem;
using test::ForeignLockHolder;
using test::someoneWaitsForLock;
using Json = nlohmann::json;
using SidecarStore::Failure;
using SidecarStore::Step;

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

mode_t permissionsOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

Json readJSON(const fs::path& path) { return Json::parse(test::readFile(path)); }

// Names in the metadata folder other than the sidecars and the lock file: a temporary file left
// behind would show here.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".sidecar-")) names.push_back(name);
    }
    return names;
}

class SidecarStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(metadata);
        test::writeFile(sidecar, R"({"sound": "pop", "count": 1})");
    }
    void TearDown() override {
        SidecarStore::testHook = {};
        SidecarStore::scheduleClipSync = {};
    }

    test::TempDir temp{"sidecars"};
    fs::path clipFolder = temp / "2026-03-01";
    fs::path metadata = clipFolder / ".metadata";
    fs::path sidecar = metadata / "clip.json";
};

// --- update -------------------------------------------------------------------------------------

TEST_F(SidecarStoreTest, UpdateRewritesTheSidecarAsANewPrivateFileInTheOneSerialisedForm) {
    const ino_t before = inodeOf(sidecar);
    EXPECT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& object) { object["verdict"] = "Green"; }));

    const Json expected = {{"sound", "pop"}, {"count", 1}, {"verdict", "Green"}};
    EXPECT_EQ(test::readFile(sidecar), *json::pretty(expected));
    EXPECT_NE(inodeOf(sidecar), before);
    EXPECT_EQ(permissionsOf(sidecar), 0600u);
    EXPECT_EQ(permissionsOf(metadata / ".sidecar.lock"), 0644u);
    EXPECT_TRUE(leftovers(metadata).empty());
}

TEST_F(SidecarStoreTest, UpdateOfAMissingSidecarCreatesNothingAndNeverCallsTheBody) {
    const fs::path missing = metadata / "other.json";
    bool called = false;
    EXPECT_FALSE(SidecarStore::update(missing, false, [&](json::Value&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_regular_file(metadata / ".sidecar.lock"));  // the folder exists, so its lock does
}

TEST_F(SidecarStoreTest, EqualContentIsMadeDurableInPlaceWhateverItsLayoutOnDisk) {
    struct Case {
        const char* name;
        std::string onDisk;
    };
    const std::vector<Case> cases = {
        {"the store's own layout", *json::pretty(Json{{"count", 1}, {"sound", "pop"}})},
        {"other key order and spacing", R"({"sound":"pop",   "count":1})"},
        {"numbers written differently", R"({"count": 1.0, "sound": "pop"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(sidecar, c.onDisk);
        const ino_t before = inodeOf(sidecar);
        std::vector<std::string> scheduled;
        SidecarStore::scheduleClipSync = [&](const fs::path& clip) { scheduled.push_back(clip.filename().string()); };
        EXPECT_TRUE(SidecarStore::update(sidecar, true, [](json::Value&) {}));
        EXPECT_EQ(inodeOf(sidecar), before);
        EXPECT_EQ(test::readFile(sidecar), c.onDisk);
        EXPECT_EQ(scheduled, std::vector<std::string>{"clip.flac"});
    }
}

// Readers after a write take the store's object instead of reading the file; it stands for the
// file only while nothing else has touched it, or they would miss an outside edit.
TEST_F(SidecarStoreTest, TheObjectLastWrittenStandsForTheFileOnlyUntilAnythingElseChangesIt) {
    EXPECT_EQ(SidecarStore::lastWritten(sidecar), nullptr) << "never written by this process";
    const fs::path elsewhere = metadata / "elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool known;
    };
    const std::vector<Case> cases = {
        {"nothing else happened", [] {}, true},
        {"rewritten in place with as many bytes",
         [&] {
             std::string text = test::readFile(sidecar);
             text.replace(text.find('2'), 1, "3");
             std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << text;
         },
         false},
        {"its permissions changed", [&] { fs::permissions(sidecar, fs::perms(0644)); }, false},
        {"replaced by a copy of itself",
         [&] {
             test::writeFile(elsewhere, test::readFile(sidecar));
             fs::rename(elsewhere, sidecar);
         },
         false},
        {"replaced by a link to a copy of itself",
         [&] {
             test::writeFile(elsewhere, test::readFile(sidecar));
             fs::remove(sidecar);
             fs::create_symlink(elsewhere, sidecar);
         },
         false},
        {"removed", [&] { fs::remove(sidecar); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sidecar);
        test::writeFile(sidecar, R"({"sound": "pop", "count": 1})");
        ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& object) { object["count"] = 2; }));
        const auto written = SidecarStore::lastWritten(sidecar);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(*written, readJSON(sidecar));
        c.change();
        EXPECT_EQ(SidecarStore::lastWritten(sidecar) != nullptr, c.known);
        const auto current = SidecarStore::current(sidecar);
        if (fs::is_regular_file(fs::symlink_status(sidecar))) {
            ASSERT_NE(current, nullptr);
            EXPECT_EQ(*current, readJSON(sidecar)) << "the file as it is now";
        } else {
            EXPECT_EQ(current, nullptr) << "a link or nothing is no sidecar";
        }
    }

    // An update that changes nothing leaves the file's own object known, in its own layout.
    fs::remove(sidecar);
    test::writeFile(sidecar, R"({"sound":"pop",   "count":1.0})");
    ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value&) {}));
    const auto durable = SidecarStore::lastWritten(sidecar);
    ASSERT_NE(durable, nullptr);
    EXPECT_EQ(durable->dump(), readJSON(sidecar).dump());
}

// A clip's first sidecar is written by the capture save, not the store: its object is kept only
// for a file that holds exactly the bytes written, and it is what reading that file gives.
TEST_F(SidecarStoreTest, ASidecarCreatedOutsideTheStoreIsKeptOnlyWhileTheFileHoldsItsBytes) {
    // Numbers the reader keeps apart (1.0 and 1, an integer past a double's precision).
    const std::string bytes = "{\n  \"count\": 1.0,\n  \"id\": 9007199254740993,\n  \"sound\": \"pop\"\n}";
    const fs::path created = metadata / "created.json";
    const fs::path elsewhere = metadata / "elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string remembered;  // the bytes the save says it wrote
        bool known;
    };
    const std::vector<Case> cases = {
        {"the file holds the bytes", [&] { test::writeFile(created, bytes); }, bytes, true},
        {"the file holds other bytes of the same length",
         [&] {
             std::string other = bytes;
             other.replace(other.find('1'), 1, "2");
             test::writeFile(created, other);
         },
         bytes, false},
        {"the file holds more", [&] { test::writeFile(created, bytes + "\n"); }, bytes, false},
        {"the file is a link to the bytes",
         [&] {
             test::writeFile(elsewhere, bytes);
             fs::create_symlink(elsewhere, created);
         },
         bytes, false},
        {"there is no file", [] {}, bytes, false},
        {"the bytes are no object", [&] { test::writeFile(created, "[1, 2]"); }, "[1, 2]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(created);
        fs::remove(elsewhere);
        c.place();
        SidecarStore::rememberCreated(created, c.remembered);
        const auto kept = SidecarStore::lastWritten(created);
        EXPECT_EQ(kept != nullptr, c.known);
        if (kept) {
            const auto read = SidecarFiles::readObject(created);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(*kept, *read);
            EXPECT_EQ(kept->dump(), read->dump()) << "the numbers as the reader keeps them";
        }
    }
    // Kept, then changed by someone else: the file decides again.
    test::writeFile(created, bytes);
    SidecarStore::rememberCreated(created, bytes);
    ASSERT_NE(SidecarStore::lastWritten(created), nullptr);
    test::writeFile(elsewhere, R"({"sound": "click"})");
    fs::rename(elsewhere, created);
    EXPECT_EQ(SidecarStore::lastWritten(created), nullptr);
    const auto current = SidecarStore::current(created);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->at("sound"), "click");
}

// Equal content is made durable; a file the store itself synced and nobody changed since already
// is, so it is not synced again, while any other file is.
TEST_F(SidecarStoreTest, EqualContentIsSyncedUnlessItIsTheFileTheStoreSyncedUnchanged) {
    const std::string text = R"({"count": 1, "sound": "pop"})";
    struct Case {
        const char* name;
        std::function<void()> before;  // after the sidecar was written with `text` by someone else
        int syncs;                     // file and folder syncs of the equal update that follows
    };
    const std::vector<Case> cases = {
        {"never written by the store", [] {}, 2},
        {"written by the store", [&] { ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["count"] = 2; })); }, 0},
        {"made durable by the store", [&] { ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value&) {})); }, 0},
        {"written by the store, then rewritten in place alike",
         [&] {
             ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["count"] = 2; }));
             const std::string same = test::readFile(sidecar);
             std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << same;
         },
         2},
        {"written by the store, then given a second link",
         [&] {
             ASSERT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["count"] = 2; }));
             fs::create_hard_link(sidecar, metadata / "second-link.json");
         },
         2},
        {"created outside the store and remembered", [&] { SidecarStore::rememberCreated(sidecar, text); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(metadata / "second-link.json");
        fs::remove(sidecar);
        test::writeFile(sidecar, text);
        c.before();
        int syncs = 0;
        {
            SystemCalls calls = realSystemCalls();
            calls.fsync = [&syncs](int fd) {
                ++syncs;
                return realSystemCalls().fsync(fd);
            };
            calls.fsyncDirectory = [&syncs](int fd) {
                ++syncs;
                return realSystemCalls().fsyncDirectory(fd);
            };
            SystemCallOverride counting(calls);
            EXPECT_TRUE(SidecarStore::update(sidecar, false, [](json::Value&) {}));
        }
        EXPECT_EQ(syncs, c.syncs);
        // Once synced by the store, the next equal update finds nothing left to do.
        syncs = 0;
        {
            SystemCalls calls = realSystemCalls();
            calls.fsync = [&syncs](int fd) {
                ++syncs;
                return realSystemCalls().fsync(fd);
            };
            SystemCallOverride counting(calls);
            EXPECT_TRUE(SidecarStore::update(sidecar, false, [](json::Value&) {}));
        }
        EXPECT_EQ(syncs, 0);
    }
}

// Numbers that JSON counts as equal can still be written differently: such a change is a change
// and is written, though nothing else about the object moved.
TEST_F(SidecarStoreTest, ANumberEqualAsAValueButWrittenDifferentlyIsRewritten) {
    struct Case {
        const char* name;
        const char* onDisk;
        Json replacement;
        const char* written;  // the member as the store writes it
    };
    const std::vector<Case> cases = {
        {"an integer past a double's precision", R"({"n": 9007199254740992.0})", std::int64_t{9007199254740993},
         "9007199254740993"},
        {"negative zero", R"({"n": 0})", -0.0, "-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(sidecar, c.onDisk);
        ASSERT_TRUE(Json::parse(c.onDisk) == (Json{{"n", c.replacement}})) << "the case needs values equal as JSON";
        const ino_t before = inodeOf(sidecar);
        EXPECT_TRUE(SidecarStore::update(sidecar, false, [&](json::Value& object) { object["n"] = c.replacement; }));
        EXPECT_EQ(test::readFile(sidecar), *json::pretty(Json{{"n", c.replacement}}));
        EXPECT_NE(test::readFile(sidecar).find(c.written), std::string::npos);
        EXPECT_NE(inodeOf(sidecar), before);
    }
}

TEST_F(SidecarStoreTest, OnlySidecarsOfMetadataFoldersNameAClipToSync) {
    struct Case {
        fs::path sidecar;
        bool syncClip;
        std::vector<std::string> scheduled;
    };
    fs::create_directories(clipFolder / "notes");
    const std::vector<Case> cases = {
        {metadata / "clip.json", true, {"clip.flac"}},
        {metadata / "clip.json", false, {}},
        {clipFolder / "notes" / "clip.json", true, {}},  // not a ".metadata" folder
        {metadata / "clip.txt", true, {}},               // not a ".json" file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sidecar.string());
        test::writeFile(c.sidecar, R"({"a": 1})");
        std::vector<std::string> scheduled;
        SidecarStore::scheduleClipSync = [&](const fs::path& clip) { scheduled.push_back(clip.filename().string()); };
        EXPECT_TRUE(SidecarStore::update(c.sidecar, c.syncClip, [](json::Value& object) { object["a"] = 2; }));
        EXPECT_EQ(readJSON(c.sidecar)["a"], 2);
        EXPECT_EQ(scheduled, c.scheduled);
    }
}

TEST_F(SidecarStoreTest, SidecarsThatAreNotOneReadableObjectAreLeftAsTheyAre) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::string deep = std::string("{\"a\":") + std::string(129, '[') + std::string(129, ']') + "}";
    const std::vector<Case> cases = {
        {"a repeated key", [&] { test::writeFile(sidecar, R"({"a": 1, "a": 2})"); }},
        {"nesting deeper than 128", [&] { test::writeFile(sidecar, deep); }},
        {"a top-level array", [&] { test::writeFile(sidecar, "[]"); }},
        {"a symbolic link to a good sidecar", [&] {
             test::writeFile(metadata / "real.json", "{}");
             fs::create_symlink("real.json", sidecar);
         }},
        {"a FIFO, which is not waited on", [&] { ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(sidecar); }},
        {"a file of 8 MiB and one byte", [&] {
             test::writeFile(sidecar, "{}");
             fs::resize_file(sidecar, SidecarStore::maximumSidecarBytes + 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sidecar);
        c.make();
        const std::string before = fs::is_regular_file(fs::symlink_status(sidecar)) ? test::readFile(sidecar) : "";
        bool called = false;
        EXPECT_FALSE(SidecarStore::update(sidecar, false, [&](json::Value&) { called = true; }));
        EXPECT_FALSE(called);
        if (fs::is_regular_file(fs::symlink_status(sidecar))) {
            EXPECT_EQ(test::readFile(sidecar), before);
        }
        EXPECT_FALSE(SidecarStore::flush(sidecar));
    }
}

TEST_F(SidecarStoreTest, AnOversizedSidecarIsRefusedBeforeAnyByteIsRead) {
    test::writeFile(sidecar, "{}");
    fs::resize_file(sidecar, SidecarStore::maximumSidecarBytes + 1);
    int reads = 0;
    SystemCalls calls = realSystemCalls();
    calls.read = [&](int fd, void* buffer, size_t count) {
        ++reads;
        return realSystemCalls().read(fd, buffer, count);
    };
    SystemCallOverride counting(calls);
    EXPECT_FALSE(SidecarStore::update(sidecar, false, [](json::Value&) {}));
    EXPECT_EQ(reads, 0);
}

TEST_F(SidecarStoreTest, AChangeTheWriterCannotExpressOrTheReaderCouldNotReadBackFailsCleanly) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> body;
    };
    const std::vector<Case> cases = {
        {"not a number", [](json::Value& o) { o["gain"] = std::numeric_limits<double>::quiet_NaN(); }},
        {"infinity deep inside", [](json::Value& o) { o["a"]["b"] = Json::array({std::numeric_limits<double>::infinity()}); }},
        {"invalid UTF-8", [](json::Value& o) { o["name"] = std::string("caf\xC3", 4); }},
        {"nesting too deep to read again", [](json::Value& o) {
             Json value = Json::array();
             for (int depth = 0; depth < 130; ++depth) value = Json::array({value});
             o["deep"] = value;
         }},
        {"two keys equal under canonical equivalence", [](json::Value& o) {
             o["caf\xC3\xA9"] = 1;   // precomposed e-acute
             o["cafe\xCC\x81"] = 2;  // e followed by a combining acute accent
         }},
        {"not an object any more", [](json::Value& o) { o = Json::array(); }},
        {"larger than 8 MiB", [](json::Value& o) { o["blob"] = std::string(SidecarStore::maximumSidecarBytes, 'x'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(sidecar);
        const ino_t inode = inodeOf(sidecar);
        EXPECT_FALSE(SidecarStore::update(sidecar, false, c.body));
        EXPECT_EQ(test::readFile(sidecar), before);
        EXPECT_EQ(inodeOf(sidecar), inode);
        EXPECT_TRUE(leftovers(metadata).empty());
    }
}

// Whoever does not take the folder lock may change the sidecar at any moment; the store must
// notice between its read and its rename and leave the other party's file alone.
TEST_F(SidecarStoreTest, ASidecarChangedBetweenReadAndRenameIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool stillRegular;
    };
    const fs::path other = metadata / "other.json";
    const std::vector<Case> cases = {
        {"replaced by another file", [&] {
             test::writeFile(other, R"({"theirs": true})");
             fs::rename(other, sidecar);
         }, true},
        {"edited in place", [&] { std::ofstream(sidecar, std::ios::app) << " "; }, true},
        {"made readable by others", [&] { fs::permissions(sidecar, fs::perms::others_read, fs::perm_options::add); }, true},
        {"swapped for a symbolic link", [&] {
             fs::remove(sidecar);
             fs::create_symlink("other.json", sidecar);
         }, false},
        {"swapped for a FIFO", [&] {
             fs::remove(sidecar);
             ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
         }, false},
        {"removed", [&] { fs::remove(sidecar); }, false},
    };
    struct Moment {
        const char* name;
        Step step;
        bool changesContent;  // an unchanged content is made durable in place instead of renamed
    };
    const std::vector<Moment> moments = {{"after the read", Step::sidecarRead, true},
                                         {"before the rename", Step::temporaryWritten, true},
                                         {"before an unchanged content is synced", Step::sidecarRead, false}};
    for (const Case& c : cases) {
        for (const Moment& moment : moments) {
            SCOPED_TRACE(std::string(c.name) + " " + moment.name);
            fs::remove_all(sidecar);
            test::writeFile(sidecar, R"({"sound": "pop"})");
            test::writeFile(other, R"({"theirs": true})");
            SidecarStore::testHook = [&](Step at, const fs::path&) {
                if (at == moment.step) c.change();
            };
            const bool result = SidecarStore::update(sidecar, false, [&](json::Value& o) {
                if (moment.changesContent) o["mine"] = true;
            });
            SidecarStore::testHook = {};
            EXPECT_FALSE(result);
            if (c.stillRegular) {
                EXPECT_FALSE(readJSON(sidecar).contains("mine"));
            }
            if (fs::is_symlink(sidecar)) {
                EXPECT_EQ(readJSON(other), (Json{{"theirs", true}}));
            }
            EXPECT_TRUE(leftovers(metadata).empty());
        }
    }
}

TEST_F(SidecarStoreTest, AFolderMovedOrReplacedDuringAnOperationMakesItFail) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const fs::path moved = temp / "moved";
    const std::vector<Case> cases = {
        {"clip folder renamed", [&] { fs::rename(clipFolder, moved); }},
        {"metadata folder renamed", [&] { fs::rename(metadata, clipFolder / ".metadata-old"); }},
        {"metadata folder replaced by a symbolic link to itself", [&] {
             fs::rename(metadata, clipFolder / ".metadata-old");
             fs::create_directory_symlink(".metadata-old", metadata);
         }},
        {"clip folder replaced by a symbolic link to itself", [&] {
             fs::rename(clipFolder, moved);
             fs::create_directory_symlink(moved, clipFolder);
         }},
    };
    for (const Case& c : cases) {
        for (const Step step : {Step::folderLocked, Step::sidecarRead, Step::temporaryWritten}) {
            SCOPED_TRACE(c.name);
            fs::remove_all(clipFolder);
            fs::remove_all(moved);
            fs::create_directories(metadata);
            test::writeFile(sidecar, R"({"sound": "pop"})");
            SidecarStore::testHook = [&](Step at, const fs::path&) {
                if (at == step) c.change();
            };
            EXPECT_FALSE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["mine"] = true; }));
            SidecarStore::testHook = {};
        }
    }
}

TEST_F(SidecarStoreTest, AMetadataFolderWhoseLockFileIsNotAFileIsUnavailable) {
    for (const bool asLink : {true, false}) {
        SCOPED_TRACE(asLink ? "lock file is a symbolic link" : "lock file is a folder");
        fs::remove_all(metadata / ".sidecar.lock");
        test::writeFile(metadata / "target", "");
        if (asLink) {
            fs::create_symlink("target", metadata / ".sidecar.lock");
        } else {
            fs::create_directory(metadata / ".sidecar.lock");
        }
        EXPECT_FALSE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["x"] = 1; }));
        struct stat folder {};
        ASSERT_EQ(::stat(clipFolder.c_str(), &folder), 0);
        const SidecarStore::CheckedUpdate checked{sidecar, std::make_shared<Json>(readJSON(sidecar)),
                                                  std::make_shared<Json>(Json::object()),
                                                  static_cast<std::int32_t>(folder.st_dev),
                                                  static_cast<std::uint64_t>(folder.st_ino)};
        auto result = SidecarStore::applyChecked(std::span(&checked, 1), {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().describe(), "unavailable");
        EXPECT_EQ(readJSON(sidecar), (Json{{"sound", "pop"}, {"count", 1}}));
    }
}

TEST_F(SidecarStoreTest, ProtectedSidecarsAreRefusedBeforeAnythingIsOpened) {
    const fs::path backup = clipFolder / ".untrimmed" / ".metadata";
    fs::create_directories(backup);
    test::writeFile(backup / "clip.json", "{}");
    EXPECT_FALSE(SidecarStore::update(backup / "clip.json", false, [](json::Value& o) { o["x"] = 1; }));
    EXPECT_FALSE(SidecarStore::flush(backup / "clip.json"));
    EXPECT_FALSE(fs::exists(backup / ".sidecar.lock"));
    const SidecarStore::CheckedUpdate checked{backup / "clip.json", std::make_shared<Json>(Json::object()),
                                              std::make_shared<Json>(Json::object()), 0, 0};
    auto result = SidecarStore::applyChecked(std::span(&checked, 1), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().describe(), "unavailable");
}

TEST_F(SidecarStoreTest, AFailedFolderSyncAfterTheRenameReportsFailureAndARetryOnlyMakesItDurable) {
    {
        SystemCalls calls = realSystemCalls();
        calls.fsyncDirectory = [](int) {
            errno = EIO;
            return -1;
        };
        SystemCallOverride failing(calls);
        EXPECT_FALSE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["verdict"] = "Red"; }));
    }
    EXPECT_EQ(readJSON(sidecar)["verdict"], "Red");  // already in place
    const ino_t inode = inodeOf(sidecar);
    EXPECT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["verdict"] = "Red"; }));
    EXPECT_EQ(inodeOf(sidecar), inode);
}

TEST_F(SidecarStoreTest, AFailureBeforeTheRenameLeavesTheOldSidecarAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(SystemCalls&)> breakIt;
    };
    const std::vector<Case> cases = {
        {"write", [](SystemCalls& c) { c.write = [](int, const void*, size_t) { errno = ENOSPC; return ssize_t(-1); }; }},
        {"file sync", [](SystemCalls& c) { c.fsync = [](int) { errno = EIO; return -1; }; }},
        {"rename", [](SystemCalls& c) {
             c.renameat2 = [](int, const char*, int, const char*, unsigned) { errno = EXDEV; return -1; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(sidecar);
        SystemCalls calls = realSystemCalls();
        c.breakIt(calls);
        SystemCallOverride failing(calls);
        EXPECT_FALSE(SidecarStore::update(sidecar, false, [](json::Value& o) { o["verdict"] = "Red"; }));
        EXPECT_EQ(test::readFile(sidecar), before);
        EXPECT_TRUE(leftovers(metadata).empty());
    }
}

TEST_F(SidecarStoreTest, ABodyThatCallsTheStoreAgainFailsInsteadOfHanging) {
    bool inner = true;
    std::optional<std::expected<void, SidecarStore::Error>> innerBatch;
    EXPECT_TRUE(SidecarStore::update(sidecar, false, [&](json::Value& o) {
        inner = SidecarStore::update(sidecar, false, [](json::Value&) {});
        innerBatch = SidecarStore::applyChecked({}, {});
        o["outer"] = true;
    }));
    EXPECT_FALSE(inner);
    ASSERT_TRUE(innerBatch);
    EXPECT_FALSE(*innerBatch);
    EXPECT_EQ(readJSON(sidecar)["outer"], true);
}

// A body works on a document someone else may have edited: a value of an unexpected type makes
// the JSON library throw. The update must report failure (never throw into the journal's queues),
// leave the sidecar alone and release both locks.
TEST_F(SidecarStoreTest, ABodyThatThrowsFailsAndLeavesTheSidecarAndTheLocksFree) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> body;
    };
    const std::vector<Case> cases = {
        {"appending to a text", [](json::Value& o) { o["sound"].push_back(1); }},
        {"reading a key that is not there", [](json::Value& o) { o["copy"] = o.at("missing"); }},
        {"a number read as text", [](json::Value& o) { o["label"] = o["count"].get<std::string>() + "!"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(sidecar);
        const ino_t inode = inodeOf(sidecar);
        bool result = true;
        EXPECT_NO_THROW(result = SidecarStore::update(sidecar, false, c.body));
        EXPECT_FALSE(result);
        EXPECT_EQ(test::readFile(sidecar), before);
        EXPECT_EQ(inodeOf(sidecar), inode);
        EXPECT_TRUE(leftovers(metadata).empty());
        // Both locks are free again: a batch, which never waits, gets them at once.
        struct stat folder {};
        ASSERT_EQ(::stat(clipFolder.c_str(), &folder), 0);
        const auto present = std::make_shared<Json>(readJSON(sidecar));
        const SidecarStore::CheckedUpdate checked{sidecar, present, present, static_cast<std::int32_t>(folder.st_dev),
                                                  static_cast<std::uint64_t>(folder.st_ino)};
        auto batch = SidecarStore::applyChecked(std::span(&checked, 1), {});
        EXPECT_TRUE(batch) << batch.error().describe();
    }
}

TEST_F(SidecarStoreTest, UpdateWaitsForAnotherProcessHoldingTheFolderLock) {
    test::writeFile(metadata / ".sidecar.lock", "");
    ForeignLockHolder holder(metadata / ".sidecar.lock");

    std::atomic<bool> finished = false;
    bool result = false;
    std::thread writer([&] {
        result = SidecarStore::update(sidecar, false, [](json::Value& o) { o["late"] = true; });
        finished = true;
    });
    const ino_t lockInode = inodeOf(metadata / ".sidecar.lock");
    while (!someoneWaitsForLock(lockInode) && !finished) std::this_thread::yield();
    EXPECT_FALSE(finished);
    EXPECT_FALSE(readJSON(sidecar).contains("late"));
    holder.release();
    writer.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(readJSON(sidecar)["late"], true);
}

// --- flush --------------------------------------------------------------------------------------

// A kill between a sidecar's temporary write and its rename leaves ".sidecar-<UUID>.tmp" behind;
// the launch removes those of every clip folder, but never one that a write is still making, in
// this process or in another one holding the folder's lock.
TEST_F(SidecarStoreTest, TheLaunchRemovesTemporariesThatKilledWritesLeftButNotThoseBeingWritten) {
    const fs::path root = temp / "Roviro Clips";
    const auto leftIn = [](const fs::path& clipFolder) {
        fs::create_directories(clipFolder / ".metadata");
        const fs::path left = clipFolder / ".metadata" / (".sidecar-" + Uuid::random().uuidString() + ".tmp");
        test::writeFile(left, R"({"sound": "po)");
        return left;
    };
    struct Case {
        const char* where;
        fs::path left;
        bool removed;
    };
    const fs::path locked = root / "2026-03-02";
    const Case cases[] = {
        {"a day folder", leftIn(root / "2026-03-01"), true},
        {"a folder inside a day", leftIn(root / "2026-03-01" / "Blocked"), true},
        {"the root", leftIn(root), true},
        {"a missed call's folder", leftIn(root / "2026-03-01" / "Missed" / "Missed 09-41-07"), true},
        {"a folder another process writes in", leftIn(locked), false},
    };
    const fs::path kept = root / "2026-03-01" / ".metadata" / "clip.json";
    test::writeFile(kept, R"({"sound": "pop"})");
    test::writeFile(locked / ".metadata" / ".sidecar.lock", "");
    {
        ForeignLockHolder writer(locked / ".metadata" / ".sidecar.lock");
        EXPECT_EQ(SidecarStore::removeLeftTemporaries(root), 4u);
    }
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.left), !c.removed) << c.where;
    EXPECT_EQ(test::readFile(kept), R"({"sound": "pop"})");

    // A write of this process between its temporary and its rename: its temporary stays, and the
    // write completes.
    std::size_t removedMeanwhile = 1;
    SidecarStore::testHook = [&](Step step, const fs::path&) {
        if (step == Step::temporaryWritten) removedMeanwhile = SidecarStore::removeLeftTemporaries(temp.path());
    };
    EXPECT_TRUE(SidecarStore::update(sidecar, false, [](json::Value& object) { object["count"] = 2; }));
    EXPECT_EQ(removedMeanwhile, 0u);
    EXPECT_EQ(readJSON(sidecar)["count"], 2);
    EXPECT_EQ(leftovers(metadata), std::vector<std::string>{});
}

TEST_F(SidecarStoreTest, FlushMakesThePresentContentDurableOnlyWhenItIsTheExpectedOne) {
    const ino_t inode = inodeOf(sidecar);
    const Json same = {{"count", 1}, {"sound", "pop"}};
    const Json other = {{"count", 2}, {"sound", "pop"}};
    EXPECT_TRUE(SidecarStore::flush(sidecar));
    EXPECT_TRUE(SidecarStore::flush(sidecar, &same));
    EXPECT_FALSE(SidecarStore::flush(sidecar, &other));
    EXPECT_FALSE(SidecarStore::flush(metadata / "missing.json"));
    EXPECT_EQ(inodeOf(sidecar), inode);
    EXPECT_EQ(test::readFile(sidecar), R"({"sound": "pop", "count": 1})");
}

// --- applyChecked -------------------------------------------------------------------------------

class CheckedBatchTest : public SidecarStoreTest {
protected:
    // A clip folder of its own with one sidecar {"n": n}.
    SidecarStore::CheckedUpdate prepare(const std::string& folder, int n, int replacement) {
        const fs::path meta = temp / folder / ".metadata";
        fs::create_directories(meta);
        test::writeFile(meta / "clip.json", Json{{"n", n}}.dump());
        struct stat status {};
        EXPECT_EQ(::stat((temp / folder).c_str(), &status), 0);
        return {meta / "clip.json", std::make_shared<Json>(Json{{"n", n}}),
                std::make_shared<Json>(Json{{"n", replacement}}), static_cast<std::int32_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino)};
    }
    int valueOf(const SidecarStore::CheckedUpdate& update) { return readJSON(update.sidecar)["n"]; }
};

TEST_F(CheckedBatchTest, ABatchWritesEveryReplacementAfterBeforeWrites) {
    std::vector<SidecarStore::CheckedUpdate> updates = {prepare("b", 1, 10), prepare("a", 2, 20), prepare("c", 3, 30)};
    std::vector<int> seenBeforeWrites;
    auto result = SidecarStore::applyChecked(updates, [&]() -> std::expected<void, PosixError> {
        for (const auto& u : updates) seenBeforeWrites.push_back(valueOf(u));
        return {};
    });
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(seenBeforeWrites, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(valueOf(updates[0]), 10);
    EXPECT_EQ(valueOf(updates[1]), 20);
    EXPECT_EQ(valueOf(updates[2]), 30);

    bool called = false;
    EXPECT_TRUE(SidecarStore::applyChecked({}, [&]() -> std::expected<void, PosixError> {
        called = true;
        return {};
    }));
    EXPECT_TRUE(called);
}

TEST_F(CheckedBatchTest, NothingIsWrittenWhenAnyCheckFailsOrBeforeWritesFails) {
    struct Case {
        const char* name;
        std::function<void(std::vector<SidecarStore::CheckedUpdate>&)> spoil;
        std::function<std::expected<void, PosixError>()> beforeWrites;
        std::string error;
        bool beforeWritesRuns;
    };
    const auto fine = []() -> std::expected<void, PosixError> { return {}; };
    const std::vector<Case> cases = {
        {"one sidecar differs from what was expected",
         [](auto& u) { u[1].expected = std::make_shared<Json>(Json{{"n", 99}}); }, fine, "changed", false},
        {"a clip folder is not the one the caller looked at", [](auto& u) { u[2].folderInode += 1; }, fine,
         "changed", false},
        {"a sidecar is missing", [](auto& u) { fs::remove(u[2].sidecar); }, fine, "unavailable", false},
        {"beforeWrites fails", [](auto&) {}, []() -> std::expected<void, PosixError> {
             return std::unexpected(PosixError{ENOSPC});
         }, PosixError{ENOSPC}.describe(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SidecarStore::CheckedUpdate> updates = {prepare("a", 1, 10), prepare("b", 2, 20), prepare("c", 3, 30)};
        c.spoil(updates);
        bool ran = false;
        auto result = SidecarStore::applyChecked(updates, [&] {
            ran = true;
            return c.beforeWrites();
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().describe(), c.error);
        EXPECT_EQ(ran, c.beforeWritesRuns);
        EXPECT_EQ(valueOf(updates[0]), 1);
        EXPECT_EQ(valueOf(updates[1]), 2);
    }
}

// A replacement that can never be written is known before the first write: it must not leave the
// batch half applied.
TEST_F(CheckedBatchTest, AReplacementThatCannotBeWrittenStopsTheBatchBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::shared_ptr<const json::Value> replacement;
    };
    Json deep = Json::array();
    for (int depth = 0; depth < 130; ++depth) deep = Json::array({deep});
    const std::vector<Case> cases = {
        {"not a number", std::make_shared<Json>(Json{{"n", std::numeric_limits<double>::quiet_NaN()}})},
        {"invalid UTF-8", std::make_shared<Json>(Json{{"n", std::string("caf\xC3", 4)}})},
        {"not an object", std::make_shared<Json>(Json::array({1}))},
        {"none at all", nullptr},
        {"nesting too deep to read again", std::make_shared<Json>(Json{{"n", deep}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SidecarStore::CheckedUpdate> updates = {prepare("a", 1, 10), prepare("b", 2, 20), prepare("c", 3, 30)};
        updates[2].replacement = c.replacement;
        bool ran = false;
        auto result = SidecarStore::applyChecked(updates, [&]() -> std::expected<void, PosixError> {
            ran = true;
            return {};
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, SidecarStore::Error::Kind::serialisation) << result.error().describe();
        EXPECT_FALSE(ran);
        EXPECT_EQ(valueOf(updates[0]), 1);
        EXPECT_EQ(valueOf(updates[1]), 2);
        EXPECT_EQ(valueOf(updates[2]), 3);
    }
}

TEST_F(CheckedBatchTest, AFailedWriteKeepsTheEarlierReplacementsAndStopsThere) {
    std::vector<SidecarStore::CheckedUpdate> updates = {prepare("a", 1, 10), prepare("b", 2, 20), prepare("c", 3, 30),
                                                        prepare("d", 4, 40)};
    int renames = 0;
    SystemCalls calls = realSystemCalls();
    calls.renameat2 = [&](int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
        if (++renames == 3) {
            errno = EIO;
            return -1;
        }
        return realSystemCalls().renameat2(fromFd, from, toFd, to, flags);
    };
    SystemCallOverride failingThird(calls);
    auto result = SidecarStore::applyChecked(updates, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().describe(), "changed");
    EXPECT_EQ(valueOf(updates[0]), 10);
    EXPECT_EQ(valueOf(updates[1]), 20);
    EXPECT_EQ(valueOf(updates[2]), 3);
    EXPECT_EQ(valueOf(updates[3]), 4);
}

TEST_F(CheckedBatchTest, TheSameSidecarTwiceWritesTheFirstReplacementOnly) {
    SidecarStore::CheckedUpdate first = prepare("a", 1, 10);
    SidecarStore::CheckedUpdate second = first;
    second.replacement = std::make_shared<Json>(Json{{"n", 20}});
    const std::vector<SidecarStore::CheckedUpdate> twice = {first, second};
    auto result = SidecarStore::applyChecked(twice, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().describe(), "changed");
    EXPECT_EQ(valueOf(first), 10);

    // A first replacement equal to the present content leaves the file in place for the second.
    SidecarStore::CheckedUpdate unchanged = prepare("b", 1, 1);
    SidecarStore::CheckedUpdate then = unchanged;
    then.replacement = std::make_shared<Json>(Json{{"n", 2}});
    const std::vector<SidecarStore::CheckedUpdate> both = {unchanged, then};
    EXPECT_TRUE(SidecarStore::applyChecked(both, {}));
    EXPECT_EQ(valueOf(then), 2);
}

TEST_F(CheckedBatchTest, ABatchNeverWaitsForAFolderLockedByAnotherProcess) {
    std::vector<SidecarStore::CheckedUpdate> updates = {prepare("a", 1, 10), prepare("b", 2, 20)};
    const fs::path lockFile = updates[1].sidecar.parent_path() / ".sidecar.lock";
    test::writeFile(lockFile, "");
    ForeignLockHolder holder(lockFile);
    auto result = SidecarStore::applyChecked(updates, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().describe(), "unavailable");
    EXPECT_EQ(valueOf(updates[0]), 1);
    EXPECT_EQ(valueOf(updates[1]), 2);

    holder.release();
    EXPECT_TRUE(SidecarStore::applyChecked(updates, {}));
    EXPECT_EQ(valueOf(updates[1]), 20);
}

TEST_F(CheckedBatchTest, ABatchNeverWaitsForTheStoreLock) {
    std::vector<SidecarStore::CheckedUpdate> updates = {prepare("a", 1, 10)};
    std::optional<std::expected<void, SidecarStore::Error>> whileBusy;
    // The batch runs on another thread while this one holds the store lock inside an update.
    EXPECT_TRUE(SidecarStore::update(sidecar, false, [&](json::Value&) {
        std::thread([&] { whileBusy = SidecarStore::applyChecked(updates, {}); }).join();
    }));
    ASSERT_TRUE(whileBusy);
    ASSERT_FALSE(*whileBusy);
    EXPECT_EQ(whileBusy->error().describe(), "unavailable");
    EXPECT_EQ(valueOf(updates[0]), 1);
}

}  // namespace
}  // namespace sidecar_store_tests
}  // namespace burlix
