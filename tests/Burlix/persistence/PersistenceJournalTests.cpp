// Submission, application, retries, status and set-aside intents, on a manual executor and a
// fake clock.
#include "Burlix/persistence/PersistenceJournal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"
#include "tests/support/SmallDisk.h"

namespace burlix {
namespace persistence_journal_tests {
namespace {

using test::ManualJournalTest;
using test::recordsIn;
using test::ScriptedHandler;
using Failure = PersistenceJournal::Failure;
using Reason = PersistenceJournal::ApplyFailureReason;

class JournalApplication : public ManualJournalTest {};

TEST_F(JournalApplication, AppliedIntentLeavesAnIntentLineThenACompletionLine) {
    auto journal = makeJournal();
    ScriptedHandler handler;
    journal->registerHandler("review-stack", handler.handler());
    const Uuid id = journal->submit("review-stack", "{\"cards\":[]}");
    settle();

    ASSERT_EQ(handler.count(), 1u);
    EXPECT_EQ(handler.calls()[0], std::make_pair(id, std::string("{\"cards\":[]}")));
    const auto records = recordsIn(file());
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].intent);
    EXPECT_EQ(records[0].intent->id, id);
    EXPECT_EQ(records[0].intent->order, 1u);
    EXPECT_EQ(records[1].completed, id);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_TRUE(journal->pendingPayloads("review-stack").empty());

    // With nothing pending any more, the next intent starts the order over.
    ScriptedHandler refusing({false});
    journal->registerHandler("review-stack", refusing.handler());
    journal->submit("review-stack", "next");
    settle();
    EXPECT_EQ(recordsIn(file()).back().intent->order, 1u);
}

TEST_F(JournalApplication, FailuresBackOffFiveTenTwentyFortyEightySecondsAndShowInTheStatus) {
    auto journal = makeJournal();
    ScriptedHandler handler({false, false, false, false, false, false});
    journal->registerHandler("verdict", handler.handler());
    journal->submit("verdict", "v");
    settle();
    ASSERT_EQ(handler.count(), 1u);

    for (const double delay : {5.0, 10.0, 20.0, 40.0, 80.0}) {
        const std::size_t attempts = handler.count();
        auto status = journal->status();
        EXPECT_EQ(status.backoff, (std::map<std::string, std::int64_t>{{"verdict", 1}})) << delay;
        EXPECT_EQ(status.backoffCount, 1);
        EXPECT_EQ(status.failureReasons, (std::map<std::string, std::int64_t>{{"destination-failed", 1}}));
        EXPECT_EQ(status.toJSON().at("held"), status.toJSON().at("backoff"));

        executor->advance(delay - 0.1);
        journal->checkpointSynchronously();  // a scheduling pass inside the backoff starts nothing
        settle();
        EXPECT_EQ(handler.count(), attempts) << "attempt before " << delay << " s";

        executor->advance(0.1);
        status = journal->status();
        EXPECT_EQ(status.retrying, (std::map<std::string, std::int64_t>{{"verdict", 1}})) << "due, not yet started";
        EXPECT_EQ(status.backoffCount, 0);
        journal->checkpointSynchronously();
        settle();
        EXPECT_EQ(handler.count(), attempts + 1) << "attempt after " << delay << " s";
    }
}

TEST_F(JournalApplication, RecordedReasonReplacesTheDefaultAndAnIntentInBackoffHoldsBackNoOther) {
    auto journal = makeJournal();
    Uuid failing = Uuid::random();
    std::vector<Uuid> applied;
    journal->registerHandler("clip-trim", [&](const Uuid& id, std::string_view) {
        if (id == failing) {
            journal->recordFailureReason(id, Reason::referenceUnresolved);
            return false;
        }
        applied.push_back(id);
        return true;
    });
    // A reason recorded for an intent that is not being applied is ignored.
    journal->recordFailureReason(Uuid::random(), Reason::missingDay);
    failing = journal->submit("clip-trim", "first");
    const Uuid second = journal->submit("clip-trim", "second");
    settle();

    EXPECT_EQ(applied, std::vector<Uuid>{second});
    const auto status = journal->status();
    EXPECT_EQ(status.failureReasons, (std::map<std::string, std::int64_t>{{"reference-unresolved", 1}}));
    EXPECT_EQ(status.count, 1);
}

// A state journalled before its detection's clip existed waits in its backoff; the next state of
// its kind that applies (the detection's newer one, with the clip) has it retried at once. Intents
// of other kinds, and those refused for a stated reason, keep their backoff.
TEST_F(JournalApplication, AnAppliedIntentHasTheWaitingOnesOfItsKindRetriedAtOnce) {
    auto journal = makeJournal();
    std::mutex mutex;
    std::set<std::string> present;        // payloads whose clip is there
    std::map<std::string, int> attempts;  // by payload
    auto handler = [&](const Uuid& id, std::string_view payload) {
        std::lock_guard lock(mutex);
        ++attempts[std::string(payload)];
        if (payload == "unresolved") journal->recordFailureReason(id, Reason::referenceUnresolved);
        return present.contains(std::string(payload));
    };
    journal->registerHandler("card-state", handler);
    journal->registerHandler("action-state", handler);
    for (const char* payload : {"early", "other clip", "unresolved"}) journal->submit("card-state", payload);
    journal->submit("action-state", "early action");
    settle();
    ASSERT_EQ(journal->status().backoffCount, 4);

    {
        std::lock_guard lock(mutex);
        present = {"early", "early action", "newer"};
    }
    journal->submit("card-state", "newer");
    settle();  // well within the 5 s backoff

    std::vector<std::string> waiting;
    for (const auto& kind : {"card-state", "action-state"}) {
        for (const auto& [id, payload] : journal->pendingPayloads(kind)) waiting.push_back(payload);
    }
    EXPECT_EQ(waiting, (std::vector<std::string>{"other clip", "unresolved", "early action"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(attempts, (std::map<std::string, int>{
                            {"early", 2}, {"other clip", 2}, {"unresolved", 1}, {"early action", 1}, {"newer", 1}}));
    EXPECT_EQ(journal->status().backoffCount, 3) << "the one tried again backs off again";
}

// A handler that could not write its file on a nearly full disk (320 KiB left) has backed off
// for longer and longer; once room comes back, the retry timer's next tick notices and tries it
// instead of leaving it to the rest of its backoff: also when others take much of the freed room
// as it returns (the capture spool grows its reserve to half of the disk's room, held captures
// become clips), as long as its write now fits. While the disk stays full, or the freed room is
// taken again at once, the ticks leave it alone.
TEST_F(JournalApplication, AnIntentThatFailedOnAFullDiskIsTriedAgainAtTheFirstTickAfterTheRoomReturns) {
    struct Case {
        const char* name;
        std::uint64_t takenBack;  // bytes of the freed room that others take before the tick
        bool tried;
    };
    constexpr std::uint64_t left = 320 * 1024;
    constexpr std::uint64_t freed = 2 * 1024 * 1024;
    const std::vector<Case> cases = {
        {"all of the freed room stays free", 0, true},
        {"a reserve takes half of the room", (left + freed) / 2, true},
        {"another program takes all of it", freed, false},
    };
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const test::SmallDisk disk(temp.path() / ("disk-" + std::to_string(row)), 8 * 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        folder = disk.path() / "Journal";
        // Room for the journal's own lines, none for the handler's file.
        const std::filesystem::path returning = disk.path() / "returning", spare = disk.path() / "spare";
        test::writeFile(returning, std::string(freed, 'r'));
        test::writeFile(spare, std::string(left, 's'));
        ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
        std::filesystem::remove(spare);

        auto journal = makeJournal();
        journal->startRetrying();
        std::atomic<int> attempts{0};
        const std::filesystem::path offers = disk.path() / "offers";
        journal->registerHandler("review-offer", [&](const Uuid&, std::string_view) {
            ++attempts;
            const std::string bytes(512 * 1024, 'o');
            const int fd = ::open(offers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            ::close(fd);
            if (!written) ::unlink(offers.c_str());
            return written;
        });
        journal->submit("review-offer", "offer");
        settle();
        ASSERT_EQ(attempts, 1) << "admitted on the full disk and tried";

        // Tried again after backoffs of 5, 10 and 20 s, every time refused: the next try waits
        // 40 s, and the retry timer's ticks meanwhile leave it alone while the disk stays full.
        for (int second = 0; attempts < 4 && second < 120; ++second) executor->advance(1.0);
        ASSERT_EQ(attempts, 4);
        executor->advance(10.0);
        EXPECT_EQ(attempts, 4);
        EXPECT_EQ(journal->status().backoffCount, 1);

        std::filesystem::remove(returning);
        if (c.takenBack > 0) test::writeFile(disk.path() / "reserve", std::string(c.takenBack, 't'));
        executor->advance(5.1);  // one tick of the retry timer, long before the backoff ends
        EXPECT_EQ(attempts, c.tried ? 5 : 4);
        EXPECT_EQ(journal->status().count, c.tried ? 0 : 1) << "applied once the room was back";
        journal.reset();
    }
}

TEST_F(JournalApplication, IntentsOfOneKindRunInJournalOrderOneAtATime) {
    auto journal = makeJournal();
    std::vector<std::string> order;
    int running = 0;
    journal->registerHandler("tag-history", [&](const Uuid&, std::string_view payload) {
        EXPECT_EQ(++running, 1);
        order.emplace_back(payload);
        --running;
        return true;
    });
    for (const char* payload : {"a", "b", "c", "d"}) journal->submit("tag-history", payload);
    executor->advance(1.0);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(JournalApplication, AnIntentWaitsForItsHandlerAndTheRetryTimerPicksItUp) {
    auto journal = makeJournal();
    journal->startRetrying();
    journal->startRetrying();  // a second call changes nothing
    const Uuid id = journal->submit("card-state", "payload");
    settle();
    auto status = journal->status();
    EXPECT_EQ(status.waitingForHandler, (std::map<std::string, std::int64_t>{{"card-state", 1}}));
    EXPECT_EQ(status.pending, (std::map<std::string, std::int64_t>{{"card-state", 1}}));
    EXPECT_EQ(status.unjournaled, 0);

    ScriptedHandler first;
    ScriptedHandler replacement;
    journal->registerHandler("card-state", first.handler());
    journal->registerHandler("card-state", replacement.handler());  // the later one is used
    settle();
    EXPECT_EQ(replacement.count(), 0u) << "registering starts no pass";
    executor->advance(5.0);
    EXPECT_EQ(first.count(), 0u);
    ASSERT_EQ(replacement.count(), 1u);
    EXPECT_EQ(replacement.calls()[0].first, id);
    EXPECT_TRUE(journal->status().waitingForHandler.empty());
}

TEST_F(JournalApplication, DurableAndSynchronousSubmissionsAreIdempotentOnTheirId) {
    auto journal = makeJournal();
    const Uuid id = Uuid::random();
    EXPECT_EQ(journal->submitDurably("verdict-history", "one", id), id);
    EXPECT_EQ(journal->submitDurably("verdict-history", "ignored", id), id);
    EXPECT_EQ(journal->appendSynchronously("verdict-history", "ignored too", id), id);
    const auto records = recordsIn(file());
    ASSERT_EQ(records.size(), 1u) << "one intent line for one id";
    EXPECT_EQ(records[0].intent->payload, "one");

    // Written but not applied: the caller completes it itself.
    const Uuid own = Uuid::random();
    ASSERT_EQ(journal->appendSynchronously("finder-tags", "mutation", own), own);
    EXPECT_EQ(journal->durablePayloads("finder-tags"), (std::vector<std::pair<Uuid, std::string>>{{own, "mutation"}}));
    ASSERT_TRUE(journal->completeSynchronously(own).has_value());
    EXPECT_TRUE(journal->completeSynchronously(Uuid::random()).has_value()) << "not pending: nothing to do";
    EXPECT_TRUE(journal->durablePayloads("finder-tags").empty());
    EXPECT_EQ(recordsIn(file()).back().completed, own);
}

TEST_F(JournalApplication, PayloadListingsFollowJournalOrderAndIncludeWaitingAndPreparing) {
    auto journal = makeJournal();
    const Uuid first = journal->submit("review-stack", "1");
    clock->advance(1);
    const Uuid second = journal->submit("review-stack", "2");
    journal->submit("other", "x");
    settle();
    clock->advance(1);
    const Uuid preparing = journal->submitPrepared("review-stack", "3", {}, [](std::string_view) {
        return std::optional<std::string>();  // never ready
    });
    executor->runUntilIdle();
    clock->advance(1);
    const Uuid queued = journal->submit("review-stack", "4");

    using Listing = std::vector<std::pair<Uuid, std::string>>;
    EXPECT_EQ(journal->durablePayloads("review-stack"), (Listing{{first, "1"}, {second, "2"}}));
    EXPECT_EQ(journal->pendingPayloads("review-stack"), (Listing{{first, "1"}, {second, "2"}, {preparing, "3"}}))
        << "a submission the journal queue has not taken up is not listed yet";
    executor->runUntilIdle();
    EXPECT_EQ(journal->pendingPayloads("review-stack"),
              (Listing{{first, "1"}, {second, "2"}, {preparing, "3"}, {queued, "4"}}));
}

TEST_F(JournalApplication, StatusOfAnIdleJournalAndOfChangesNotYetWritten) {
    auto journal = makeJournal();
    auto status = journal->status();
    EXPECT_EQ(status.toJSON(), nlohmann::json::parse(R"({
        "pending": {}, "count": 0, "oldestAgeSeconds": 0, "unjournaled": 0, "backoff": {}, "backoffCount": 0,
        "applying": {}, "applyingCount": 0, "waitingForHandler": {}, "failureReasons": {}, "held": {},
        "heldCount": 0, "retrying": {}, "retryingCount": 0, "preparing": {}, "preparationCount": 0,
        "preparationFailures": {}, "corrupt": false, "rejected": 0, "awaitingSetAside": 0})"));

    journal->submit("verdict", "v");
    EXPECT_EQ(journal->status().unjournaled, 1) << "counted before the journal queue takes it up";
    journal->drain();
    clock->advance(30);
    status = journal->status();
    EXPECT_EQ(status.unjournaled, 0);
    EXPECT_EQ(status.count, 1);
    EXPECT_DOUBLE_EQ(status.oldestAgeSeconds, 30.0);

    clock->setNow(clock->now() - std::chrono::hours(1));  // the wall clock went back
    EXPECT_EQ(journal->status().oldestAgeSeconds, 0.0);
}

TEST_F(JournalApplication, CheckpointCountsWhatIsNotYetOnStableStorage) {
    auto journal = makeJournal();
    for (int i = 0; i < 20; ++i) journal->submit("detection-history", std::to_string(i));
    EXPECT_EQ(journal->checkpointSynchronously(), 0);
    EXPECT_EQ(journal->status().count, 20);

    std::int64_t answered = -1;
    journal->checkpoint([&](std::int64_t outstanding) { answered = outstanding; });
    settle();
    EXPECT_EQ(answered, 0);
}

TEST_F(JournalApplication, PreparedIntentsAreWrittenWithTheTransformedPayloadAfterTheirBackoff) {
    auto journal = makeJournal();
    ScriptedHandler handler;
    int transformations = 0;
    std::vector<double> attemptedAt;
    const Clock::Date submittedAt = clock->now();
    const Uuid id = journal->submitPrepared("sequence-metadata", "raw", handler.handler(), [&](std::string_view payload) {
        attemptedAt.push_back(clock->uptime());
        if (++transformations < 3) return std::optional<std::string>();
        return std::optional<std::string>(std::string(payload) + "+prepared");
    });
    settle();
    auto status = journal->status();
    EXPECT_EQ(status.preparing, (std::map<std::string, std::int64_t>{{"sequence-metadata", 1}}));
    EXPECT_EQ(status.preparationFailures, (std::map<std::string, std::int64_t>{{"sequence-metadata", 1}}));
    EXPECT_GE(journal->checkpointSynchronously(), 1) << "a preparation in backoff is not durable";
    EXPECT_EQ(journal->pendingPayloads("sequence-metadata"), (std::vector<std::pair<Uuid, std::string>>{{id, "raw"}}));

    journal->startRetrying();
    executor->advance(30);
    ASSERT_EQ(attemptedAt.size(), 3u);
    EXPECT_NEAR(attemptedAt[1] - attemptedAt[0], 5.0, 0.1);
    EXPECT_NEAR(attemptedAt[2] - attemptedAt[1], 10.0, 0.1);

    const auto records = recordsIn(file());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].intent->payload, "raw+prepared");
    EXPECT_EQ(records[0].intent->at, submittedAt) << "the written intent keeps the submission's date";
    ASSERT_EQ(handler.count(), 1u);
    EXPECT_EQ(handler.calls()[0], std::make_pair(id, std::string("raw+prepared")));
    EXPECT_EQ(journal->status().preparationCount, 0);
}

// Work that can never succeed is set aside once, and blocks neither later intents nor quitting.
class JournalSetAside : public ManualJournalTest {
protected:
    std::vector<nlohmann::json> rejectedLines() const {
        std::vector<nlohmann::json> lines;
        const auto path = folder / "rejected.ndjson";
        if (!std::filesystem::exists(path)) return lines;
        const std::string bytes = test::readFile(path);
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(nlohmann::json::parse(bytes.substr(start, end - start)));
        }
        return lines;
    }
    std::size_t logLinesWith(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
        return count;
    }

    Log::Capture log;
};

TEST_F(JournalSetAside, InvalidKindsAreRefusedAtSubmission) {
    auto journal = makeJournal();
    std::vector<bool> heard;
    journal->submit("review stack", "payload", {}, [&](bool admitted) { heard.push_back(admitted); });
    EXPECT_EQ(journal->submitDurably("", "payload", Uuid::random()), std::unexpected(Failure::invalidKind));
    EXPECT_EQ(journal->appendSynchronously("a/b", "payload", Uuid::random()), std::unexpected(Failure::invalidKind));
    journal->submitPrepared("é", "payload", {}, [](std::string_view p) { return std::optional<std::string>(p); });
    journal->startRetrying();
    executor->advance(20);

    EXPECT_EQ(heard, std::vector<bool>{false}) << "heard once, not on every retry tick";
    EXPECT_TRUE(recordsIn(file()).empty()) << "never written to the journal";
    const auto lines = rejectedLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].at("reason"), "invalid-kind");
    EXPECT_EQ(lines[0].at("intent").at("kind"), "review stack");
    const auto status = journal->status();
    EXPECT_EQ(status.rejected, 4);
    EXPECT_EQ(status.unjournaled, 0) << "quitting is not held up";
    EXPECT_EQ(journal->checkpointSynchronously(), 0);
    EXPECT_EQ(logLinesWith("journal-intent-rejected"), 4u);
}

TEST_F(JournalSetAside, AnIntentLargerThanTheWholeJournalIsRefusedWhileOthersOnlyWait) {
    auto journal = makeJournal(600);
    const Uuid small = Uuid::random();
    ASSERT_EQ(journal->appendSynchronously("card-state", std::string(200, 'a'), small), small);

    // Does not fit beside the pending intent: it waits for room, as the file may drain.
    const auto waiting = journal->appendSynchronously("card-state", std::string(200, 'b'), Uuid::random());
    EXPECT_EQ(waiting, std::unexpected(Failure::unavailable));
    EXPECT_EQ(journal->status().unjournaled, 1);
    EXPECT_EQ(recordsIn(file()).size(), 1u) << "the file is left compacted, without the new record";

    // Room appears once the first is retired; the next checkpoint writes the waiting one.
    ASSERT_TRUE(journal->completeSynchronously(small).has_value());
    EXPECT_EQ(journal->checkpointSynchronously(), 0);

    // Alone in an empty file it would still not fit: it can never be written.
    ASSERT_TRUE(journal->completeSynchronously(journal->durablePayloads("card-state").at(0).first).has_value());
    const auto huge = journal->appendSynchronously("card-state", std::string(600, 'c'), Uuid::random());
    EXPECT_EQ(huge, std::unexpected(Failure::capacity));
    EXPECT_EQ(journal->checkpointSynchronously(), 0);
    ASSERT_EQ(rejectedLines().size(), 1u);
    EXPECT_EQ(rejectedLines()[0].at("reason"), "too-large");
}

TEST_F(JournalSetAside, AnIntentLargerThanTheWholeJournalIsRefusedWhileOthersStayPending) {
    // The pending intent has no handler and may never leave the file: the oversized one must not
    // wait for it.
    auto journal = makeJournal(600);
    const Uuid waiting = Uuid::random();
    ASSERT_EQ(journal->appendSynchronously("card-state", "small", waiting), waiting);

    std::vector<bool> heard;
    journal->submit("card-state", std::string(600, 'c'), {}, [&](bool admitted) { heard.push_back(admitted); });
    EXPECT_EQ(journal->appendSynchronously("card-state", std::string(600, 'd'), Uuid::random()),
              std::unexpected(Failure::capacity));
    journal->startRetrying();
    executor->advance(20);

    EXPECT_EQ(heard, std::vector<bool>{false}) << "refused once, not on every retry tick";
    EXPECT_EQ(journal->checkpointSynchronously(), 0) << "quitting is not held up";
    const auto status = journal->status();
    EXPECT_EQ(status.unjournaled, 0);
    EXPECT_EQ(status.rejected, 2);
    EXPECT_EQ(journal->durablePayloads("card-state"), (std::vector<std::pair<Uuid, std::string>>{{waiting, "small"}}));
    for (const auto& line : rejectedLines()) EXPECT_EQ(line.at("reason"), "too-large");
}

TEST_F(JournalSetAside, UnknownKindsAreSetAsideOnceEveryHandlerIsRegistered) {
    auto journal = makeJournal();
    const Uuid stranger = journal->submit("retired-kind", "old");
    ScriptedHandler handler;
    journal->registerHandler("verdict", handler.handler());
    journal->submit("verdict", "v");
    settle();
    EXPECT_EQ(journal->status().waitingForHandler, (std::map<std::string, std::int64_t>{{"retired-kind", 1}}));

    journal->markHandlersRegistered();
    journal->replay();
    settle();
    EXPECT_EQ(handler.count(), 1u);
    auto status = journal->status();
    EXPECT_EQ(status.count, 0);
    EXPECT_EQ(status.rejected, 1);
    const auto lines = rejectedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("reason"), "unknown-kind");
    EXPECT_EQ(lines[0].at("intent").at("id"), stranger.uuidString());
    EXPECT_EQ(recordsIn(file()).back().completed, stranger);

    // The count survives a restart.
    journal.reset();
    EXPECT_EQ(makeJournal()->status().rejected, 1);
}

TEST_F(JournalSetAside, PermanentFailuresAreSetAsideOnceAndDoNotHoldBackTheirKind) {
    auto journal = makeJournal();
    int attempts = 0;
    std::vector<std::string> applied;
    journal->registerHandler("verdict", [&](const Uuid& id, std::string_view payload) {
        if (payload == "not json") {
            ++attempts;
            journal->recordPermanentFailure(id, Reason::invalidReference);
            return false;
        }
        applied.emplace_back(payload);
        return true;
    });
    // Only the running attempt can be marked.
    journal->recordPermanentFailure(Uuid::random(), Reason::invalidReference);
    journal->submit("verdict", "not json");
    journal->submit("verdict", "{}");
    journal->startRetrying();
    executor->advance(60);

    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(applied, std::vector<std::string>{"{}"});
    const auto status = journal->status();
    EXPECT_EQ(status.count, 0);
    EXPECT_EQ(status.unjournaled, 0);
    EXPECT_EQ(status.rejected, 1);
    ASSERT_EQ(rejectedLines().size(), 1u);
    EXPECT_EQ(rejectedLines()[0].at("reason"), "invalid-reference");
    EXPECT_EQ(logLinesWith("journal-intent-rejected"), 1u);
}

// The rejected file has a bound; an intent to be set aside while it is full is not dropped: it
// stays in the journal, said once and counted, until the file has room again.
TEST_F(JournalSetAside, AnIntentStaysInTheJournalWhileTheRejectedFileIsFull) {
    struct Case {
        const char* name;
        const char* kind;
        const char* reason;
    };
    const Case cases[] = {
        {"a kind no handler takes", "retired-kind", "unknown-kind"},
        {"a permanent failure", "verdict", "invalid-reference"},
    };
    // Four times the larger of the journal's bound and 1 MiB.
    const std::string full = std::string((4 << 20) - 1, 'x') + "\n";
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        test::writeFile(folder / "rejected.ndjson", full);
        log.clear();
        auto journal = makeJournal(600);
        journal->registerHandler("verdict", [&](const Uuid& id, std::string_view) {
            journal->recordPermanentFailure(id, Reason::invalidReference);
            return false;
        });
        const Uuid id = journal->submit(c.kind, "payload");
        journal->markHandlersRegistered();
        journal->startRetrying();
        executor->advance(700);

        auto status = journal->status();
        EXPECT_EQ(status.count, 1) << c.name << ": still in the journal";
        EXPECT_EQ(status.awaitingSetAside, 1) << c.name;
        EXPECT_EQ(status.rejected, 1) << c.name << ": only the line already there";
        EXPECT_EQ(journal->durablePayloads(c.kind).size(), 1u) << c.name;
        EXPECT_EQ(logLinesWith("journal-intent-held"), 1u) << c.name << ": said once";
        EXPECT_EQ(test::readFile(folder / "rejected.ndjson").size(), full.size()) << c.name;

        // A person empties the file: the intent is set aside at its next turn.
        test::writeFile(folder / "rejected.ndjson", "");
        executor->advance(310);
        status = journal->status();
        EXPECT_EQ(status.count, 0) << c.name;
        EXPECT_EQ(status.awaitingSetAside, 0) << c.name;
        const auto lines = rejectedLines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].at("intent").at("id"), id.uuidString()) << c.name;
        EXPECT_EQ(lines[0].at("reason"), c.reason) << c.name;
    }
}

TEST_F(JournalSetAside, AHandlerThatThrowsIsAFailedAttemptNotACrash) {
    auto journal = makeJournal();
    int attempts = 0;
    journal->registerHandler("verdict", [&](const Uuid&, std::string_view) -> bool {
        if (++attempts == 1) throw std::runtime_error("decoder bug");
        return true;
    });
    journal->submit("verdict", "v");
    settle();
    EXPECT_EQ(journal->status().backoffCount, 1);
    executor->advance(5);
    journal->checkpointSynchronously();
    settle();
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(logLinesWith("journal-handler-threw"), 1u);
}

}  // namespace
}  // namespace persistence_journal_tests
}  // namespace burlix
