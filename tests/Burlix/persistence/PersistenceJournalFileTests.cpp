// The record file: loading, corruption, compaction, capacity and failures of the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Log.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix {
namespace persistence_journal_file_tests {
namespace {

using test::ManualJournalTest;
using test::readFile;
using test::recordsIn;
using test::ScriptedHandler;
using test::writeFile;
using Failure = PersistenceJournal::Failure;
using Intent = PersistenceJournal::Intent;

std::string intentLine(const Uuid& id, std::string kind, std::string payload, std::optional<std::uint64_t> order) {
    return *JournalRecordFile::encode({Intent{id, std::move(kind), *dateFromReferenceSeconds(700'000'000), std::move(payload), order},
                                       std::nullopt});
}
std::string completionLine(const Uuid& id) { return *JournalRecordFile::encode({std::nullopt, id}); }

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

class JournalFile : public ManualJournalTest {
protected:
    void SetUp() override { std::filesystem::create_directories(folder); }
    Log::Capture log;
};

TEST_F(JournalFile, MissingAndEmptyFilesLoadAsAnEmptyJournal) {
    {
        auto journal = makeJournal();
        EXPECT_FALSE(std::filesystem::exists(file())) << "loading creates no file";
        EXPECT_EQ(journal->status().count, 0);
        const Uuid id = Uuid::random();
        ASSERT_EQ(journal->appendSynchronously("verdict", "v", id), id);
        EXPECT_EQ(recordsIn(file()).size(), 1u) << "the first append creates it";
    }
    writeFile(file(), "");
    const ino_t before = inodeOf(file());
    auto journal = makeJournal();
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(inodeOf(file()), before) << "an empty file is not rewritten";
}

TEST_F(JournalFile, ATornLastLineIsCutOffAndNotDecoded) {
    const Uuid kept = Uuid::random();
    const Uuid torn = Uuid::random();
    const std::string complete = intentLine(kept, "verdict", "kept", 1);
    const std::string tornLine = intentLine(torn, "verdict", "torn", 2);
    struct Case {
        const char* name;
        std::string tail;
    };
    const Case cases[] = {
        {"a complete JSON object without its line feed", tornLine.substr(0, tornLine.size() - 1)},
        {"half a record", tornLine.substr(0, tornLine.size() / 2)},
    };
    for (const auto& c : cases) {
        writeFile(file(), complete + c.tail);
        auto journal = makeJournal();
        EXPECT_EQ(readFile(file()), complete) << c.name;
        EXPECT_EQ(journal->durablePayloads("verdict"), (std::vector<std::pair<Uuid, std::string>>{{kept, "kept"}})) << c.name;
        EXPECT_FALSE(journal->status().corrupt) << c.name;
    }
}

TEST_F(JournalFile, ACorruptFileIsLeftUntouchedAndRefusesEveryWriteLoudly) {
    const std::string good = intentLine(Uuid::random(), "verdict", "v", 1);
    const std::string cases[] = {
        good + "\n" + good,                                 // an empty line between records
        good + "{}\n",                                      // a record with neither member
        "{\"intent\":null,\"completed\":null}\n" + good,   // the same, spelt with nulls
        good + "{\"intent\":{\"id\":\"not a uuid\"}}\n",   // a record that does not decode
    };
    for (const auto& contents : cases) {
        log.clear();
        writeFile(file(), contents);
        auto journal = makeJournal();
        auto status = journal->status();
        EXPECT_TRUE(status.corrupt) << contents;
        EXPECT_EQ(status.unjournaled, 1) << "corrupt, not merely unavailable";

        ScriptedHandler handler;
        journal->registerHandler("verdict", handler.handler());
        EXPECT_EQ(journal->appendSynchronously("verdict", "new", Uuid::random()), std::unexpected(Failure::unavailable));
        journal->submit("verdict", "later");
        journal->replay();
        journal->startRetrying();
        executor->advance(12);
        EXPECT_GE(journal->checkpointSynchronously(), 1) << "quitting now would lose the new intents";
        EXPECT_EQ(handler.count(), 0u);
        EXPECT_EQ(readFile(file()), contents) << "the corrupt file stays untouched";
        EXPECT_TRUE(journal->status().corrupt);

        std::size_t loud = 0;
        for (const auto& line : log.lines()) loud += line.rfind("[Burlix] journal-corrupt ", 0) == 0;
        EXPECT_EQ(loud, 1u) << "said once, when found";
    }
}

TEST_F(JournalFile, AFileCorruptedWhileRunningIsLeftUntouchedAndRefusesEveryWrite) {
    const std::string good = intentLine(Uuid::random(), "verdict", "v", 1);
    for (const char* damaged : {"", "{}", "{\"intent\":{\"id\":\"not a uuid\"}}"}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        log.clear();
        auto journal = makeJournal();
        const std::string contents = good + damaged + "\n" + good;
        writeFile(file(), contents);  // another process, say, or the disk
        journal->replay();
        executor->runUntilIdle();
        EXPECT_EQ(journal->appendSynchronously("verdict", "new", Uuid::random()), std::unexpected(Failure::unavailable))
            << damaged;
        EXPECT_TRUE(journal->status().corrupt) << damaged;
        EXPECT_EQ(readFile(file()), contents) << damaged << ": the corrupt file stays untouched";
    }
}

TEST_F(JournalFile, AFileOfAtLeast1025RecordsIsCompactedBeforeTheNextAppend) {
    const Uuid early = Uuid::random();
    const Uuid late = Uuid::random();
    for (const std::size_t records : {1'024u, 1'025u}) {
        // Completions of strangers, then two pending intents whose orders disagree with their
        // dates: compaction keeps each order and writes them in journal order.
        std::string contents;
        for (std::size_t i = 2; i < records; ++i) contents += completionLine(Uuid::random());
        contents += intentLine(late, "card-state", "late", 9) + intentLine(early, "card-state", "early", 4);
        writeFile(file(), contents);
        auto journal = makeJournal();
        const Uuid added = Uuid::random();
        ASSERT_EQ(journal->appendSynchronously("card-state", "added", added), added);

        const auto after = recordsIn(file());
        if (records == 1'024u) {
            EXPECT_EQ(after.size(), 1'025u) << "1,024 records: appended without compaction";
            continue;
        }
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0].intent->id, early);
        EXPECT_EQ(after[0].intent->order, 4u);
        EXPECT_EQ(after[1].intent->id, late);
        EXPECT_EQ(after[1].intent->order, 9u);
        EXPECT_EQ(after[2].intent->id, added);
        EXPECT_EQ(after[2].intent->order, 10u);
    }
}

TEST_F(JournalFile, ACompletionThatCannotFitRewritesTheFileWithoutTheIntent) {
    const std::string line = intentLine(Uuid::random(), "verdict", std::string(100, 'x'), 1);
    // Room for the intent line, not for a completion line beside it.
    auto journal = makeJournal(static_cast<std::int64_t>(line.size()) + 10);
    ScriptedHandler handler;
    journal->registerHandler("verdict", handler.handler());
    journal->submit("verdict", std::string(100, 'x'));
    journal->startRetrying();
    executor->advance(30);
    EXPECT_EQ(handler.count(), 1u) << "retired all the same: not applied again";
    EXPECT_EQ(readFile(file()), "");
    EXPECT_EQ(journal->status().count, 0);
}

// A disk that fails in the middle of a write leaves the file as it was.
class JournalFileFailures : public JournalFile {
protected:
    // Writes half of the first buffer for real, then fails every write.
    static SystemCalls tornWrites(std::shared_ptr<std::atomic<int>> writes) {
        SystemCalls calls = realSystemCalls();
        calls.write = [writes](int fd, const void* buffer, size_t count) -> ssize_t {
            if (writes->fetch_add(1) == 0 && count > 1) return realSystemCalls().write(fd, buffer, count / 2);
            errno = ENOSPC;
            return -1;
        };
        return calls;
    }
};

TEST_F(JournalFileFailures, InjectedFailuresLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::function<SystemCalls()> calls;
        bool compacting;  // the file holds 1,025 records, so the append compacts first
        bool creating = false;  // no file yet: the append creates it (and syncs the folder)
    };
    const auto failing = [](auto mutate) {
        SystemCalls calls = realSystemCalls();
        mutate(calls);
        return calls;
    };
    const Case cases[] = {
        {"a write torn by a full disk", [] { return tornWrites(std::make_shared<std::atomic<int>>(0)); }, false},
        {"sync of the file",
         [&] {
             return failing([](SystemCalls& c) {
                 c.fsync = [](int) { errno = EIO; return -1; };
                 c.fdatasync = [](int) { errno = EIO; return -1; };
             });
         },
         false},
        {"fsync of the folder, when the append creates the file",
         [&] { return failing([](SystemCalls& c) { c.fsyncDirectory = [](int) { errno = EIO; return -1; }; }); }, false,
         true},
        {"the lock", [&] { return failing([](SystemCalls& c) { c.flock = [](int, int) { errno = ENOLCK; return -1; }; }); }, false},
        {"rename of the compacted file",
         [&] { return failing([](SystemCalls& c) { c.rename = [](const char*, const char*) { errno = EIO; return -1; }; }); }, true},
        {"a write of the compacted file", [] { return tornWrites(std::make_shared<std::atomic<int>>(0)); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string contents = c.creating ? "" : intentLine(Uuid::random(), "verdict", "first", 1);
        if (c.compacting) {
            for (int i = 1; i < 1'025; ++i) contents += completionLine(Uuid::random());
        }
        if (!c.creating) writeFile(file(), contents);
        auto journal = makeJournal();
        {
            SystemCallOverride broken(c.calls());
            EXPECT_EQ(journal->appendSynchronously("verdict", "second", Uuid::random()),
                      std::unexpected(Failure::unavailable))
                << c.name;
        }
        EXPECT_EQ(readFile(file()), contents) << c.name;
        std::size_t leftovers = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            leftovers += entry.path().filename().string().starts_with(".journal-");
        }
        EXPECT_EQ(leftovers, 0u) << c.name << ": no temporary file is left behind";
        EXPECT_EQ(journal->status().unjournaled, 1) << c.name;

        // Once the disk works again the waiting intent is written.
        EXPECT_EQ(journal->checkpointSynchronously(), 0) << c.name;
        EXPECT_EQ(journal->durablePayloads("verdict").back().second, "second") << c.name;
    }
}

TEST_F(JournalFileFailures, UnavailableStorageCountsOnceUntilAReloadSucceeds) {
    auto journal = makeJournal();
    {
        SystemCalls calls = realSystemCalls();
        calls.flock = [](int, int) {
            errno = ENOLCK;
            return -1;
        };
        SystemCallOverride broken(calls);
        journal->replay();
        executor->runUntilIdle();
    }
    EXPECT_EQ(journal->status().unjournaled, 1) << "nothing waits, but the file could not be read";
    EXPECT_EQ(journal->checkpointSynchronously(), 0) << "the checkpoint reloads first";
}

// What each append costs the disk: the data and the size are synced (fdatasync); the folder only
// when its entries changed, that is when the append made the file.
TEST_F(JournalFile, AnAppendSyncsItsDataAndTheFolderOnlyWhenItCreatesTheFile) {
    struct Case {
        const char* name;
        bool fileExists;
        int folderSyncs;
    };
    const Case cases[] = {
        {"the append that creates the file", false, 1},
        {"an append to the file", true, 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (c.fileExists) writeFile(file(), intentLine(Uuid::random(), "verdict", "first", 1));
        auto journal = makeJournal();
        auto calls = std::make_shared<std::map<std::string, int>>();
        {
            SystemCallOverride counting([calls](SystemCalls& table) {
                table.fsync = [calls, real = table.fsync](int fd) { ++(*calls)["fsync"]; return real(fd); };
                table.fdatasync = [calls, real = table.fdatasync](int fd) { ++(*calls)["fdatasync"]; return real(fd); };
                table.fsyncDirectory = [calls, real = table.fsyncDirectory](int fd) { ++(*calls)["folder"]; return real(fd); };
            });
            ASSERT_TRUE(journal->appendSynchronously("verdict", "second", Uuid::random()).has_value()) << c.name;
        }
        EXPECT_EQ((*calls)["fdatasync"], 1) << c.name;
        EXPECT_EQ((*calls)["fsync"], 0) << c.name;
        EXPECT_EQ((*calls)["folder"], c.folderSyncs) << c.name;
        EXPECT_EQ(journal->durablePayloads("verdict").back().second, "second") << c.name;
    }
}

// A journal that shares its folder with another process reads what that process changed, and
// no more than that when it only appended.
TEST_F(JournalFile, AReloadReadsOnlyWhatAnotherProcessAppendedAndAllOfAReplacedFile) {
    const Uuid mine = Uuid::random();
    const Uuid theirs = Uuid::random();
    struct Case {
        const char* name;
        // Changes the file as another process would; returns the bytes a reload must read at most.
        std::function<std::size_t(PersistenceJournal& other)> change;
        std::vector<std::pair<Uuid, std::string>> expected;
        std::uint64_t nextOrder;  // of this journal's next intent
    };
    const std::string mineLine = intentLine(mine, "verdict", "mine", 1);
    const std::string theirLine = intentLine(theirs, "verdict", "theirs", 2);
    const Case cases[] = {
        {"appended by another journal",
         [&](PersistenceJournal& other) {
             EXPECT_EQ(other.appendSynchronously("verdict", "theirs", theirs), theirs);
             return readFile(file()).size() - mineLine.size();
         },
         {{mine, "mine"}, {theirs, "theirs"}},
         3},
        {"replaced by another journal's compaction",
         [&](PersistenceJournal&) {
             EXPECT_TRUE(DurableIO::write(theirLine, file()).has_value());
             return theirLine.size();
         },
         {{theirs, "theirs"}},
         3},
        {"cut short in place",
         [&](PersistenceJournal&) {
             writeFile(file(), "");
             return std::size_t{0};
         },
         {},
         1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        writeFile(file(), mineLine);
        auto journal = makeJournal();
        auto other = makeJournal();
        const std::size_t allowed = c.change(*other);

        auto bytesRead = std::make_shared<std::atomic<std::size_t>>(0);
        {
            SystemCallOverride counting([bytesRead](SystemCalls& table) {
                table.read = [bytesRead, real = table.read](int fd, void* buffer, size_t count) {
                    const ssize_t got = real(fd, buffer, count);
                    if (got > 0) *bytesRead += static_cast<std::size_t>(got);
                    return got;
                };
            });
            journal->replay();
            executor->runUntilIdle();
        }
        EXPECT_EQ(journal->durablePayloads("verdict"), c.expected) << c.name;
        EXPECT_LE(bytesRead->load(), allowed) << c.name;
        EXPECT_FALSE(journal->status().corrupt) << c.name;

        // The next append of this journal follows what the other left.
        const Uuid next = Uuid::random();
        ASSERT_EQ(journal->appendSynchronously("verdict", "next", next), next) << c.name;
        EXPECT_EQ(recordsIn(file()).back().intent->id, next) << c.name;
        EXPECT_EQ(recordsIn(file()).back().intent->order, c.nextOrder) << c.name;
    }
}

TEST_F(JournalFile, ATornLineAppendedByAnotherProcessIsCutOffAtTheNextReload) {
    const Uuid kept = Uuid::random();
    const std::string keptLine = intentLine(kept, "verdict", "kept", 1);
    const std::string tornLine = intentLine(Uuid::random(), "verdict", "torn", 2);
    writeFile(file(), keptLine);
    auto journal = makeJournal();
    writeFile(file(), keptLine + tornLine.substr(0, tornLine.size() / 2));  // a writer that crashed
    journal->replay();
    executor->runUntilIdle();
    EXPECT_EQ(readFile(file()), keptLine);
    EXPECT_EQ(journal->durablePayloads("verdict"), (std::vector<std::pair<Uuid, std::string>>{{kept, "kept"}}));
    EXPECT_FALSE(journal->status().corrupt);
}

TEST(JournalCPU, JournalWorkIsChargedToTheJournalBucket) {
    test::TempDir temp("journal");
    const auto before = CPULedger::shared().totals(CPULedger::journal).calls;
    PersistenceJournal journal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, true);
    journal.waitForInitialLoad();
    EXPECT_EQ(journal.checkpointSynchronously(), 0);
    EXPECT_GE(CPULedger::shared().totals(CPULedger::journal).calls, before + 2) << "initial load and checkpoint";
}

}  // namespace
}  // namespace persistence_journal_file_tests
}  // namespace burlix
