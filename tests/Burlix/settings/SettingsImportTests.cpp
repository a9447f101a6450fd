#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/InstanceLock.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "Burlix/settings/SettingsImport.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "tests/Burlix/settings/SettingsFixtures.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace settings_import_tests {
namespace {

using testing::jsonData;
using Value = UserDefaults::Value;
using Preferences = SettingsSnapshot::Preferences;

class SettingsRestoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        root = TestRun::home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        backups = root / "Backups";
        store = std::make_unique<UserDefaults>(root / "config" / "defaults.json");
    }

    std::vector<std::filesystem::path> backupFiles() const {
        std::vector<std::filesystem::path> files;
        if (!std::filesystem::exists(backups)) return files;
        for (const auto& entry : std::filesystem::directory_iterator(backups)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    std::filesystem::path root;
    std::filesystem::path backups;
    std::unique_ptr<UserDefaults> store;
};

Preferences before() {
    return {{"cluckEnabled", Value(false)},
            {"missedCallSeconds", Value(4.0)},
            {"popRunawaySettings", jsonData({{"tripCount", 9}, {"windowDuration", 3}})},
            {"triggerLogNode", Value("node-1")},
            {"catchUpNudgeX", Value(12.0)},
            {"NSWindow Frame", Value("0 0 10 10")},
            {"SUFeedURL", Value("https://example.invalid/")}};
}

Preferences snapshotPreferences() {
    return {{"cluckEnabled", Value(true)}, {"speechGate", Value("model")}};
}

TEST_F(SettingsRestoreTests, ReplacesPortableKeysAndKeepsLocalOnes) {
    ASSERT_TRUE(store->setPersistentDomain(before()));
    auto backup = SettingsImport::restoreNow(snapshotPreferences(), *store, backups);
    ASSERT_TRUE(backup) << backup.error().message;

    const auto domain = store->persistentDomain();
    EXPECT_EQ(domain.at("cluckEnabled"), Value(true));
    EXPECT_EQ(domain.at("speechGate"), Value("model"));
    EXPECT_FALSE(domain.contains("missedCallSeconds"));  // a known key the snapshot lacks
    EXPECT_FALSE(domain.contains("popRunawaySettings"));
    for (const char* kept : {"triggerLogNode", "catchUpNudgeX", "NSWindow Frame", "SUFeedURL"}) {
        EXPECT_EQ(domain.at(kept), before().at(kept)) << kept;
    }

    // The backup: settings-<UTC time with "-" for ":">-<UUID>.json, private, in a private folder.
    const auto name = backup->filename().string();
    EXPECT_TRUE(text::matchesWhole("settings-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z-"
                                   "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json",
                                   name)
                    .value_or(false))
        << name;
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(backup->c_str(), &file), 0);
    ASSERT_EQ(::stat(backups.c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Importing the backup undoes the import.
    auto previous = SettingsSnapshot::decode(burlix::test::readFile(*backup));
    ASSERT_TRUE(previous) << previous.error().message;
    ASSERT_TRUE(SettingsImport::restoreNow(*previous, *store, backups));
    const auto restored = store->persistentDomain();
    ASSERT_EQ(restored.size(), before().size());
    for (const auto& [key, value] : before()) {
        if (const auto* data = value.data()) {
            const auto* back = restored.at(key).data();
            ASSERT_NE(back, nullptr) << key;
            EXPECT_EQ(nlohmann::json::parse(data->begin(), data->end()), nlohmann::json::parse(back->begin(), back->end()));
        } else if (value.doubleValue()) {
            // A whole double travels through JSON as an integer: equal in content.
            EXPECT_EQ(restored.at(key).doubleValue(), value.doubleValue()) << key;
        } else {
            EXPECT_EQ(restored.at(key), value) << key;
        }
    }
    EXPECT_EQ(backupFiles().size(), 2u);
}

TEST_F(SettingsRestoreTests, TwoImportsInOneSecondKeepTwoBackups) {
    ASSERT_TRUE(SettingsImport::restoreNow(snapshotPreferences(), *store, backups));
    ASSERT_TRUE(SettingsImport::restoreNow(snapshotPreferences(), *store, backups));
    EXPECT_EQ(backupFiles().size(), 2u);
}

TEST_F(SettingsRestoreTests, FailuresLeaveDomainAndBackupsAlone) {
    Preferences unknown = before();
    unknown.emplace("mysteryKey", Value(1));
    ASSERT_TRUE(store->setPersistentDomain(unknown));
    auto refused = SettingsImport::restoreNow(snapshotPreferences(), *store, backups);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "1 unrecognized preference key. This file may require a newer Burlix.");
    EXPECT_EQ(store->persistentDomain(), unknown);
    EXPECT_TRUE(backupFiles().empty());

    ASSERT_TRUE(store->setPersistentDomain(before()));
    auto invalid = SettingsImport::restoreNow({{"cluckEnabled", Value(1)}}, *store, backups);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().description(), "Invalid Burlix settings snapshot: cluckEnabled must be a boolean.");
    EXPECT_EQ(store->persistentDomain(), before());

    // The backup cannot be made durable: nothing changes.
    {
        SystemCallOverride failingSync([](SystemCalls& calls) {
            calls.fsync = [](int) {
                errno = EIO;
                return -1;
            };
        });
        auto unsynced = SettingsImport::restoreNow(snapshotPreferences(), *store, backups);
        ASSERT_FALSE(unsynced);
        EXPECT_EQ(unsynced.error().kind, SettingsSnapshot::Failure::Kind::file);
    }
    EXPECT_EQ(store->persistentDomain(), before());
    EXPECT_TRUE(backupFiles().empty());
}

TEST_F(SettingsRestoreTests, SynchronisationFailureIsReportedAfterTheBackup) {
    ASSERT_TRUE(store->setPersistentDomain(before()));
    const auto storeFile = store->file();
    // Only the store's own file fails to be renamed into place.
    SystemCallOverride failingStore([storeFile](SystemCalls& calls) {
        auto real = calls.rename;
        calls.rename = [real, storeFile](const char* from, const char* to) {
            if (std::filesystem::path(to) == storeFile) {
                errno = EIO;
                return -1;
            }
            return real(from, to);
        };
        auto realAt = calls.renameat2;
        calls.renameat2 = [realAt, storeFile](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
            if (std::filesystem::path(to) == storeFile || std::filesystem::path(to).filename() == storeFile.filename()) {
                errno = EIO;
                return -1;
            }
            return realAt(fromDir, from, toDir, to, flags);
        };
    });
    auto result = SettingsImport::restoreNow(snapshotPreferences(), *store, backups);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SettingsSnapshot::Failure::Kind::unavailable);
    EXPECT_EQ(backupFiles().size(), 1u);
    EXPECT_EQ(store->persistentDomain().at("cluckEnabled"), Value(true));  // set in the store, not on disk
}

// Settings the store could not read back are never written: with the machine's own keys kept,
// the store would outgrow what it reads, so nothing changes at all.
TEST_F(SettingsRestoreTests, AnImportThatWouldOutgrowTheStoreIsRefusedAndChangesNothing) {
    store->setMaximumFileBytes(64 * 1024);
    Preferences local = before();
    local.insert_or_assign("triggerLogName", Value(std::string(16'000, 'n')));
    ASSERT_TRUE(store->setPersistentDomain(local));
    const std::string file = burlix::test::readFile(store->file());
    int calls = 0;
    store->observeAll([&](std::string_view) { ++calls; });

    auto refused = SettingsImport::restoreNow({{"shadowModel", Value(std::string(52'000, 's'))}}, *store, backups);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SettingsSnapshot::Failure::Kind::refused);
    EXPECT_TRUE(refused.error().description().starts_with("Settings were not imported: the preferences file would take "))
        << refused.error().description();
    EXPECT_TRUE(refused.error().description().ends_with(
        " bytes, more than the 65536 bytes (64 KiB) it may hold. Nothing was changed."))
        << refused.error().description();
    EXPECT_EQ(burlix::test::readFile(store->file()), file);
    EXPECT_EQ(store->persistentDomain(), local);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(backupFiles().empty());
}

// Success means the store read back what was imported: a store file that cannot be read again
// after the write is a failure that names the backup.
TEST_F(SettingsRestoreTests, AnImportSucceedsOnlyOnceTheStoreReadsItBack) {
    ASSERT_TRUE(store->setPersistentDomain(before()));
    const auto storeFile = store->file();
    auto written = std::make_shared<bool>(false);
    SystemCallOverride unreadableOnceWritten([storeFile, written](SystemCalls& calls) {
        const auto note = [storeFile, written](const char* to) {
            if (std::filesystem::path(to).filename() == storeFile.filename()) *written = true;
        };
        calls.rename = [note, real = calls.rename](const char* from, const char* to) {
            const int result = real(from, to);
            if (result == 0) note(to);
            return result;
        };
        calls.renameat2 = [note, real = calls.renameat2](int fromDir, const char* from, int toDir, const char* to,
                                                         unsigned flags) {
            const int result = real(fromDir, from, toDir, to, flags);
            if (result == 0) note(to);
            return result;
        };
        calls.read = [written, real = calls.read](int fd, void* buffer, std::size_t size) -> ssize_t {
            if (*written) {
                errno = EIO;
                return -1;
            }
            return real(fd, buffer, size);
        };
    });
    auto result = SettingsImport::restoreNow(snapshotPreferences(), *store, backups);
    ASSERT_TRUE(*written);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SettingsSnapshot::Failure::Kind::notStored);
    ASSERT_EQ(backupFiles().size(), 1u);
    EXPECT_EQ(result.error().description(),
              "Settings were written but could not be read back from the preferences file (cluckEnabled differs). "
              "The earlier settings are in " +
                  TestRun::abbreviatingWithTilde(backupFiles().front()) + ".");
}

TEST_F(SettingsRestoreTests, BackgroundRestoreResumesWithTheBackup) {
    auto executor = std::make_shared<ManualExecutor>();
    PersistenceFlush::setBackgroundTarget(executor);
    std::optional<SettingsImport::Result> outcome;
    SettingsImport::restore(snapshotPreferences(), *store, backups,
                            [&](SettingsImport::Result result) { outcome = std::move(result); }, executor);
    EXPECT_FALSE(outcome.has_value());
    executor->runUntilIdle();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome);
    EXPECT_TRUE(std::filesystem::exists(**outcome));
    PersistenceFlush::setBackgroundTarget(nullptr);
}

TEST(InstanceLockTests, SecondHolderIsTurnedAway) {
    const auto path = TestRun::home() / "instance" / ".instance.lock";
    auto first = InstanceLock::tryAcquire(path);
    ASSERT_TRUE(first) << first.error().describe();
    // Another process holding it is what the import must see; within one thread the lock
    // refuses a second exclusive request too, and a released lock can be taken again.
    auto second = InstanceLock::tryAcquire(path);
    ASSERT_FALSE(second);
    first->release();
    EXPECT_TRUE(InstanceLock::tryAcquire(path));
}

}  // namespace
}  // namespace settings_import_tests
}  // namespace burlix
