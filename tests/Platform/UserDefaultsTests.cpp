#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace user_defaults_tests {
namespace {

using Value = UserDefaults::Value;
using Dictionary = UserDefaults::Dictionary;

Value::Data bytesOf(std::string_view text) { return Value::Data(text.begin(), text.end()); }

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every typed read of every kind of value: only the matching kind reads, plus the two number
// widenings. Checked on an in-memory store and, through a second instance, on the file.
TEST(UserDefaults, KindsStayDistinctAndWrongKindsReadAsAbsent) {
    struct Case {
        const char* name;
        Value value;
        Value::Kind kind;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<double> number;
        std::optional<std::string> string;
        bool isData, isArray, isDictionary;
    };
    const Case cases[] = {
        {"true", true, Value::Kind::boolean, true, {}, {}, {}, false, false, false},
        {"false", false, Value::Kind::boolean, false, {}, {}, {}, false, false, false},
        {"integer", 5, Value::Kind::integer, {}, 5, 5.0, {}, false, false, false},
        {"integer one", 1, Value::Kind::integer, {}, 1, 1.0, {}, false, false, false},
        {"whole double", 5.0, Value::Kind::real, {}, 5, 5.0, {}, false, false, false},
        {"fractional double", 2.5, Value::Kind::real, {}, {}, 2.5, {}, false, false, false},
        {"huge double", 1e300, Value::Kind::real, {}, {}, 1e300, {}, false, false, false},
        {"2^63 as double", 0x1p63, Value::Kind::real, {}, {}, 0x1p63, {}, false, false, false},
        {"numeric text", "5", Value::Kind::string, {}, {}, {}, "5", false, false, false},
        {"Boolean text", "true", Value::Kind::string, {}, {}, {}, "true", false, false, false},
        {"data", bytesOf("abc"), Value::Kind::data, {}, {}, {}, {}, true, false, false},
        {"array", Value::Array{1, "x"}, Value::Kind::array, {}, {}, {}, {}, false, true, false},
        {"dictionary", Dictionary{{"k", true}}, Value::Kind::dictionary, {}, {}, {}, {}, false, false, true},
    };
    test::TempDir folder("defaults");
    UserDefaults memory;
    UserDefaults writer(folder / "defaults.json");
    for (const auto& c : cases) {
        ASSERT_TRUE(memory.set(c.name, c.value)) << c.name;
        ASSERT_TRUE(writer.set(c.name, c.value)) << c.name;
    }
    UserDefaults reader(folder / "defaults.json");
    for (UserDefaults* store : {&memory, &reader}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(store->object(c.name));
            EXPECT_EQ(store->object(c.name)->kind(), c.kind);
            EXPECT_EQ(*store->object(c.name), c.value);
            EXPECT_EQ(store->boolean(c.name), c.boolean);
            EXPECT_EQ(store->integer(c.name), c.integer);
            EXPECT_EQ(store->number(c.name), c.number);
            EXPECT_EQ(store->string(c.name), c.string);
            EXPECT_EQ(store->data(c.name).has_value(), c.isData);
            EXPECT_EQ(store->array(c.name).has_value(), c.isArray);
            EXPECT_EQ(store->dictionary(c.name).has_value(), c.isDictionary);
        }
        EXPECT_FALSE(store->object("missing"));
        EXPECT_FALSE(store->boolean("missing"));
    }
}

TEST(UserDefaults, EveryValueSurvivesTheFileExactly) {
    constexpr auto kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr auto kInfinity = std::numeric_limits<double>::infinity();
    Value::Data allBytes;
    for (int byte = 0; byte < 256; ++byte) allBytes.push_back(static_cast<std::uint8_t>(byte));
    const Dictionary domain{
        {"nan", kNaN},
        {"infinity", kInfinity},
        {"minus infinity", -kInfinity},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"tenth", 0.1},
        {"whole double", 3.0},
        {"negative zero", -0.0},
        {"2^60 as double", 0x1p60},
        {"tiny", 5e-324},
        {"empty text", ""},
        {"unicode text", "Mikrofon \xc3\xa9 \xf0\x9f\x98\x80 / \"quoted\" \\"},
        {"text with NUL", std::string("a\0b", 3)},
        {"all bytes", allBytes},
        {"no bytes", Value::Data{}},
        {"nested", Value::Array{Value::Array{}, Dictionary{}, 1, 1.5, false, bytesOf("x"), Value::Array{kNaN}}},
        // Dictionaries that look like the file's type tags must come back as dictionaries.
        {"looks like data", Dictionary{{"$data", "AAAA"}}},
        {"looks like a wrapper", Dictionary{{"$dictionary", Dictionary{{"$double", "nan"}}}}},
        {"two dollar keys", Dictionary{{"$a", 1}, {"$b", 2}}},
        {"$top-level key", 7},
        {"dotted.key/with slash \xc3\xa9", true},
    };
    test::TempDir folder("defaults");
    const auto file = folder / "config" / "burlix" / "defaults.json";
    UserDefaults writer(file);
    ASSERT_TRUE(writer.setPersistentDomain(domain));

    UserDefaults reader(file);
    const auto readBack = reader.persistentDomain();
    EXPECT_EQ(readBack, domain);
    EXPECT_EQ(readBack.at("tenth").kind(), Value::Kind::real);
    EXPECT_TRUE(std::isnan(*readBack.at("nan").doubleValue()));
    EXPECT_EQ(readBack.at("whole double").kind(), Value::Kind::real);
    EXPECT_TRUE(std::signbit(*readBack.at("negative zero").doubleValue()));

    // The file is plain JSON, private, in a private folder.
    EXPECT_TRUE(json::parse(test::readFile(file)));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(folderEntries(file.parent_path()), (std::vector<std::string>{"defaults.json", "defaults.json.lock"}));
}

TEST(UserDefaults, TextsThatAreNotUTF8AreRefusedAndChangeNothing) {
    test::TempDir folder("defaults");
    UserDefaults store(folder / "defaults.json");
    ASSERT_TRUE(store.set("kept", 1));
    int calls = 0;
    store.observeAll([&](std::string_view) { ++calls; });
    const std::string broken = "caf\xc3";
    struct Case {
        const char* name;
        std::function<std::expected<void, UserDefaults::Error>()> change;
    };
    const Case cases[] = {
        {"value", [&] { return store.set("name", broken); }},
        {"key", [&] { return store.set(broken, 1); }},
        {"nested value", [&] { return store.set("list", Value::Array{Dictionary{{"k", broken}}}); }},
        {"domain", [&] { return store.setPersistentDomain(Dictionary{{"a", 1}, {"b", broken}}); }},
    };
    for (const auto& c : cases) {
        auto result = c.change();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, UserDefaults::Error::Kind::invalidValue) << c.name;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(UserDefaults(folder / "defaults.json").persistentDomain(), (Dictionary{{"kept", 1}}));
}

// A store never writes a file it would refuse to read: a change that would take the file past
// the limit is refused whole, and the store goes on with the file it had.
TEST(UserDefaults, ChangesThatWouldOutgrowTheReadLimitAreRefusedAndChangeNothing) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults store(file);
    store.setMaximumFileBytes(64 * 1024);
    ASSERT_TRUE(store.set("kept", 1));
    const std::string before = test::readFile(file);
    int calls = 0;
    store.observeAll([&](std::string_view) { ++calls; });
    // Data is written as base64: 52 kB of it takes more than 64 KiB of file.
    const Value::Data large(52'000, 0x5A);
    struct Case {
        const char* name;
        std::function<std::expected<void, UserDefaults::Error>()> change;
    };
    const Case cases[] = {
        {"data", [&] { return store.set("big", large); }},
        {"domain", [&] { return store.setPersistentDomain(Dictionary{{"kept", 2}, {"big", large}}); }},
    };
    for (const auto& c : cases) {
        auto result = c.change();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, UserDefaults::Error::Kind::invalidValue) << c.name;
        EXPECT_NE(result.error().message.find("65536 bytes (64 KiB)"), std::string::npos) << result.error().message;
        EXPECT_EQ(test::readFile(file), before) << c.name;
        EXPECT_EQ(store.persistentDomain(), (Dictionary{{"kept", 1}})) << c.name;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"defaults.json", "defaults.json.lock"}));

    // The store goes on.
    const Dictionary domain{{"kept", 3}, {"data", Value::Data(1000, 1)}, {"list", Value::Array{Value("a"), Value(2.5)}}};
    ASSERT_TRUE(store.setPersistentDomain(domain));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(UserDefaults(file).persistentDomain(), domain);
}

TEST(UserDefaults, ObserversRunAfterTheChangeIsStoredWithoutTheLock) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults store(file);
    std::vector<std::string> allKeys;
    std::vector<std::optional<std::int64_t>> seenInFile;
    std::vector<std::optional<std::int64_t>> seenInStore;
    store.observeAll([&](std::string_view key) { allKeys.emplace_back(key); });
    auto token = store.observe("volume", [&](std::string_view) {
        seenInFile.push_back(UserDefaults(file).integer("volume"));
        seenInStore.push_back(store.integer("volume"));
        // Changing the store from an observer must not deadlock.
        ASSERT_TRUE(store.set("echo", store.integer("volume").value_or(-1)));
    });

    ASSERT_TRUE(store.set("volume", 3));
    ASSERT_TRUE(store.set("volume", 3));  // the same value again is no change
    ASSERT_TRUE(store.set("other", true));
    ASSERT_TRUE(store.remove("volume"));
    ASSERT_TRUE(store.remove("volume"));  // already gone: nothing happens
    EXPECT_EQ(seenInFile, (std::vector<std::optional<std::int64_t>>{3, std::nullopt}));
    EXPECT_EQ(seenInStore, seenInFile);
    EXPECT_EQ(allKeys, (std::vector<std::string>{"volume", "echo", "other", "volume", "echo"}));
    EXPECT_EQ(store.integer("echo"), -1);

    // Replacing the domain reports the keys that changed, were added or were removed.
    allKeys.clear();
    ASSERT_TRUE(store.setPersistentDomain(Dictionary{{"other", true}, {"echo", 5}, {"new", "x"}}));
    EXPECT_EQ(allKeys, (std::vector<std::string>{"echo", "new"}));

    store.removeObserver(token);
    allKeys.clear();
    ASSERT_TRUE(store.set("volume", 9));
    EXPECT_EQ(seenInFile.size(), 2u);
    EXPECT_EQ(allKeys, (std::vector<std::string>{"volume"}));
}

TEST(UserDefaults, InstancesOnOneFileSeeAndKeepEachOthersChanges) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults first(file);
    UserDefaults second(file);
    ASSERT_TRUE(first.set("a", 1));
    EXPECT_EQ(second.integer("a"), 1);
    ASSERT_TRUE(second.set("b", 2));
    EXPECT_EQ(first.integer("b"), 2);
    ASSERT_TRUE(first.set("a", 10));
    ASSERT_TRUE(second.remove("b"));
    EXPECT_EQ(UserDefaults(file).persistentDomain(), (Dictionary{{"a", 10}}));
    EXPECT_EQ(first.persistentDomain(), second.persistentDomain());
}

TEST(UserDefaults, ASymbolicLinkToTheFileIsReadAndThenReplaced) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    test::writeFile(folder / "managed.json", R"({"a": 1})");
    std::filesystem::create_symlink("managed.json", file);
    UserDefaults store(file);
    EXPECT_EQ(store.integer("a"), 1);
    ASSERT_TRUE(store.set("b", 2));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(UserDefaults(file).persistentDomain(), (Dictionary{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(test::readFile(folder / "managed.json"), R"({"a": 1})");
}

TEST(UserDefaults, TwoProcessesChangingDifferentKeysKeepBothChanges) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    constexpr int kChanges = 40;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        bool ok = ::read(go[0], &byte, 1) == 1;
        UserDefaults store(file);
        for (int i = 0; i < kChanges && ok; ++i) ok = store.set("child-" + std::to_string(i), i).has_value();
        ::_exit(ok ? 0 : 1);
    }
    ::close(go[0]);
    UserDefaults store(file);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(store.set("parent-" + std::to_string(i), i));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto domain = UserDefaults(file).persistentDomain();
    EXPECT_EQ(domain.size(), 2u * kChanges);
    for (int i = 0; i < kChanges; ++i) {
        EXPECT_EQ(domain.at("child-" + std::to_string(i)), Value(i));
        EXPECT_EQ(domain.at("parent-" + std::to_string(i)), Value(i));
    }
    EXPECT_EQ(store.persistentDomain(), domain);
}

TEST(UserDefaults, DamagedFilesAreMovedAsideWithOneLineAndTheStoreGoesOn) {
    struct Case {
        const char* name;
        std::string contents;
        Dictionary kept;
    };
    const Case cases[] = {
        {"not JSON", "this is not json", {}},
        {"cut short", R"({"a": 1, "b": )", {}},
        {"an array", "[1, 2]", {}},
        {"null", "null", {}},
        {"empty", "", {}},
        {"bad base64 in one entry", R"({"a": 1, "b": {"$data": "!!!"}})", {{"a", 1}}},
        {"unknown tag in one entry", R"({"a": {"$when": 3}, "c": [true]})", {{"c", Value::Array{true}}}},
        {"null entry", R"({"a": null, "d": "x"})", {{"d", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder("defaults");
        const auto file = folder / "defaults.json";
        test::writeFile(file, c.contents);
        Log::Capture capture;
        UserDefaults store(file);
        EXPECT_EQ(store.persistentDomain(), c.kept);
        EXPECT_EQ(store.persistentDomain(), c.kept);  // reported once, not at every read
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[Burlix] user-defaults-damaged file=" + file.string() +
                                         " moved=defaults.json.damaged-"))
            << lines[0];

        // The damaged file is kept, byte for byte, beside the store.
        std::vector<std::filesystem::path> damaged;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with("defaults.json.damaged-")) damaged.push_back(entry.path());
        }
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(test::readFile(damaged[0]), c.contents);

        ASSERT_TRUE(store.set("after", true));
        Dictionary expected = c.kept;
        expected.emplace("after", true);
        EXPECT_EQ(UserDefaults(file).persistentDomain(), expected);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

TEST(UserDefaults, DamageFoundWhileWritingIsMovedAsideBeforeTheWrite) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults store(file);
    ASSERT_TRUE(store.set("a", 1));
    test::writeFile(file, R"({"a": 2, "b": {"$data": 5}})");  // damaged behind the store's back
    Log::Capture capture;
    ASSERT_TRUE(UserDefaults(file).set("c", 3));
    EXPECT_EQ(UserDefaults(file).persistentDomain(), (Dictionary{{"a", 2}, {"c", 3}}));
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(store.persistentDomain(), (Dictionary{{"a", 2}, {"c", 3}}));
}

// A write that fails at any step leaves the file as it was and the temporary file gone; the
// change still reads from the store and is written by `synchronize` once writing works.
TEST(UserDefaults, FailedWritesKeepTheOldFileAndAreWrittenLater) {
    struct Case {
        const char* name;
        std::function<void(SystemCalls&)> breakIt;
        bool changeInFile;  // whether the change reached the file despite the error
        // Whether another process rewrote the file (same contents) first, so that the store
        // reads it again before writing: a file it wrote itself it does not read back.
        bool rewrittenElsewhere = false;
    };
    auto isTemporary = [](const char* path) { return std::string_view(path).ends_with(".tmp"); };
    const Case cases[] = {
        {"open of the temporary file",
         [&](SystemCalls& calls) {
             calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
                 if (isTemporary(path)) {
                     errno = ENOSPC;
                     return -1;
                 }
                 return real(path, flags, mode);
             };
         },
         false},
        {"write", [](SystemCalls& calls) { calls.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; },
         false},
        {"short writes then failure",
         [](SystemCalls& calls) {
             calls.write = [real = calls.write, count = 0](int fd, const void* data, size_t size) mutable -> ssize_t {
                 if (++count > 1) {
                     errno = EIO;
                     return -1;
                 }
                 return real(fd, data, std::min<size_t>(size, 3));
             };
         },
         false},
        {"fsync", [](SystemCalls& calls) { calls.fsync = [](int) { errno = EIO; return -1; }; }, false},
        {"rename", [](SystemCalls& calls) { calls.rename = [](const char*, const char*) { errno = EXDEV; return -1; }; },
         false},
        {"reading the current file",
         [](SystemCalls& calls) { calls.read = [](int, void*, size_t) -> ssize_t { errno = EIO; return -1; }; }, false,
         true},
        {"folder sync after the rename", [](SystemCalls& calls) { calls.fsyncDirectory = [](int) { errno = EIO; return -1; }; },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder("defaults");
        const auto file = folder / "defaults.json";
        UserDefaults store(file);
        ASSERT_TRUE(store.set("old", "value"));
        const std::string before = test::readFile(file);
        if (c.rewrittenElsewhere) {
            std::filesystem::remove(file);
            test::writeFile(file, before);
        }
        {
            SystemCalls broken = realSystemCalls();
            c.breakIt(broken);
            SystemCallOverride override(broken);
            auto result = store.set("new", 42);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, UserDefaults::Error::Kind::storage);
            EXPECT_EQ(store.integer("new"), 42);
        }
        EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"defaults.json", "defaults.json.lock"}));
        if (c.changeInFile) {
            EXPECT_EQ(UserDefaults(file).integer("new"), 42);
        } else {
            EXPECT_EQ(test::readFile(file), before);
        }
        ASSERT_TRUE(store.synchronize());
        EXPECT_EQ(UserDefaults(file).persistentDomain(), (Dictionary{{"old", "value"}, {"new", 42}}));
    }
}

// A large file takes its time to write. A thread that only reads the store is never held up by
// another thread's write: it reads the view, which already holds the change being written.
TEST(UserDefaults, AReaderIsNotHeldUpByAWriteOnAnotherThread) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults store(file);
    ASSERT_TRUE(store.set("a", 1));

    // The next write stops at its first byte until the test lets it go on.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stopped{false};
    SystemCallOverride override([&](SystemCalls& calls) {
        calls.write = [&, real = calls.write](int fd, const void* data, size_t size) -> ssize_t {
            if (!stopped.exchange(true)) {
                entered.set_value();
                released.wait();
            }
            return real(fd, data, size);
        };
    });
    std::expected<void, UserDefaults::Error> written;
    std::thread writer([&] { written = store.set("b", 2); });
    entered.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return std::pair(store.integer("a"), store.integer("b")); });
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    writer.join();
    EXPECT_TRUE(answered) << "the reader waited for the write";
    EXPECT_EQ(read.get(), (std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>(1, 2)));
    EXPECT_TRUE(written);
    EXPECT_EQ(UserDefaults(file).integer("b"), 2);
}

// The file is written for a change and for nothing else; a file the store wrote itself is not read
// back before its next write, one another process replaced since is.
TEST(UserDefaults, AStoreWritesOnlyForAChangeAndReadsBackOnlyAFileReplacedElsewhere) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    UserDefaults store(file);
    ASSERT_TRUE(store.set("big", std::string(1 << 20, 'x')));
    std::atomic<int> reads{0};
    std::atomic<int> renames{0};
    SystemCallOverride override([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            if (path == file.native() && (flags & O_ACCMODE) == O_RDONLY) ++reads;
            return real(path, flags, mode);
        };
        calls.rename = [&, real = calls.rename](const char* from, const char* to) {
            if (to == file.native()) ++renames;
            return real(from, to);
        };
        calls.renameat2 = [&, real = calls.renameat2](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
            if (std::filesystem::path(to).filename() == file.filename()) ++renames;
            return real(fromDir, from, toDir, to, flags);
        };
    });
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(store.set("big", std::string(1 << 20, 'x')));
    ASSERT_TRUE(store.remove("absent"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged value rewrote the file";
    EXPECT_EQ(renames.load(), 0);

    ASSERT_TRUE(store.set("small", 1));
    EXPECT_EQ(reads.load(), 0) << "the store read back the file it wrote";
    EXPECT_EQ(renames.load(), 1);

    UserDefaults other(file);
    ASSERT_TRUE(other.set("other", true));
    reads = 0;
    ASSERT_TRUE(store.set("small", 2));
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(UserDefaults(file).persistentDomain(),
              (Dictionary{{"big", std::string(1 << 20, 'x')}, {"other", true}, {"small", 2}}));
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// Once thrown, the switch holds for the rest of the process.
void writeNothingAndReadAroundDamage() {
    UserDefaults::writeNothingInThisProcess();
    struct Case {
        const char* name;
        std::string contents;
        Dictionary kept;
    };
    const Case cases[] = {
        {"a value no reader knows", R"({"speechGate":"off","future":{"$date":"2026-01-01"}})", {{"speechGate", "off"}}},
        {"empty", "", {}},
        {"deep nesting", "{\"a\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}", {}},
        {"readable", R"({"a": 1})", {{"a", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder("defaults");
        const auto file = folder / "defaults.json";
        test::writeFile(file, c.contents);
        UserDefaults store(file);
        EXPECT_EQ(store.persistentDomain(), c.kept);
        // A change holds for the run, in memory only.
        ASSERT_TRUE(store.set("after", true));
        ASSERT_TRUE(store.synchronize());
        EXPECT_EQ(store.boolean("after"), true);
        EXPECT_EQ(test::readFile(file), c.contents);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"defaults.json"}) << "no lock, nothing moved aside";
    }
    // Nor is a missing file or its folder created.
    test::TempDir folder("defaults");
    UserDefaults store(folder / "config" / "defaults.json");
    ASSERT_TRUE(store.set("a", 1));
    EXPECT_FALSE(std::filesystem::exists(folder / "config"));
}

TEST(UserDefaults, AProcessThatWritesNothingReadsAroundDamageAndLeavesTheFileAlone) {
    // The switch cannot be undone, so it is thrown in a process of its own: the tests run after
    // this one in the same process still write.
    test::inAFreshProcess(writeNothingAndReadAroundDamage);
}

TEST(UserDefaults, ASettingsFifoIsNeitherWaitedOnNorReplaced) {
    test::TempDir folder("defaults");
    const auto file = folder / "defaults.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    Log::Capture capture;
    UserDefaults store(file);
    EXPECT_EQ(store.persistentDomain(), Dictionary{});
    EXPECT_FALSE(store.set("a", 1)) << "nothing is written over what is not a regular file";
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // The log says what stands there, not that it is a folder.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().front(), "[Burlix] user-defaults-unreadable file=" + file.string() + " error=" +
                                           PosixError::fromErrno(EINVAL).describe() + " kind=fifo");
}

TEST(UserDefaults, InMemoryStoresWriteNothing) {
    UserDefaults store;
    EXPECT_TRUE(store.file().empty());
    ASSERT_TRUE(store.set("a", 1));
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(store.persistentDomain(), (Dictionary{{"a", 1}}));
    EXPECT_FALSE(std::filesystem::exists(TestRun::home() / ".config"));
}

TEST(UserDefaults, TheStandardStoreLivesInTheTestHome) {
    EXPECT_EQ(UserDefaults::standard().file(), TestRun::home() / ".config" / "burlix" / "defaults.json");
    EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
    ASSERT_TRUE(UserDefaults::standard().set("selectedBurlixTab", "Pop"));
    EXPECT_EQ(UserDefaults(TestRun::home() / ".config" / "burlix" / "defaults.json").string("selectedBurlixTab"), "Pop");
}

TEST(Paths, ConfigHomeFollowsAnAbsoluteXdgConfigHome) {
    const auto fallback = Paths::userHome() / ".config";
    struct Case {
        const char* value;  // nullptr: unset
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/srv/config", "/srv/config"},
        {"/srv/config/../other/", "/srv/other/"},
        {"relative/config", fallback},
        {"", fallback},
        {nullptr, fallback},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("XDG_CONFIG_HOME", c.value, 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        EXPECT_EQ(Paths::configHome(), c.expected) << (c.value ? c.value : "unset");
    }
}

}  // namespace
}  // namespace user_defaults_tests
}  // namespace burlix
