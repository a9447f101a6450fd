// Group commit: submissions that arrive while the journal is busy are written together, with one
// write and one sync, and no caller hears "durable" before its record is synced.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Burlix/persistence/PersistenceJournal.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix {
namespace persistence_journal_group_commit_tests {
namespace {

using test::ManualJournalTest;
using test::recordsIn;
using Failure = PersistenceJournal::Failure;
using Outcome = std::expected<Uuid, Failure>;

// Counts record writes and data syncs, and notes the order of syncs and answers.
struct SyncLedger {
    std::mutex lock;
    int writes = 0;
    int dataSyncs = 0;
    std::vector<std::string> events;

    void note(const std::string& event) {
        std::lock_guard guard(lock);
        events.push_back(event);
    }
    SystemCallOverride install(bool failingSync = false) {
        return SystemCallOverride([this, failingSync](SystemCalls& calls) {
            calls.write = [this, real = calls.write](int fd, const void* buffer, size_t count) {
                {
                    std::lock_guard guard(lock);
                    ++writes;
                }
                return real(fd, buffer, count);
            };
            calls.fdatasync = [this, failingSync, real = calls.fdatasync](int fd) {
                {
                    std::lock_guard guard(lock);
                    ++dataSyncs;
                }
                note("sync");
                if (failingSync) {
                    errno = EIO;
                    return -1;
                }
                return real(fd);
            };
        });
    }
};

class JournalGroupCommit : public ManualJournalTest {};

TEST_F(JournalGroupCommit, SubmissionsWaitingTogetherShareOneWriteAndOneSync) {
    auto journal = makeJournal();
    ASSERT_EQ(journal->appendSynchronously("verdict", "before", Uuid::random()).has_value(), true);

    SyncLedger ledger;
    std::vector<Uuid> ids;
    std::vector<Outcome> outcomes;
    {
        auto counting = ledger.install();
        for (int i = 0; i < 4; ++i) {
            ids.push_back(Uuid::random());
            journal->submitDurably("verdict", "durable " + std::to_string(i), ids.back(), {}, [&, i](Outcome outcome) {
                ledger.note("answer " + std::to_string(i));
                outcomes.push_back(outcome);
            });
        }
        bool heard = false;
        ids.push_back(journal->submit("card-state", "plain", {}, [&](bool admitted) {
            heard = admitted;
            ledger.note("admitted");
        }));
        // The same id twice in one group is written once.
        journal->submitDurably("verdict", "repeat", ids[0], {}, [&](Outcome outcome) { outcomes.push_back(outcome); });
        executor->runUntilIdle();
        EXPECT_TRUE(heard);
    }
    EXPECT_EQ(ledger.writes, 1) << "one write for the group";
    EXPECT_EQ(ledger.dataSyncs, 1) << "one sync for the group";
    ASSERT_FALSE(ledger.events.empty());
    EXPECT_EQ(ledger.events.front(), "sync") << "no caller hears of its intent before the sync";
    ASSERT_EQ(outcomes.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i], ids[i]);
    EXPECT_EQ(outcomes[4], ids[0]);

    const auto records = recordsIn(file());
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].intent->id, ids[i - 1]) << "written in the order they arrived";
        EXPECT_EQ(records[i].intent->order, i + 1) << "orders follow one another as with single appends";
    }
    EXPECT_EQ(records[1].intent->payload, "durable 0") << "the repeat of an id is ignored";
}

TEST_F(JournalGroupCommit, AGroupWhoseSyncFailsLeavesTheFileAsItWasAndEveryCallerWaiting) {
    auto journal = makeJournal();
    ASSERT_TRUE(journal->appendSynchronously("verdict", "before", Uuid::random()).has_value());
    const std::string before = test::readFile(file());

    SyncLedger ledger;
    std::vector<Outcome> outcomes;
    std::vector<bool> heard;
    {
        auto failing = ledger.install(true);
        for (int i = 0; i < 3; ++i) {
            journal->submitDurably("verdict", std::to_string(i), Uuid::random(), {},
                                   [&](Outcome outcome) { outcomes.push_back(outcome); });
        }
        journal->submit("verdict", "plain", {}, [&](bool admitted) { heard.push_back(admitted); });
        executor->runUntilIdle();
    }
    EXPECT_EQ(ledger.dataSyncs, 1);
    EXPECT_EQ(outcomes, std::vector<Outcome>(3, std::unexpected(Failure::unavailable)));
    EXPECT_EQ(heard, std::vector<bool>{false});
    EXPECT_EQ(test::readFile(file()), before) << "the unsynced group is cut off again";
    EXPECT_EQ(journal->status().unjournaled, 4);

    // The disk works again: the next checkpoint writes all four, still as one group.
    SyncLedger later;
    {
        auto counting = later.install();
        EXPECT_EQ(journal->checkpointSynchronously(), 0);
    }
    EXPECT_EQ(later.dataSyncs, 1);
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
    EXPECT_EQ(recordsIn(file()).size(), 5u);
}

TEST_F(JournalGroupCommit, AGroupThatWouldPassTheCompactionPointIsWrittenOneByOneWithTheCompaction) {
    // 1,023 records: the first two of the group fit before the compaction point, the third
    // compacts first, exactly as three single appends would.
    std::string contents;
    for (int i = 0; i < 1'023; ++i) contents += *JournalRecordFile::encode({std::nullopt, Uuid::random()});
    std::filesystem::create_directories(folder);
    test::writeFile(file(), contents);
    auto journal = makeJournal();
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 3; ++i) {
        journal->submitDurably("verdict", std::to_string(i), Uuid::random(), {},
                               [&](Outcome outcome) { outcomes.push_back(outcome); });
    }
    executor->runUntilIdle();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
    const auto records = recordsIn(file());
    ASSERT_EQ(records.size(), 3u) << "compacted to the three pending intents";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].intent->payload, std::to_string(i));
        EXPECT_EQ(records[i].intent->order, i + 1);
    }
}

// With real threads: while one group is being synced, the submitters that arrive meanwhile
// wait together and are written as the next group.
TEST(JournalGroupCommitThreads, SubmittersArrivingDuringASyncJoinTheNextGroup) {
    test::TempDir temp("journal-group");
    PersistenceJournal journal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    constexpr int kSubmitters = 8;

    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int syncs = 0;
    SystemCallOverride holding([&](SystemCalls& calls) {
        calls.fdatasync = [&, real = calls.fdatasync](int fd) {
            std::unique_lock guard(lock);
            if (++syncs == 1) changed.wait(guard, [&] { return release; });
            return real(fd);
        };
    });

    std::vector<std::thread> submitters;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kSubmitters; ++i) {
        submitters.emplace_back([&, i] {
            if (journal.submitDurably("verdict", std::to_string(i), Uuid::random())) ++succeeded;
        });
        if (i == 0) {
            // The first group is in its sync before the others arrive.
            for (;;) {
                std::lock_guard guard(lock);
                if (syncs == 1) break;
            }
        }
    }
    // Every other submitter has arrived (counted as not yet durable) while the first syncs.
    while (journal.status().unjournaled < kSubmitters) std::this_thread::yield();
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    for (auto& thread : submitters) thread.join();

    EXPECT_EQ(succeeded.load(), kSubmitters);
    EXPECT_EQ(syncs, 2) << "the first submitter's sync, then one for the seven that waited";
    EXPECT_EQ(recordsIn(journal.url()).size(), static_cast<std::size_t>(kSubmitters));
    EXPECT_EQ(journal.status().unjournaled, 0);
}

}  // namespace
}  // namespace persistence_journal_group_commit_tests
}  // namespace burlix
